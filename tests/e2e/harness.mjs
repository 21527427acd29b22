// Named checks for the end-to-end scripts: each runs on, and the script
// ends with a summary and exit code 1 when any failed.
export function checks() {
  const results = [];
  let broken = 0;
  return {
    async check(name, fn) {
      try {
        await fn();
        results.push([name, null]);
        console.log(`ok - ${name}`);
      } catch (e) {
        results.push([name, e]);
        console.log(`not ok - ${name}\n  ${String(e && e.stack ? e.stack : e).split('\n').join('\n  ')}`);
      }
    },
    // A failure outside the checks (the session could not start).
    broke(e) {
      console.log(`not ok - session: ${e.stack || e}`);
      broken += 1;
    },
    finish() {
      const failed = results.filter(([, e]) => e).length + broken;
      console.log(`${results.length - results.filter(([, e]) => e).length} passed, ${failed} failed`);
      process.exit(failed ? 1 : 0);
    },
  };
}
