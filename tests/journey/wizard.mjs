// The first-run wizard clicked through in Debian's Chromium, as an operator does it on a fresh
// host: the package update, the panel's certificate and the restart into TLS, the mail server's
// installation, the database and the first administrator.
//
//   node wizard.mjs '<json: web, url, httpsURL, certDomain, email, serverName, publicIP, admin>'
//
// Prints one line per step with the seconds since the start; exits non-zero on the first step
// that does not hold, after saving a screenshot beside the journey's logs.
import { createRequire } from 'node:module';
import { join } from 'node:path';

const cfg = JSON.parse(process.argv[2]);
const require = createRequire(join(cfg.web, 'package.json'));
const { chromium } = require('playwright-core');

const t0 = Date.now();
const step = (name) => console.log(`=== ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
const minute = 60_000;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
         '--disable-sync', '--no-first-run'],
});
const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
const page = await context.newPage();
const problems = [];
page.on('pageerror', (e) => problems.push(e.message));
const heading = (name) => page.getByRole('heading', { name, exact: true });
const visible = (locator, timeout = minute) => locator.waitFor({ state: 'visible', timeout });

try {
  step('wizard: the package update from the local repository');
  await page.goto(cfg.url);
  await visible(heading('Update the panel'));
  await page.getByRole('button', { name: 'Start the update' }).click();
  // The upgrade's own maintainer script restarts the panel while the page polls the job.
  await visible(page.getByText('The panel is up to date.'), 4 * minute);
  const output = await page.getByRole('log', { name: 'Update output' }).textContent();
  if (!output.includes('Setting up drovanel-email')) throw new Error(`update output: ${output}`);
  await page.getByRole('button', { name: 'Continue' }).click();

  step('wizard: the panel certificate from the ACME server');
  await visible(heading('Certificate for the panel'));
  await page.getByLabel('Domain of the panel').fill(cfg.certDomain);
  await page.getByLabel('E-mail address for expiry notices').fill(cfg.email);
  await page.getByRole('button', { name: 'Request the certificate' }).click();
  await visible(page.getByText('The panel is restarting to use its certificate'), 2 * minute);

  step('wizard: the restart into TLS');
  await page.waitForURL(cfg.httpsURL, { timeout: 2 * minute });

  step('wizard: the mail server installed by the agent');
  await visible(heading('Install the mail server'));
  const ip = page.getByLabel('Public IP address');
  // Filled in from the IP echo service once it answers.
  for (let i = 0; i < 100 && (await ip.inputValue()) !== cfg.publicIP; i++) await page.waitForTimeout(100);
  if ((await ip.inputValue()) !== cfg.publicIP) throw new Error(`detected IP: ${await ip.inputValue()}`);
  await page.getByLabel('Server name').fill(cfg.serverName);
  await page.getByRole('button', { name: 'Start the installation' }).click();
  await visible(page.getByText('The mail server is installed.'), 8 * minute);
  const install = await page.getByRole('log', { name: 'Installation output' }).textContent();
  if (!install.includes('Mail server setup complete')) throw new Error(`installation output: ${install}`);
  await page.getByRole('button', { name: 'Continue' }).click();

  step('wizard: the database step');
  await visible(heading('Set up the database'));
  await page.getByRole('button', { name: 'Set up the database automatically' }).click();

  step('wizard: the first administrator');
  await visible(heading('Create the administrator'));
  await page.getByLabel('Name', { exact: true }).fill(cfg.admin.name);
  await page.getByLabel('E-mail address').fill(cfg.admin.email);
  await page.getByLabel('Password', { exact: true }).fill(cfg.admin.password);
  await page.getByLabel('Password again').fill(cfg.admin.password);
  await page.getByRole('button', { name: 'Create the administrator' }).click();
  await visible(heading('Dashboard'));
  if (problems.length) throw new Error(`errors in the page: ${problems.join('; ')}`);
  step('wizard: done');
} catch (e) {
  console.log(`FAIL: ${e.message}`);
  console.log(`page: ${page.url()}\n${(await page.locator('body').innerText().catch(() => '')).slice(0, 3000)}`);
  if (cfg.screenshot) await page.screenshot({ path: cfg.screenshot, fullPage: true }).catch(() => {});
  await browser.close();
  process.exit(1);
}
await browser.close();
