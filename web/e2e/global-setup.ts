import { spawn } from 'node:child_process';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));

// Starts tests/browser's harness (the panel, MariaDB and the fakes) and hands its addresses to
// the tests through the environment. Returns the teardown, which closes the harness's input.
export default async function globalSetup() {
  const harness =
    process.env.DROVANEL_BROWSER_HARNESS ?? resolve(here, '../../build-test/tests/browser/browser_harness');
  const child = spawn(harness, [resolve(here, '../dist')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise<string>((ok, fail) => {
    const rl = createInterface({ input: child.stdout! });
    rl.once('line', ok);
    child.once('exit', (code) => fail(new Error(`browser harness ended with ${code} before it was ready`)));
    child.once('error', fail);
  });
  process.env.DROVANEL_HARNESS = line;
  return async () => {
    child.stdin!.end();
    await new Promise((ok) => {
      if (child.exitCode !== null) return ok(null);
      const t = setTimeout(() => child.kill('SIGKILL'), 30_000);
      child.once('exit', () => {
        clearTimeout(t);
        ok(null);
      });
    });
  };
}
