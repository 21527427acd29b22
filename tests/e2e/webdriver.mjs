// A small W3C WebDriver client over Node's fetch, for WebKitGTK's own
// driver (WebKitWebDriver). It starts the driver on a free loopback port,
// opens a session on the real executable and gives every request a
// time limit, so a launch that goes wrong fails instead of hanging.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

const LIMIT_MS = 60000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Script text for Driver.run: waits for the console page to say it is ready
// and throws when it never does.
export const PAGE_READY = `
  for (let i = 0; i < 400 && document.documentElement.dataset.ready !== 'true'; i++)
    await new Promise((r) => setTimeout(r, 25));
  if (document.documentElement.dataset.ready !== 'true') throw new Error('the page never became ready');`;

export class Driver {
  // `env`: variables set over this process's for the driver and the
  // application it launches (test seams of test builds).
  static async start({ env = {} } = {}) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
      { stdio: ['ignore', 'inherit', 'inherit'], env: { ...process.env, ...env } });
    const driver = new Driver(port, child);
    for (let i = 0; i < 200; i++) {
      try {
        await driver.request('GET', '/status', undefined, 2000);
        return driver;
      } catch {
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    driver.stop();
    throw new Error('WebKitWebDriver did not start');
  }

  constructor(port, child) {
    this.base = `http://127.0.0.1:${port}`;
    this.child = child;
    this.session = null;
  }

  async request(method, path, body, limit = LIMIT_MS) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(limit),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  // `args` follow --automation on the executable's command line.
  async newSession(binary, browserName, args = []) {
    const value = await this.request('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          browserName,
          'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
        },
      },
    });
    this.session = value.sessionId;
    return value;
  }

  // Runs `body` (the text of an async function body) in the page and
  // returns what it returns; a throw in the page becomes {error}.
  async run(body, limit = LIMIT_MS) {
    const script = `const done = arguments[arguments.length - 1];
      (async () => { ${body} })().then(
        (value) => done({ value }),
        (e) => done({ error: e instanceof Error ? 'Error: ' + e.message : e }));`;
    return this.request('POST', `/session/${this.session}/execute/async`, { script, args: [] }, limit);
  }

  async screenshot() {
    // Two animation frames first, so the picture shows the current frame.
    await this.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    return Buffer.from(await this.request('GET', `/session/${this.session}/screenshot`), 'base64');
  }

  // A further window of the application (the driver's "new window"), and
  // switching between windows by handle.
  async newWindow() {
    return (await this.request('POST', `/session/${this.session}/window/new`, { type: 'window' })).handle;
  }

  async windowHandle() {
    return this.request('GET', `/session/${this.session}/window`);
  }

  async switchTo(handle) {
    await this.request('POST', `/session/${this.session}/window`, { handle });
  }

  async setTimeouts(script) {
    await this.request('POST', `/session/${this.session}/timeouts`, { script });
  }

  async stop() {
    try {
      if (this.session) await this.request('DELETE', `/session/${this.session}`, undefined, 15000);
    } catch (e) {
      console.error('closing the session:', e.message);
    }
    this.session = null;
    if (this.child.exitCode === null) this.child.kill('SIGTERM');
  }
}
