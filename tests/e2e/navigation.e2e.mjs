// End to end: the real executable under Xvfb, its page driven through
// WebKitWebDriver as a hostile page script would drive it. The main window
// never leaves the application: navigations to other addresses (by script,
// a link, a form post, a redirect) are refused before any request leaves,
// so the servers on this computer that they name receive nothing; a
// document that is no application page (about:blank, a blob) is replaced
// by the application's page at once. Sub-frames keep their empty documents.
//   node navigation.e2e.mjs <executable>
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { checks } from './harness.mjs';
import { Driver, PAGE_READY } from './webdriver.mjs';

const [binary] = process.argv.slice(2);

// A server on this computer that records every request it gets; `reply`
// answers it.
async function recordingServer(reply) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push(`${req.method} ${req.url} ${body}`);
      reply(req, res);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { seen, origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

const page200 = (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end('<!doctype html><title>elsewhere</title><p>another origin</p>');
};

const { check, broke, finish } = checks();
const driver = await Driver.start();
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(60000);
  const page = (body) => driver.run(body);
  await page(PAGE_READY);
  const start = (await page('return location.href;')).value;
  const settle = () => new Promise((r) => setTimeout(r, 1500));

  // Waits until the window shows the application's page again, ready.
  const backOnTheApp = async () => {
    let last;
    for (let i = 0; i < 300; i++) {
      try {
        last = await page(`return { href: location.href, ready: document.documentElement.dataset.ready };`);
        if (last.value && last.value.href === start && last.value.ready === 'true') return last.value;
      } catch (e) {
        last = String(e);  // between documents
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`the window stayed away from the application: ${JSON.stringify(last)}`);
  };

  await check('the policy lets forms post only to the application', async () => {
    const r = await page(`return (await fetch('/app/index.html')).headers.get('Content-Security-Policy');`);
    assert.match(r.value, /(^|; )form-action 'self'(;|$)/);
  });

  await check('navigations away by script, link and redirect send nothing and leave the page in place', async () => {
    const landing = await recordingServer(page200);
    const away = await recordingServer((req, res) => {
      res.writeHead(302, { Location: `${landing.origin}/landing` });
      res.end();
    });
    try {
      await page(`window.__stay = 'here'; return true;`);
      const cases = [
        ['script', `${away.origin}/script?secret=page-data-123`],
        ['link', `${away.origin}/link?secret=page-data-123`],
        ['top link', `${away.origin}/top?secret=page-data-123`],
        ['script', `${away.origin}/hop`],
      ];
      for (const [how, target] of cases) {
        await page(`
          const how = ${JSON.stringify(how)}, target = ${JSON.stringify(target)};
          if (how === 'script') {
            location.href = target;
          } else {
            const a = document.createElement('a');
            a.href = target;
            if (how === 'top link') a.target = '_top';
            a.textContent = 'away';
            document.body.append(a);
            a.click();
            a.remove();
          }
          return true;`);
        await settle();
        const now = await page(`return { stay: window.__stay, href: location.href };`);
        assert.deepEqual(now.value, { stay: 'here', href: start }, `${how} to ${target}`);
      }
      assert.deepEqual(away.seen, [], 'the server the page named received nothing');
      assert.deepEqual(landing.seen, [], 'nor did the one its redirect names');
    } finally {
      away.close();
      landing.close();
    }
  });

  await check('a form posted to another server sends nothing and leaves the page in place', async () => {
    const away = await recordingServer(page200);
    try {
      const r = await page(`
        window.__stay = 'here';
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
        for (const method of ['post', 'get']) {
          const form = document.createElement('form');
          form.method = method;
          form.action = ${JSON.stringify(away.origin)} + '/form-' + method;
          const field = document.createElement('input');
          field.name = 'secret';
          field.value = 'page-data-123';
          form.append(field);
          document.body.append(form);
          form.submit();
          form.remove();
        }
        await new Promise((r) => setTimeout(r, 1500));
        return { violations, stay: window.__stay, href: location.href };`);
      assert.equal(r.value.stay, 'here');
      assert.equal(r.value.href, start);
      assert.ok(r.value.violations.includes('form-action'), JSON.stringify(r.value.violations));
      await settle();
      assert.deepEqual((await page(`return [window.__stay, location.href];`)).value, ['here', start]);
      assert.deepEqual(away.seen, [], 'the form reached nobody');
    } finally {
      away.close();
    }
  });

  await check('about:blank and a blob document in the main window give way to the application', async () => {
    for (const target of [`'about:blank'`,
      `URL.createObjectURL(new Blob(['<!doctype html><title>not ours</title><p>x</p>'], { type: 'text/html' }))`]) {
      await page(`setTimeout(() => { location.href = ${target}; }, 10); return true;`);
      await settle();
      await backOnTheApp();
      const r = await page(`return { title: document.title, answer: await __QUILL__.invoke('round_trip_available') };`);
      assert.notEqual(r.value.title, 'not ours');
      assert.equal(r.value.answer, true, `after ${target}`);
    }
  });

  await check('sub-frames still load their empty documents and blobs', async () => {
    const r = await page(`
      const load = (set) => new Promise((resolve) => {
        const frame = document.createElement('iframe');
        frame.addEventListener('load', () => {
          const text = frame.contentDocument ? frame.contentDocument.body.textContent : null;
          frame.remove();
          resolve(text);
        }, { once: true });
        set(frame);
        document.body.append(frame);
      });
      const srcdoc = await load((f) => { f.srcdoc = '<p>inline</p>'; });
      const blank = await load((f) => { f.src = 'about:blank'; });
      const blob = await load((f) => { f.src = URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' })); });
      return { srcdoc, blank, blob, href: location.href };`);
    assert.deepEqual(r.value, { srcdoc: 'inline', blank: '', blob: 'blob', href: start });
  });
} catch (e) {
  broke(e);
} finally {
  await driver.stop();
}
finish();
