// The end-to-end scripts' report: one "ok - name" or "not ok - name" line
// per check (a failing check does not stop the ones after it), then the
// count, and the process's exit code.
export class Checks {
  constructor() {
    this.results = [];
    this.broken = 0;  // failures outside any check (a session that would not start)
  }

  async check(name, fn) {
    try {
      await fn();
      this.results.push([name, null]);
      console.log(`ok - ${name}`);
    } catch (e) {
      this.results.push([name, e]);
      console.log(`not ok - ${name}\n  ${String(e && e.stack ? e.stack : e).split('\n').join('\n  ')}`);
    }
  }

  fail(what, e) {
    console.log(`not ok - ${what}: ${e.stack || e}`);
    this.broken += 1;
  }

  // Prints the count and ends the process (1 when anything failed).
  finish() {
    const failed = this.broken + this.results.filter(([, e]) => e).length;
    console.log(`${this.results.length - this.results.filter(([, e]) => e).length} passed, ${failed} failed`);
    process.exit(failed ? 1 : 0);
  }
}
