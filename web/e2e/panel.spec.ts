import { expect, test, type Page } from '@playwright/test';
import { createHmac } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { readQrPath } from '../tests/qr-reader';
import { agentAnswers, agentFails, axeViolations, harness, publishTXT, shot } from './harness';

// One operator, one fresh host: the whole wizard by clicking, then a day's work in the panel.
// The steps share the host's state, so they run in order in one browser page.
test.describe.configure({ mode: 'serial' });

const admin = { name: 'Ada Operator', email: 'ada@example.com', password: 'correct horse battery' };
// A second account that signs up on its own: a user, with a domain it has to prove is its own.
const tenant = { name: 'Uma Tenant', email: 'uma@tenant.example.org', password: 'tenant horse battery' };
const tenantDomain = 'tenant.example.org';
const httpsURL = `https://panel.example.test:${harness.port}/`;
let page: Page;

test.beforeAll(async ({ browser }) => {
  page = await browser.newPage();
  // Every answer the page gets must keep working under a strict Content-Security-Policy; a
  // violation or an uncaught error shows up on the console.
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource|net::ERR_/.test(m.text())) pageErrors.push(m.text());
  });
  page.on('pageerror', (e) => pageErrors.push(e.message));
});
const pageErrors: string[] = [];

test.afterAll(async () => {
  await page.close();
});

const heading = (name: string) => page.getByRole('heading', { name, exact: true });
// What axe finds on each screen the tests pass through; the last test expects none.
const a11yFound: string[] = [];
const a11y = async (screen: string) => a11yFound.push(...(await axeViolations(page)).map((v) => `${screen} ${v}`));

test('the wizard takes a fresh host from the package update to the first administrator', async () => {
  await page.goto(harness.url);
  await expect(heading('Update the panel')).toBeVisible();
  await shot(page, 'wizard-1-update');
  await a11y('wizard update');
  await page.getByRole('button', { name: 'Start the update' }).click();
  await expect(page.getByRole('log', { name: 'Update output' })).toContainText('Setting up drovanel-email');
  await expect(page.getByText('The panel is up to date.')).toBeVisible();
  await page.getByRole('button', { name: 'Continue' }).click();

  // The panel's certificate: input is checked before it is sent.
  await expect(heading('Certificate for the panel')).toBeVisible();
  await page.getByLabel('Domain of the panel').fill('panel.example.test');
  await page.getByRole('button', { name: 'Request the certificate' }).click();
  await expect(page.getByText('E-mail address is required')).toBeVisible();
  await page.getByLabel('E-mail address for expiry notices').fill('ops@example.com');
  await shot(page, 'wizard-2-certificate');
  await a11y('wizard certificate');
  await page.getByRole('button', { name: 'Request the certificate' }).click();
  await expect(page.getByRole('log', { name: 'Certificate request output' })).toContainText(
    'Successfully received certificate.',
  );
  await expect(page.getByText('The panel is restarting to use its certificate')).toBeVisible();

  // The panel restarts with TLS on the same port and the page moves to the certificate's name.
  await page.waitForURL(httpsURL, { timeout: 60_000 });
  await expect(heading('Install the mail server')).toBeVisible();
  await expect(page.getByLabel('Public IP address')).toHaveValue(harness.publicIP);
  await page.getByLabel('Server name').fill('mail .example.com');
  await page.getByRole('button', { name: 'Start the installation' }).click();
  await expect(page.getByText('Enter a host name like mail.example.com')).toBeVisible();
  await page.getByLabel('Server name').fill('mail.example.com');
  await page.getByRole('button', { name: 'Start the installation' }).click();
  await expect(page.getByRole('button', { name: 'Start the installation' })).toBeDisabled();
  await expect(page.getByRole('log', { name: 'Installation output' })).toContainText('Mail stack ready');
  await expect(page.getByText('The mail server is installed.')).toBeVisible();
  await shot(page, 'wizard-3-server');
  await a11y('wizard server');
  await page.getByRole('button', { name: 'Continue' }).click();

  // A reload lands on the same step.
  await expect(heading('Set up the database')).toBeVisible();
  await page.reload();
  await expect(heading('Set up the database')).toBeVisible();
  await a11y('wizard database');
  await page.getByRole('button', { name: 'Set up the database automatically' }).click();

  await expect(heading('Create the administrator')).toBeVisible();
  await page.getByLabel('Name', { exact: true }).fill(admin.name);
  await page.getByLabel('E-mail address').fill(admin.email);
  await page.getByLabel('Password', { exact: true }).fill('short');
  await page.getByLabel('Password again').fill('short');
  await page.getByRole('button', { name: 'Create the administrator' }).click();
  await expect(page.getByText('Use at least 8 characters')).toBeVisible();
  await page.getByLabel('Password', { exact: true }).fill(admin.password);
  await page.getByLabel('Password again').fill(admin.password);
  await shot(page, 'wizard-4-administrator');
  await a11y('wizard administrator');
  await page.getByRole('button', { name: 'Create the administrator' }).click();

  // The panel opens on the dashboard.
  await expect(heading('Dashboard')).toBeVisible();
  await page.getByRole('link', { name: 'Mail domains' }).click();
  await expect(heading('Mail domains')).toBeVisible();
  await expect(page.getByText('No mail domain yet.')).toBeVisible();
});

test('logging out, a refused login shows the error, and signing in again works', async () => {
  await page.getByRole('button', { name: 'Log out' }).click();
  await expect(heading('Sign in')).toBeVisible();
  await expect(page.getByText('Logged out')).toBeVisible();
  await page.getByLabel('E-mail address').fill(admin.email);
  await page.getByLabel('Password').fill('not the password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(page.getByRole('alert')).toHaveText('Invalid credentials');
  await page.getByLabel('Password').fill(admin.password);
  await shot(page, 'login');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(heading('Dashboard')).toBeVisible();
});

test('a load without a session shows the sign-in page with the product name and asks nothing that fails', async ({
  browser,
}) => {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const fresh = await context.newPage();
  const problems: string[] = [];
  fresh.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  fresh.on('pageerror', (e) => problems.push(e.message));
  fresh.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`);
  });
  const asked: string[] = [];
  fresh.on('request', (r) => asked.push(new URL(r.url()).pathname));
  await fresh.goto(`${httpsURL}domains`);
  await expect(fresh.getByRole('heading', { name: 'Sign in', exact: true })).toBeVisible();
  await expect(fresh.getByText('drovanel email')).toBeVisible();
  expect(asked).not.toContain('/api/auth/me');
  expect(problems).toEqual([]);
  await context.close();
});

test('a mail domain is created and its setup followed to the end', async () => {
  await page.getByRole('link', { name: 'Mail domains' }).click();
  await page.getByLabel('Domain', { exact: true }).fill(harness.domain);
  await page.getByRole('button', { name: 'Add the domain' }).click();
  await expect(heading(harness.domain)).toBeVisible();
  await page.getByRole('button', { name: 'Run the setup' }).click();
  await expect(page.getByRole('log', { name: 'Setup output' })).toContainText('Creating DKIM key');
  await expect(page.getByText('The domain is set up.')).toBeVisible();
  await expect(page.getByRole('log', { name: 'Setup output' })).toContainText('Domain example.com ready');
  await shot(page, 'domain-setup');
});

test('mailboxes are listed, added, and get a new password; an agent failure shows its error', async () => {
  await page.getByRole('link', { name: 'Mailboxes' }).click();
  await expect(page.getByRole('table', { name: 'Mailboxes' }).getByRole('cell', { name: 'info@example.com', exact: true })).toBeVisible();
  await shot(page, 'domain-mailboxes');

  await page.getByRole('form', { name: 'Add a mailbox' }).getByLabel('Mailbox name').fill('sales');
  await page.getByRole('form', { name: 'Add a mailbox' }).getByLabel('Password').fill('mailbox-pass-1');
  await page.getByRole('button', { name: 'Add the mailbox' }).click();
  await expect(page.getByText('User created: sales@example.com')).toBeVisible();
  // The count is the mail server's list, not the mailboxes this panel happened to add.
  await expect(page.getByText('Mail host mail.example.com · 2 mailboxes')).toBeVisible();

  await page.getByRole('button', { name: 'Change the password of sales@example.com' }).click();
  const change = page.getByRole('form', { name: 'New password for sales@example.com' });
  await change.getByLabel('New password').fill('mailbox-pass-2');
  await change.getByRole('button', { name: 'Change the password' }).click();
  await expect(page.getByText('Password changed for sales@example.com')).toBeVisible();

  const restore = agentFails('addUser', 1, 'drovanel-agent: addUser: mailbox info@example.com already exists');
  try {
    const add = page.getByRole('form', { name: 'Add a mailbox' });
    await add.getByLabel('Mailbox name').fill('info');
    await add.getByLabel('Password').fill('mailbox-pass-3');
    await page.getByRole('button', { name: 'Add the mailbox' }).click();
    // In the operator's words first, the API's own text one click away.
    await expect(add.getByRole('alert')).toContainText('The mailbox info@example.com already exists.');
    const detail = add.getByRole('alert').getByText(/^Failed to add user: agent error: /);
    await expect(detail).toBeHidden();
    await add.getByText('Technical detail').click();
    await expect(detail).toBeVisible();
  } finally {
    restore();
  }
});

/** The fake agent's list of mailboxes from now on, as the real one would print it. */
function agentLists(users: { user: string; used: number; quota: number }[]): void {
  const list = users.map((u) => ({ address: `${u.user}@example.com`, user: u.user, size_bytes: u.used, messages: 1, quota_mb: u.quota, used_bytes: u.used }));
  writeFileSync(join(harness.agentDir, 'listUsers.stdout'), JSON.stringify({ domain: 'example.com', users: list }));
}

test('a quota is set and the usage shown; a mailbox is deleted once its address is typed', async () => {
  await expect(page.getByRole('cell', { name: '20.0 KiB of 100.0 MiB (0%)', exact: true })).toBeVisible();
  await page.getByRole('button', { name: 'Set the quota of info@example.com' }).click();
  const quota = page.getByRole('form', { name: 'Quota of info@example.com' });
  await quota.getByLabel('Quota in MB').fill('lots');
  await quota.getByRole('button', { name: 'Set the quota' }).click();
  await expect(quota.getByText('Enter a whole number of MB, or leave it empty for no quota')).toBeVisible();
  agentLists([
    { user: 'info', used: 20480, quota: 1 },
    { user: 'sales', used: 0, quota: 0 },
  ]);
  await quota.getByLabel('Quota in MB').fill('1');
  await quota.getByRole('button', { name: 'Set the quota' }).click();
  await expect(page.getByText('Quota of info@example.com set to 1 MB')).toBeVisible();
  await expect(page.getByRole('cell', { name: '20.0 KiB of 1.0 MiB (2%)', exact: true })).toBeVisible();
  expect(agentCalls('setQuota').at(-1)).toContain('"args":["example.com","info","1"]');

  await page.getByRole('button', { name: 'Delete sales@example.com' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete sales@example.com?' });
  await dialog.getByRole('button', { name: 'Delete the mailbox' }).click();
  await expect(dialog.getByRole('alert')).toContainText('Type sales@example.com to confirm.');
  expect(agentCalls('removeUser')).toHaveLength(0);
  agentLists([{ user: 'info', used: 20480, quota: 1 }]);
  await dialog.getByLabel('Type sales@example.com to confirm').fill('sales@example.com');
  await dialog.getByRole('button', { name: 'Delete the mailbox' }).click();
  await expect(page.getByText('Mailbox sales@example.com deleted')).toBeVisible();
  await expect(page.getByRole('table', { name: 'Mailboxes' }).getByRole('cell', { name: 'sales@example.com', exact: true })).toBeHidden();
  await expect(page.getByText('Mail host mail.example.com · 1 mailbox', { exact: true })).toBeVisible();
  expect(agentCalls('removeUser').at(-1)).toContain('"args":["example.com","sales"]');
});

test('aliases and the catch-all are added, listed and removed', async () => {
  const add = page.getByRole('form', { name: 'Add an alias' });
  await add.getByLabel('Alias name').fill('team');
  await add.getByLabel('Deliver to').fill('info@example.com, not-an-address');
  await add.getByRole('button', { name: 'Add the alias' }).click();
  await expect(add.getByText('not-an-address is not an e-mail address')).toBeVisible();
  await add.getByLabel('Deliver to').fill('info@example.com, boss@elsewhere.example.net');
  await add.getByRole('button', { name: 'Add the alias' }).click();
  await expect(page.getByRole('table', { name: 'Aliases', exact: true }).getByRole('cell', { name: 'team@example.com', exact: true })).toBeVisible();
  await expect(page.getByRole('table', { name: 'Aliases', exact: true }).getByRole('cell', { name: 'info@example.com, boss@elsewhere.example.net', exact: true })).toBeVisible();

  // The panel refuses what would loop, in its own words.
  await add.getByLabel('Alias name').fill('loop');
  await add.getByLabel('Deliver to').fill('loop@example.com');
  await add.getByRole('button', { name: 'Add the alias' }).click();
  await expect(add.getByRole('alert')).toContainText('These destinations lead back to loop@example.com: mail would loop');

  await add.getByLabel('Catch-all (every other address of example.com)').check();
  await add.getByLabel('Deliver to').fill('info@example.com');
  await add.getByRole('button', { name: 'Add the alias' }).click();
  await expect(page.getByRole('table', { name: 'Aliases', exact: true }).getByRole('cell', { name: 'Catch-all (@example.com)', exact: true })).toBeVisible();
  const pushed = JSON.parse(JSON.parse(agentCalls('setAliases').at(-1) ?? '{}').args[1]);
  expect(pushed).toEqual([
    { source: '@', destinations: ['info@example.com'] },
    { source: 'team', destinations: ['info@example.com', 'boss@elsewhere.example.net'] },
  ]);

  await page.getByRole('button', { name: 'Remove the alias team@example.com' }).click();
  await page.getByRole('dialog', { name: 'Remove the alias team@example.com?' }).getByRole('button', { name: 'Remove the alias' }).click();
  await expect(page.getByText('Alias team@example.com removed')).toBeVisible();
  await expect(page.getByRole('table', { name: 'Aliases', exact: true }).getByRole('cell', { name: 'team@example.com', exact: true })).toBeHidden();
  await expect(page.getByRole('table', { name: 'Aliases', exact: true }).getByRole('cell', { name: 'Catch-all (@example.com)', exact: true })).toBeVisible();
});

test("past 100 mailboxes the list pages and searches, a row's action reaches its own mailbox, and every count is the list's", async () => {
  const many = Array.from({ length: 129 }, (_, i) => ({ user: `user${String(i + 1).padStart(3, '0')}`, used: 0, quota: 0 }));
  agentLists([{ user: 'info', used: 20480, quota: 1 }, ...many]);
  await page.getByRole('button', { name: 'Refresh' }).click();
  const table = page.getByRole('table', { name: 'Mailboxes' });
  const pages = page.getByRole('navigation', { name: 'Mailbox pages' });
  const next = pages.getByRole('button', { name: 'Next page' });
  const search = page.getByLabel('Search mailboxes');
  await expect(page.getByText('Mail host mail.example.com · 130 mailboxes', { exact: true })).toBeVisible();
  await expect(heading('Mailboxes (130)')).toBeVisible();
  await expect(pages).toContainText('1–50 of 130');
  await expect(table.getByRole('row')).toHaveCount(51);
  await expect(pages.getByRole('button', { name: 'Previous page' })).toBeDisabled();
  await next.click();
  await expect(pages).toContainText('51–100 of 130');
  await expect(table.getByRole('cell', { name: 'user050@example.com', exact: true })).toBeVisible();
  await expect(table.getByRole('cell', { name: 'info@example.com', exact: true })).toBeHidden();
  await next.click();
  await expect(pages).toContainText('101–130 of 130');
  await expect(table.getByRole('row')).toHaveCount(31);
  await expect(next).toBeDisabled();
  await a11y('mailboxes, last of three pages');

  // A row on a later page acts on its own mailbox.
  await page.getByRole('button', { name: 'Change the password of user120@example.com' }).click();
  const change = page.getByRole('form', { name: 'New password for user120@example.com' });
  // The form opens below the list: its field takes the focus, which brings it into view.
  await expect(change.getByLabel('New password')).toBeFocused();
  await change.getByLabel('New password').fill('mailbox-pass-120');
  await change.getByRole('button', { name: 'Change the password' }).click();
  await expect(page.getByText('Password changed for user120@example.com')).toBeVisible();
  expect(agentCalls('changePassword').at(-1)).toContain('"args":["example.com","user120"');

  // The search ignores case, narrows the pages and starts again from the first.
  await search.fill('USER12');
  await expect(table.getByRole('row')).toHaveCount(11);
  await expect(pages).toBeHidden();
  await search.fill('user0');
  await expect(pages).toContainText('1–50 of 99');
  await search.fill('nobody');
  await expect(page.getByText('No mailbox matches the search.')).toBeVisible();
  await expect(heading('Mailboxes (130)')).toBeVisible();
  await search.fill('');

  await next.click();
  await next.click();
  await page.getByRole('button', { name: 'Delete user129@example.com' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete user129@example.com?' });
  agentLists([{ user: 'info', used: 20480, quota: 1 }, ...many.slice(0, -1)]);
  await dialog.getByLabel('Type user129@example.com to confirm').fill('user129@example.com');
  await dialog.getByRole('button', { name: 'Delete the mailbox' }).click();
  await expect(page.getByText('Mailbox user129@example.com deleted')).toBeVisible();
  await expect(page.getByText('Mail host mail.example.com · 129 mailboxes', { exact: true })).toBeVisible();
  await expect(heading('Mailboxes (129)')).toBeVisible();
  await expect(pages).toContainText('101–129 of 129');
});

test('alias domains: a bad or reserved name is refused in words and kept to correct; one is added, listed and removed', async () => {
  const form = page.getByRole('form', { name: 'Add a domain alias' });
  const field = form.getByLabel('Alias domain');
  const aliasSets = () => agentCalls('setDomainAliases').map((l) => JSON.parse(JSON.parse(l).args[1]));
  const before = aliasSets().length;
  for (const [name, says] of [
    ['', 'Alias domain is required'],
    ['not a domain', 'Enter a domain like example.net'],
    ['panel.example.test', 'Domain is reserved for this host'],
  ]) {
    await field.fill(name);
    await form.getByRole('button', { name: 'Add the domain alias' }).click();
    await expect(form.getByText(says)).toBeVisible();
    await expect(field).toHaveValue(name);
  }
  expect(aliasSets()).toHaveLength(before);

  // An administrator's alias domain needs no published proof.
  await field.fill('Example.NET');
  await form.getByRole('button', { name: 'Add the domain alias' }).click();
  await expect(page.getByText('Mail for any address @example.net now reaches the same name @example.com')).toBeVisible();
  const table = page.getByRole('table', { name: 'Domain aliases' });
  await expect(table.getByRole('row', { name: /example\.net/ })).toContainText('Active');
  await expect(field).toHaveValue('');
  expect(aliasSets().at(-1)).toEqual(['example.net']);
  await a11y('mailboxes with a domain alias');

  await page.getByRole('button', { name: 'Remove the domain alias example.net' }).click();
  await page.getByRole('dialog', { name: 'Remove the domain alias example.net?' }).getByRole('button', { name: 'Remove the domain alias' }).click();
  await expect(page.getByText('example.net no longer delivers here')).toBeVisible();
  await expect(page.getByText('No domain aliases yet.')).toBeVisible();
  expect(aliasSets().at(-1)).toEqual([]);
});

test("an import's live output gives each line's outcome by number and no password; the bad lines stay to correct and the list gains the rest", async () => {
  const passwords = ['alice-pass-0001', 'bad-pass-0002', 'info-pass-0003', 'bob-pass-0004'];
  const csv = `alice,${passwords[0]},50\nbad name,${passwords[1]}\ninfo,${passwords[2]}\n\nbob,${passwords[3]}\n`;
  const form = page.getByRole('form', { name: 'Import mailboxes' });
  await form.getByLabel('Or read a CSV file').setInputFiles({ name: 'mailboxes.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
  await expect(form.getByLabel('CSV lines')).toHaveValue(csv);
  await form.getByRole('button', { name: 'Start the import' }).click();
  const output = page.getByRole('log', { name: 'Import output' });
  await expect(output).toContainText('imported 2 of 4');
  for (const line of [
    'line 1: added alice@example.com',
    'line 2: invalid mailbox name "bad name"',
    'line 3: mailbox info@example.com already exists',
    'line 5: added bob@example.com',
  ]) {
    await expect(output).toContainText(line);
  }
  await expect(page.getByRole('alert').filter({ hasText: 'Some lines were not imported' })).toContainText('(exit code 1)');
  await expect(form.getByLabel('CSV lines')).toHaveValue(`bad name,${passwords[1]}\ninfo,${passwords[2]}`);
  await expect(page.getByText('The lines that were not imported are left in the box above')).toBeVisible();
  const shown = (await output.textContent()) ?? '';
  const logged = readFileSync(harness.panelLog, 'utf8');
  for (const p of passwords) {
    expect(shown).not.toContain(p);
    expect(logged).not.toContain(p);
  }

  await expect(page.getByText('Mail host mail.example.com · 131 mailboxes', { exact: true })).toBeVisible();
  await page.getByLabel('Search mailboxes').fill('alice');
  await expect(page.getByRole('table', { name: 'Mailboxes' }).getByRole('row', { name: /alice@example\.com/ })).toContainText('of 50.0 MiB');
  await page.getByLabel('Search mailboxes').fill('');
  await a11y('mailboxes after an import with a bad line');

  // On a phone's width the list, its pages, the aliases and the import stay inside the screen.
  await page.setViewportSize({ width: 360, height: 740 });
  try {
    await expect(page.getByRole('navigation', { name: 'Mailbox pages' })).toBeVisible();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(overflow).toBeLessThanOrEqual(0);
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});

test('the outbound relay is saved and applied', async () => {
  await page.getByRole('link', { name: 'Relay' }).click();
  await page.getByLabel('SMTP endpoint').fill('smtp.relay.example.net:587');
  await page.getByLabel('User name').fill('relay-user');
  await page.getByLabel('Password').fill('relay-secret');
  await page.getByRole('button', { name: 'Save and apply' }).click();
  await expect(page.getByText('Relay configuration saved and applied')).toBeVisible();
  await expect(page.getByText('Saved relay: smtp.relay.example.net:587 as relay-user')).toBeVisible();
  const relayCall = readFileSync(harness.agentLog, 'utf8')
    .split('\n')
    .find((l) => l.includes('"setupOutboundRelay"'));
  expect(relayCall).toContain('smtp.relay.example.net:587');

  const trial = page.getByRole('form', { name: 'Send a test through the relay' });
  await trial.getByLabel('Send a test to').fill('not an address');
  await trial.getByRole('button', { name: 'Send a test' }).click();
  await expect(trial.getByText('Enter an e-mail address like name@example.com')).toBeVisible();
  await trial.getByLabel('Send a test to').fill('ops@elsewhere.example.net');
  await trial.getByRole('button', { name: 'Send a test' }).click();
  await expect(
    page.getByText('Test email sent to ops@elsewhere.example.net from postmaster@example.com, through the relay.'),
  ).toBeVisible();
  const sendCall = agentCalls('sendTest').at(-1);
  expect(sendCall).toContain('"postmaster@example.com","ops@elsewhere.example.net"');

  await page.getByRole('button', { name: 'Remove relay' }).click();
  await expect(page.getByText('Relay configuration removed')).toBeVisible();
  await expect(page.getByText(/^Saved relay:/)).toBeHidden();
  await expect(page.getByLabel('SMTP endpoint')).toHaveValue('');
  await expect(page.getByRole('form', { name: 'Send a test through the relay' })).toBeHidden();
  expect(agentCalls('setupOutboundRelay').at(-1)).toContain('"args":["example.com","","",""]');

  // Saved again: the later steps work with a domain that has its relay.
  await page.getByLabel('SMTP endpoint').fill('smtp.relay.example.net:587');
  await page.getByLabel('User name').fill('relay-user');
  await page.getByLabel('Password').fill('relay-secret');
  await page.getByRole('button', { name: 'Save and apply' }).click();
  await expect(page.getByText('Saved relay: smtp.relay.example.net:587 as relay-user')).toBeVisible();
});

/** The fake agent's calls of this function so far, one JSON line each. */
function agentCalls(fn: string): string[] {
  return readFileSync(harness.agentLog, 'utf8')
    .split('\n')
    .filter((l) => l.includes(`"fn":"${fn}"`));
}

test('the health check is a readable table, the logs download (or show their error) and the test e-mail is sent', async () => {
  await page.getByRole('link', { name: 'Tools' }).click();
  await page.getByRole('button', { name: 'Run the health check' }).click();
  const services = page.getByRole('table', { name: 'Services' });
  await expect(services.getByRole('row', { name: /postfix\s+running/i })).toBeVisible();
  await expect(page.getByRole('cell', { name: 'Queue size' })).toBeVisible();
  await shot(page, 'domain-tools');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download the logs' }).click(),
  ]);
  expect(download.suggestedFilename()).toBe('mail-logs-example.com.txt');
  expect(readFileSync(await download.path(), 'utf8')).toContain('postfix/smtpd');
  const restore = agentFails('downloadLogs', 1, 'journalctl: no such unit');
  try {
    await page.getByRole('button', { name: 'Download the logs' }).click();
    await expect(page.getByRole('alert')).toContainText('Could not download logs: journalctl: no such unit');
  } finally {
    restore();
  }
  await page.getByLabel('Recipient').fill('someone@example.net');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await expect(page.getByText('Test email sent, from postmaster@example.com.')).toBeVisible();
});

test('DNS: a token is checked when saved, MX added, and the verification says what to fix', async () => {
  await page.getByRole('link', { name: 'DNS' }).click();
  // A token Cloudflare does not know: the token is blamed, not the zone, and no records show.
  const token = page.getByRole('textbox', { name: 'API token' });
  await token.fill('a-token-cloudflare-never-issued');
  await page.getByRole('button', { name: 'Save the token' }).click();
  await expect(page.getByText('The token was saved.')).toBeVisible();
  await expect(page.getByText('Cloudflare refused this token.')).toBeVisible();
  await expect(page.getByText("The zone's records show once Cloudflare accepts the saved token.")).toBeVisible();
  await expect(page.getByText(/no zone for this domain|Could not find zone/)).toHaveCount(0);

  // The right one: accepted, and the records are read at once.
  await token.fill(harness.cloudflareToken);
  await page.getByRole('button', { name: 'Save the token' }).click();
  await expect(page.getByText('Cloudflare accepts this token.')).toBeVisible();
  await expect(page.getByText('The zone has no records.').or(page.getByRole('table', { name: 'DNS records' }))).toBeVisible();
  await expect(page.getByText('Cloudflare refused this token.')).toHaveCount(0);
  await page.getByRole('button', { name: 'Test the token' }).click();
  await expect(page.getByText('Cloudflare accepts this token.')).toBeVisible();
  await page.getByRole('button', { name: 'Add MX records' }).click();
  await expect(page.getByText('MX record created: MX example.com → mail.example.com')).toBeVisible();
  await expect(page.getByRole('table', { name: 'DNS records' }).getByRole('cell', { name: 'MX' })).toBeVisible();
  await page.getByRole('button', { name: 'Add DKIM record' }).click();
  await expect(page.getByText('DKIM record created: TXT mail._domainkey.example.com → v=DKIM1;')).toBeVisible();

  await page.getByRole('button', { name: 'Verify DNS' }).click();
  const checks = page.getByRole('list', { name: 'DNS checks' });
  await expect(checks.getByRole('listitem').filter({ hasText: '✓ A' })).toContainText(harness.publicIP);
  await expect(checks.getByRole('listitem').filter({ hasText: '✓ MX' })).toBeVisible();
  await expect(checks.getByRole('listitem').filter({ hasText: '✓ SPF' })).toBeVisible();
  await expect(checks.getByRole('listitem').filter({ hasText: '✓ DKIM' })).toContainText('mail._domainkey.example.com');
  const dmarc = checks.getByRole('listitem').filter({ hasText: '✗ DMARC' });
  await expect(dmarc).toContainText('Problem');
  await expect(dmarc).toContainText('Add DMARC record');
  // The host's reverse DNS is not set, which warns without failing the records; the domain
  // publishes no MTA-STS or TLS-RPT record, which is only noted.
  await expect(checks.getByRole('listitem').filter({ hasText: '⚠ PTR' })).toContainText('reverse DNS (PTR) to mail.example.com');
  await expect(checks.getByRole('listitem').filter({ hasText: '✓ DNSBL' })).toBeVisible();
  await expect(checks.getByRole('listitem').filter({ hasText: 'ℹ MTA-STS' })).toContainText('Optional');
  await expect(checks.getByRole('listitem').filter({ hasText: 'ℹ TLS-RPT' })).toContainText('Optional');
  await expect(page.getByText('1 check needs attention')).toBeVisible();
  await shot(page, 'domain-dns');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, 'domain-dns-dark');
  await page.emulateMedia({ colorScheme: 'light' });
});

test('a session that ended says so, and signing in again returns to the same page', async () => {
  await page.context().clearCookies();
  await page.getByRole('link', { name: 'Mailboxes' }).click();
  await expect(heading('Sign in')).toBeVisible();
  await expect(page.getByText('Your session has ended.')).toBeVisible();
  await a11y('session ended');
  expect(new URL(page.url()).pathname).toMatch(/^\/domains\/\d+\/mailboxes$/);
  await page.getByLabel('E-mail address').fill(admin.email);
  await page.getByLabel('Password').fill(admin.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await expect(heading(harness.domain)).toBeVisible();
  await expect(page.getByRole('table', { name: 'Mailboxes' }).getByRole('cell', { name: 'info@example.com', exact: true })).toBeVisible();
});

test('a certificate is requested with live output and listed with its days left', async () => {
  await page.getByRole('link', { name: 'Certificates' }).click();
  await expect(page.getByRole('columnheader', { name: 'Days left' })).toBeVisible();
  await page.getByRole('button', { name: 'Request a certificate' }).click();
  await expect(page.getByRole('log', { name: 'Certificate request output' })).toContainText('Certificate installed');
  await expect(page.getByText('The certificate was issued.')).toBeVisible();
});

test('system: the services are shown and a failed agent download shows the API error', async () => {
  await page.getByRole('link', { name: 'System' }).click();
  await expect(page.getByRole('table', { name: 'Service states' })).toBeVisible();
  await page.getByRole('button', { name: 'Download the agent again' }).click();
  await expect(page.getByRole('alert')).toContainText('Failed to re-download agent: ');
  await page.getByRole('button', { name: 'Update now' }).click();
  await expect(page.getByText('The update finished.')).toBeVisible();
  await shot(page, 'system');
});

test('the host record and the profile can be edited', async () => {
  await page.getByRole('link', { name: 'Host' }).click();
  await expect(page.getByLabel('Server name')).toHaveValue('mail.example.com');
  await expect(page.getByLabel('Public IP address')).toHaveValue(harness.publicIP);
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('The host record was saved.')).toBeVisible();
  await shot(page, 'host');

  await page.getByRole('link', { name: 'Profile' }).click();
  await page.getByRole('form', { name: 'Your details' }).getByLabel('Name').fill('Ada Lovelace');
  await page.getByRole('form', { name: 'Your details' }).getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Your details were saved.')).toBeVisible();
  const change = page.getByRole('form', { name: 'Change your password' });
  await change.getByLabel('Current password').fill('wrong password');
  await change.getByLabel('New password', { exact: true }).fill('another good password');
  await change.getByLabel('New password again').fill('another good password');
  await change.getByRole('button', { name: 'Change the password' }).click();
  await expect(change.getByRole('alert')).toHaveText('Current password is incorrect');
  await shot(page, 'profile');
});

test("a user signs up; its domain shows the record to publish, is verified once the record is live, and is then set up", async ({
  browser,
}) => {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const up = await context.newPage();
  up.on('pageerror', (e) => pageErrors.push(e.message));
  const title = (name: string) => up.getByRole('heading', { name, exact: true });
  try {
    // Registration is open on this host; the page has no sign-up screen, so the account is made
    // through the API from the page's own origin, and the new user then signs in.
    await up.goto(httpsURL);
    await expect(title('Sign in')).toBeVisible();
    const registered = await up.evaluate(async (u) => {
      const r = await fetch('/api/auth/register', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(u),
      });
      return r.status;
    }, tenant);
    expect(registered).toBe(201);
    await up.getByLabel('E-mail address').fill(tenant.email);
    await up.getByLabel('Password').fill(tenant.password);
    await up.getByRole('button', { name: 'Sign in' }).click();
    await expect(title('Dashboard')).toBeVisible();
    await up.getByRole('link', { name: 'Mail domains' }).click();
    await expect(title('Mail domains')).toBeVisible();

    // A user's bar offers no host operations, and the list is its own.
    const nav = up.getByRole('navigation', { name: 'Main' });
    await expect(nav.getByRole('link', { name: 'Profile' })).toBeVisible();
    await expect(nav.getByRole('link', { name: 'Accounts' })).toHaveCount(0);
    await expect(nav.getByRole('link', { name: 'System' })).toHaveCount(0);
    await expect(nav.getByRole('link', { name: 'Mail queue' })).toHaveCount(0);
    await expect(up.getByRole('button', { name: 'Show every account' })).toHaveCount(0);
    await expect(up.getByText('No mail domain yet.')).toBeVisible();

    await up.getByLabel('Domain', { exact: true }).fill(tenantDomain);
    await up.getByRole('button', { name: 'Add the domain' }).click();
    await expect(title(tenantDomain)).toBeVisible();
    await expect(title('Prove that this domain is yours')).toBeVisible();
    const txtName = `_drovanel-verify.${tenantDomain}`;
    await expect(up.locator('code', { hasText: txtName })).toBeVisible();
    const txtValue = (await up.locator('code', { hasText: /^drovanel-verify=/ }).textContent()) ?? '';
    expect(txtValue).toMatch(/^drovanel-verify=\S{16,}$/);
    await shot(up, 'domain-ownership');

    // Nothing of the domain reaches the mail stack before the proof.
    const setupsBefore = agentCalls('setupEmailServer').length;
    await up.getByRole('button', { name: 'Run the setup' }).click();
    await expect(up.getByText('Domain ownership not verified').first()).toBeVisible();
    expect(agentCalls('setupEmailServer')).toHaveLength(setupsBefore);

    // Checked before the record is live: the page says nothing was found.
    await up.getByRole('button', { name: 'Check' }).click();
    await expect(up.getByText(/no TXT record found yet/)).toBeVisible();
    await expect(title('Prove that this domain is yours')).toBeVisible();
    const list = up.getByRole('link', { name: 'Mail domains' }).first();
    const row = up.getByRole('table', { name: 'Mail domains' }).getByRole('row', { name: new RegExp(tenantDomain) });
    await list.click();
    await expect(row).toContainText('Not verified');
    await up.getByRole('link', { name: tenantDomain }).click();

    publishTXT(txtName, txtValue);
    await up.getByRole('button', { name: 'Check' }).click();
    await expect(title('Prove that this domain is yours')).toBeHidden();

    await up.getByRole('button', { name: 'Run the setup' }).click();
    await expect(up.getByText('The domain is set up.')).toBeVisible();
    expect(agentCalls('setupEmailServer').at(-1)).toContain(`"${tenantDomain}"`);

    await list.click();
    await expect(row).toContainText('Verified');
    await expect(row).not.toContainText('Not verified');
  } finally {
    await context.close();
  }
});

test("a user's alias domain waits for its published proof; a name another account uses is refused", async ({ browser }) => {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const up = await context.newPage();
  up.on('pageerror', (e) => pageErrors.push(e.message));
  try {
    await up.goto(httpsURL);
    await up.getByLabel('E-mail address').fill(tenant.email);
    await up.getByLabel('Password').fill(tenant.password);
    await up.getByRole('button', { name: 'Sign in' }).click();
    await up.getByRole('link', { name: 'Mail domains' }).click();
    await up.getByRole('link', { name: tenantDomain }).click();
    await up.getByRole('link', { name: 'Mailboxes' }).click();
    const form = up.getByRole('form', { name: 'Add a domain alias' });
    const add = async (name: string) => {
      await form.getByLabel('Alias domain').fill(name);
      await form.getByRole('button', { name: 'Add the domain alias' }).click();
    };
    const aliasSets = () => agentCalls('setDomainAliases').map((l) => JSON.parse(l).args as string[]);

    await add(harness.domain);
    await expect(form.getByRole('alert')).toContainText('This domain is already in use on this host');

    const alias = 'alias.tenant.example.org';
    await add(alias);
    await expect(up.getByText(`Publish the TXT record below to prove that ${alias} is yours`)).toBeVisible();
    const row = up.getByRole('table', { name: 'Domain aliases' }).getByRole('row', { name: new RegExp(alias.replace(/\./g, '\\.')) });
    await expect(row).toContainText('Awaiting proof');
    const [txtName, txtValue] = await up.getByRole('group', { name: `TXT record for ${alias}` }).locator('code').allTextContents();
    expect(txtName).toBe(`_drovanel-verify.${alias}`);
    expect(txtValue).toMatch(/^drovanel-verify=\S{16,}$/);
    expect(aliasSets().filter((a) => a[1].includes(alias))).toEqual([]);

    await up.getByRole('button', { name: `Check the proof of ${alias}` }).click();
    await expect(up.getByRole('alert').filter({ hasText: 'Domain ownership not verified' })).toHaveText(`Domain ownership not verified for ${alias}: no TXT record found yet`);
    await expect(row).toContainText('Awaiting proof');
    a11yFound.push(...(await axeViolations(up)).map((v) => `user's pending alias domain ${v}`));
    // The record to publish fits a phone's width.
    await up.setViewportSize({ width: 360, height: 740 });
    expect(await up.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)).toBeLessThanOrEqual(0);
    await up.setViewportSize({ width: 1280, height: 800 });

    publishTXT(txtName, txtValue);
    await up.getByRole('button', { name: `Check the proof of ${alias}` }).click();
    await expect(up.getByText(`${alias} is proved and now delivers to @${tenantDomain}`)).toBeVisible();
    await expect(row).toContainText('Active');
    expect(aliasSets().at(-1)).toEqual([tenantDomain, JSON.stringify([alias])]);
  } finally {
    await context.close();
  }
});

test("the administrator's accounts page lists the accounts, and the host relay is applied", async () => {
  await page.getByRole('link', { name: 'Accounts' }).click();
  const accounts = page.getByRole('table', { name: 'Accounts' });
  await expect(accounts.getByText(admin.email)).toBeVisible();
  await expect(accounts.getByRole('row', { name: new RegExp(admin.email) })).toContainText('Administrator');
  const user = accounts.getByRole('row', { name: new RegExp(tenant.email) });
  await expect(user).toContainText(tenant.name);
  await expect(user.getByRole('cell', { name: 'User', exact: true })).toBeVisible();
  await expect(user.getByRole('cell', { name: '1', exact: true })).toBeVisible();
  await shot(page, 'accounts');

  // Every account's domains, each with its owner; then back to the administrator's own.
  await page.getByRole('link', { name: 'Mail domains' }).first().click();
  const domains = page.getByRole('table', { name: 'Mail domains' });
  await expect(domains.getByRole('link', { name: tenantDomain })).toHaveCount(0);
  await page.getByRole('button', { name: 'Show every account' }).click();
  await expect(heading('Mail domains of every account')).toBeVisible();
  const theirs = domains.getByRole('row', { name: new RegExp(tenantDomain) });
  await expect(theirs).toContainText(`${tenant.name} (${tenant.email})`);
  await expect(theirs).toContainText('Verified');
  await expect(domains.getByRole('row', { name: new RegExp(`^${harness.domain}`) })).toContainText(admin.email);
  await page.getByRole('button', { name: 'Show only mine' }).click();
  await expect(heading('Your mail domains')).toBeVisible();
  await expect(domains.getByRole('link', { name: tenantDomain })).toHaveCount(0);
  // The administrator opens another account's domain and its routes.
  await page.getByRole('button', { name: 'Show every account' }).click();
  await domains.getByRole('link', { name: tenantDomain }).click();
  await expect(heading(tenantDomain)).toBeVisible();
  await page.getByRole('link', { name: 'Relay' }).click();
  await expect(page.getByRole('form', { name: 'Outbound relay' })).toBeVisible();
  await expect(page.getByRole('alert')).toHaveCount(0);

  await page.getByRole('link', { name: 'Host' }).click();
  const relay = page.getByRole('form', { name: 'Default relay' });
  await relay.getByLabel('SMTP endpoint').fill('smtp.host-relay.example.net:587');
  await relay.getByRole('button', { name: 'Apply relay' }).click();
  await expect(page.getByText('Relay configuration saved and applied')).toBeVisible();
  const relayCall = readFileSync(harness.agentLog, 'utf8')
    .split('\n')
    .find((l) => l.includes('"setupDefaultRelay"'));
  expect(relayCall).toContain('smtp.host-relay.example.net:587');

  // The host relay's test comes from the host's own name, which has no relay of its own.
  const trial = page.getByRole('form', { name: 'Send a test through the relay' });
  await trial.getByLabel('Send a test to').fill('ops@host-check.example.net');
  await trial.getByRole('button', { name: 'Send a test' }).click();
  await expect(page.getByText(/^Test email sent to ops@host-check\.example\.net from postmaster@[^ ]+, through the relay\.$/)).toBeVisible();
  const testCall = readFileSync(harness.agentLog, 'utf8')
    .split('\n')
    .filter((l) => l.includes('"sendTest"'))
    .pop();
  expect(testCall).toContain('ops@host-check.example.net');
});

test('backups: the repository is saved with its password shown once, a backup runs live, and a mailbox is restored', async () => {
  await page.getByRole('link', { name: 'Backup' }).click();
  await expect(heading('Backup')).toBeVisible();
  await expect(page.getByText('No backup repository set')).toBeVisible();
  const form = page.getByRole('form', { name: 'Backup repository and schedule' });
  await form.getByLabel('Repository', { exact: true }).fill('relative/dir');
  await form.getByRole('button', { name: 'Save' }).click();
  await expect(form.getByText('A directory (/srv/backup), sftp:user@host:/path or s3:https://host/bucket')).toBeVisible();
  await expect(form.getByText('The repository password is required')).toBeVisible();
  await form.getByLabel('Repository', { exact: true }).fill('/srv/backup');
  await form.getByLabel('Repository password').fill('backup pass phrase');
  await form.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByText('Backup settings saved')).toBeVisible();
  await expect(page.getByText('backup pass phrase')).toBeVisible();
  await page.getByRole('button', { name: 'I have written it down' }).click();
  await expect(page.getByText('backup pass phrase')).toHaveCount(0);
  await expect(form.getByLabel('Repository password')).toHaveValue('');

  writeFileSync(join(harness.agentDir, 'backupRun.stdout'), 'Snapshot 1a2b3c4d saved\nBackup complete in 2 s\n');
  await page.getByRole('button', { name: 'Back up now' }).click();
  await expect(page.getByRole('log', { name: 'Backup job output' })).toContainText('Backup complete in 2 s');
  await expect(page.getByText('The job finished.')).toBeVisible();
  await expect(page.getByText('Backed up', { exact: true })).toBeVisible();

  writeFileSync(
    join(harness.agentDir, 'backupList.stdout'),
    '{"snapshots":[{"id":"1a2b3c4d","short_id":"1a2b3c4d","time":"2026-01-02T03:00:00Z","added_bytes":2048}]}\n',
  );
  await page.getByRole('button', { name: 'Show snapshots' }).click();
  await expect(page.getByRole('table', { name: 'Snapshots, newest first' })).toContainText('1a2b3c4d');
  const restore = page.getByRole('form', { name: 'Restore from a snapshot' });
  await restore.getByLabel('Mailbox address').fill(`postmaster@${harness.domain}`);
  await restore.getByRole('button', { name: 'Restore…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Restore from the backup?' });
  await dialog.getByRole('button', { name: 'Restore' }).click();
  await expect(dialog).toBeHidden();
  const jobs = page.getByRole('table', { name: 'Recent backup jobs' });
  await expect(jobs.getByRole('row', { name: /^restore/ })).toContainText('done');
  const restoreCall = readFileSync(harness.agentLog, 'utf8')
    .split('\n')
    .filter((l) => l.includes('"backupRestore"'))
    .pop();
  expect(restoreCall).toContain(`"1a2b3c4d","mailbox","postmaster@${harness.domain}"`);
  // The password reached the agent only inside its command, as base64; no answer carried it.
  expect(readFileSync(harness.panelLog, 'utf8')).not.toContain('backup pass phrase');
});

test('a mail domain is deleted only after confirming', async () => {
  await page.getByRole('link', { name: 'Mail domains' }).click();
  await page.getByLabel('Domain', { exact: true }).fill('old.example.net');
  await page.getByRole('button', { name: 'Add the domain' }).click();
  await expect(heading('old.example.net')).toBeVisible();
  await page.getByRole('link', { name: 'Mail domains' }).first().click();

  await page.getByRole('button', { name: 'Delete old.example.net' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete old.example.net?' });
  await expect(dialog).toBeVisible();
  await page.keyboard.press('Escape');
  await expect(dialog).toBeHidden();
  await expect(page.getByRole('link', { name: 'old.example.net' })).toBeVisible();

  await page.getByRole('button', { name: 'Delete old.example.net' }).click();
  await dialog.getByRole('button', { name: 'Delete the domain' }).click();
  await expect(dialog).toBeHidden();
  await expect(page.getByText('old.example.net was deleted.')).toBeVisible();
  await expect(page.getByRole('link', { name: 'old.example.net' })).toHaveCount(0);
  await expect(page.getByRole('link', { name: harness.domain })).toBeVisible();
});

test('a narrow screen shows the whole panel; after logging out, a forgotten password can be asked for', async () => {
  await page.setViewportSize({ width: 360, height: 740 });
  await page.getByRole('link', { name: 'Mail domains' }).click();
  await expect(page.getByRole('link', { name: harness.domain })).toBeVisible();
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  expect(overflow).toBeLessThanOrEqual(0);
  await shot(page, 'domains-narrow');
  await page.setViewportSize({ width: 1280, height: 800 });

  await page.getByRole('button', { name: 'Log out' }).click();
  await expect(heading('Sign in')).toBeVisible();
  await page.goto(`${httpsURL}domains`);
  await expect(heading('Sign in')).toBeVisible();

  // A forgotten password: the request is acknowledged, a wrong token is refused with the API's text.
  await page.getByRole('link', { name: 'Forgot your password?' }).click();
  await page.getByLabel('E-mail address').fill(admin.email);
  await page.getByRole('button', { name: 'Request a reset' }).click();
  await expect(page.getByText('If that email exists, a reset link has been sent')).toBeVisible();
  await page.getByRole('link', { name: 'reset page' }).click();
  await page.getByLabel('Reset token').fill('0'.repeat(64));
  await page.getByLabel('New password', { exact: true }).fill('a new good password');
  await page.getByLabel('New password again').fill('a new good password');
  await page.getByRole('button', { name: 'Set the new password' }).click();
  await expect(page.getByRole('alert')).toHaveText('Invalid or expired reset token');
  expect(pageErrors).toEqual([]);
});

// What must never show in the audit log: the two-factor key, recovery codes, API tokens.
const secrets: string[] = [admin.password, 'mailbox-pass-1', 'mailbox-pass-2', 'relay-secret', harness.cloudflareToken];

// The code an authenticator app shows for a base32 key (RFC 6238: HMAC-SHA-1, 30 s, 6 digits).
function totpCode(base32: string, stepOffset = 0): string {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of base32.replace(/=+$/, '')) bits += alphabet.indexOf(c.toUpperCase()).toString(2).padStart(5, '0');
  const key = Buffer.from((bits.match(/.{8}/g) ?? []).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000 / 30) + stepOffset));
  const mac = createHmac('sha1', key).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

test('two-factor sign-in: after enrolling, a code and then a recovery code sign in', async () => {
  const signIn = async (code?: string) => {
    await page.getByLabel('E-mail address').fill(admin.email);
    await page.getByLabel('Password', { exact: true }).fill(admin.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    if (code === undefined) return;
    const field = page.getByLabel('Two-factor code or recovery code');
    await expect(field).toBeVisible();
    await field.fill(code);
    await page.getByRole('button', { name: 'Sign in' }).click();
  };
  await page.goto(httpsURL);
  await signIn();
  await expect(heading('Dashboard')).toBeVisible();

  // Enrolled on the Security screen, the code computed here as an authenticator app would.
  await page.getByRole('link', { name: 'Security' }).click();
  await expect(heading('Security')).toBeVisible();
  await page.getByRole('button', { name: 'Set up' }).click();
  const secret = (await page.getByLabel('Key', { exact: true }).textContent()) ?? '';
  expect(secret).toMatch(/^[A-Z2-7]{32}$/);
  secrets.push(secret);
  // The QR code beside it, drawn in the page, carries the same key to the app.
  const qr = page.getByRole('img', { name: 'QR code of the key for an authenticator app' });
  const drawn = await qr.evaluate((svg) => ({
    d: svg.querySelector('path')?.getAttribute('d') ?? '',
    units: Number(svg.getAttribute('viewBox')?.split(' ')[2]),
  }));
  const uri = readQrPath(drawn.d, drawn.units) ?? '';
  expect(uri).toMatch(/^otpauth:\/\/totp\/[^?]*ada%40example\.com\?/);
  expect(new URL(uri).searchParams.get('secret')).toBe(secret);
  await page.getByLabel('Code', { exact: true }).fill(totpCode(secret));
  await page.getByRole('button', { name: 'Turn on' }).click();
  const codes = ((await page.getByLabel('Recovery codes').textContent()) ?? '').split('\n');
  expect(codes).toHaveLength(10);
  secrets.push(...codes);
  await shot(page, 'security-2fa');

  // The step that turned it on is used; the next one's code is in the window.
  await page.getByRole('button', { name: 'Log out' }).click();
  await expect(heading('Sign in')).toBeVisible();
  await signIn(totpCode(secret, 1));
  await expect(heading('Dashboard')).toBeVisible();

  await page.getByRole('button', { name: 'Log out' }).click();
  await expect(heading('Sign in')).toBeVisible();
  await signIn(codes[0]);
  await expect(heading('Dashboard')).toBeVisible();

  await page.getByRole('link', { name: 'Security' }).click();
  await expect(page.getByText('On, with 9 recovery codes left.', { exact: false })).toBeVisible();
  await page.getByLabel('Current password').fill(admin.password);
  await page.getByLabel('Code or recovery code').fill(codes[1]);
  await page.getByRole('button', { name: 'Turn off' }).click();
  await expect(page.getByRole('button', { name: 'Set up' })).toBeVisible();
  expect(pageErrors).toEqual([]);
});

test('an API token is created, listed and revoked, and the activity shows it', async () => {
  await page.getByLabel('Token name').fill('ci <script>');
  await page.getByLabel('Scope').selectOption('write');
  await page.getByRole('button', { name: 'Create token' }).click();
  await expect(page.getByLabel('New token')).toHaveText(/^dvp_[0-9a-f]{64}$/);
  secrets.push((await page.getByLabel('New token').textContent()) ?? '');
  const tokens = page.getByRole('region', { name: 'API tokens' });
  await expect(tokens.getByRole('cell', { name: 'ci <script>', exact: true })).toBeVisible();
  await shot(page, 'security-tokens');
  await page.getByRole('button', { name: 'Revoke ci <script>' }).click();
  await expect(page.getByText('No API token yet.')).toBeVisible();

  await page.getByLabel('Action').fill('POST /api/tokens');
  await page.getByRole('button', { name: 'Filter' }).click();
  const activity = page.getByRole('region', { name: 'Activity' });
  await expect(activity.getByRole('cell', { name: 'POST /api/tokens', exact: true })).toHaveCount(1);
  await expect(activity.getByRole('cell', { name: 'name=ci <script>', exact: false })).toBeVisible();
  await page.getByLabel('Action').fill('');
  await page.getByRole('button', { name: 'Filter' }).click();
  await expect(activity.getByRole('cell', { name: 'DELETE /api/tokens/{id}', exact: true })).toBeVisible();
  await expect(activity.getByRole('cell', { name: 'POST /api/auth/2fa/enable', exact: true })).toBeVisible();
  expect(pageErrors).toEqual([]);
});

test("the administrator's audit log shows every account's rows as text, filters, pages back and exports", async () => {
  await page.getByRole('link', { name: 'Audit log' }).click();
  await expect(heading('Audit log')).toBeVisible();
  const log = page.getByRole('region', { name: 'Audit log' });
  const row = (...texts: string[]) => texts.reduce((r, t) => r.filter({ hasText: t }), log.getByRole('row'));
  await expect(row(admin.email, 'POST /api/tokens', 'name=ci <script>').first()).toBeVisible();
  // The refused sign-in early on, on the account it tried.
  await expect(row(admin.email, 'POST /api/auth/login', '401').first()).toBeVisible();
  await shot(page, 'admin-audit');

  const filters = page.getByRole('form', { name: 'Filter the audit log' });
  await filters.getByLabel('Account').selectOption({ label: admin.email });
  await filters.getByLabel('Action').fill('POST /api/tokens');
  await filters.getByRole('button', { name: 'Filter' }).click();
  await expect(log.getByRole('row')).toHaveCount(2);
  await expect(log.getByRole('cell', { name: 'POST /api/tokens', exact: true })).toBeVisible();

  // The export follows the filters applied.
  const exported = async () => {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('link', { name: 'Download as NDJSON' }).click(),
    ]);
    expect(download.suggestedFilename()).toBe('audit.ndjson');
    return readFileSync(await download.path(), 'utf8');
  };
  const filtered = (await exported()).trim().split('\n').map((l) => JSON.parse(l));
  expect(filtered.map((e) => e.action)).toEqual(['POST /api/tokens']);
  expect(filtered[0].target).toMatchObject({ name: 'ci <script>', scope: 'write' });

  await filters.getByLabel('Since').fill('2099-01-01');
  await filters.getByRole('button', { name: 'Filter' }).click();
  await expect(page.getByText('Nothing recorded.')).toBeVisible();

  // Every row of every account: sign-ins, changes, two-factor and tokens, and not one secret.
  await filters.getByLabel('Account').selectOption({ label: 'All accounts' });
  await filters.getByLabel('Action').fill('');
  await filters.getByLabel('Since').fill('');
  await filters.getByRole('button', { name: 'Filter' }).click();
  await expect(row('POST /api/auth/2fa/enable').first()).toBeVisible();
  const everything = await exported();
  for (const action of ['POST /api/auth/login', 'POST /api/logout', 'POST /api/auth/2fa/enable', 'DELETE /api/tokens/{id}']) {
    expect(everything).toContain(`"action":"${action}"`);
  }
  for (const secret of secrets) expect(everything).not.toContain(secret);

  // More rows than a page holds: the older ones come on request, under the same filter.
  const statuses = await page.evaluate(async () => {
    const out: number[] = [];
    for (let i = 0; i < 101; i++) out.push((await fetch('/api/tokens/999999', { method: 'DELETE' })).status);
    return out;
  });
  expect(new Set(statuses)).toEqual(new Set([404]));
  await filters.getByLabel('Action').fill('DELETE /api/tokens/{id}');
  await filters.getByRole('button', { name: 'Filter' }).click();
  await expect(log.getByRole('row')).toHaveCount(101);
  await page.getByRole('button', { name: 'Show older entries' }).click();
  await expect(log.getByRole('row')).toHaveCount(103);
  await expect(page.getByRole('button', { name: 'Show older entries' })).toHaveCount(0);
  await expect(log.getByRole('cell', { name: 'DELETE /api/tokens/{id}', exact: true })).toHaveCount(102);
  expect(pageErrors).toEqual([]);
});

// A host in trouble: dovecot should run and does not, and the mail host's certificate expires in
// five days; the rest is well.
const troubledHost = JSON.stringify({
  ok: false,
  checked_at: new Date().toISOString(),
  services: [
    { name: 'postfix', state: 'running' },
    { name: 'dovecot', state: 'failed' },
    { name: 'rspamd', state: 'running' },
    { name: 'mariadb', state: 'running' },
  ],
  ports: [
    { port: 25, name: 'smtp', listening: true },
    { port: 993, name: 'imaps', listening: false },
  ],
  queue_size: 2,
  disk_path: '/var/vmail',
  disk_free_bytes: 21474836480,
  disk_total_bytes: 30064771072,
  disk_free_percent: 71,
  certificates: [{ name: 'mail.example.com', days_left: 5, not_after: new Date(Date.now() + 5.5 * 86400e3).toISOString(), self_signed: false }],
  dkim: [{ domain: 'example.com', selector: 'mail', key_present: true }],
});

test('the dashboard marks a failed service and a certificate near expiry, and restarts the service', async () => {
  const restore = agentAnswers('healthcheck', troubledHost);
  try {
    await page.getByRole('link', { name: 'Dashboard' }).click();
    await expect(heading('Dashboard')).toBeVisible();
    const services = page.getByRole('table', { name: 'Mail services' });
    await expect(services.getByRole('row', { name: /dovecot\s+failed/ })).toBeVisible();
    await expect(services.getByRole('row', { name: /postfix\s+running/ })).toBeVisible();
    await expect(page.getByRole('table', { name: 'Ports' }).getByRole('row', { name: /993.*not answering/ })).toBeVisible();
    await expect(page.getByRole('table', { name: 'Certificates' }).getByRole('row', { name: /mail\.example\.com.*5 days left/ })).toBeVisible();
    await expect(page.getByText(/\d+ items need attention/)).toBeVisible();
    await expect(page.getByRole('table', { name: 'Mail domain state' }).getByRole('row', { name: new RegExp(harness.domain) })).toBeVisible();
    await shot(page, 'dashboard');

    await page.getByRole('button', { name: 'Restart dovecot' }).click();
    await expect(page.getByText('dovecot restarted')).toBeVisible();
    expect(agentCalls('restartService').at(-1)).toContain('"args":["dovecot"]');
  } finally {
    restore();
  }
  // Checked again, dovecot runs.
  await page.getByRole('button', { name: 'Check again' }).click();
  await expect(page.getByRole('table', { name: 'Mail services' }).getByRole('row', { name: /dovecot\s+running/ })).toBeVisible();
  expect(pageErrors).toEqual([]);
});

test('the mail queue lists what waits and why; a message is retried, deleted after confirming, and the queue flushed', async () => {
  const now = Date.now();
  const restore = agentAnswers(
    'listQueue',
    JSON.stringify({
      total: 2,
      messages: [
        {
          id: '3F1A00C2B1',
          queue: 'deferred',
          sender: 'info@example.com',
          recipients: ['someone@unreachable.example'],
          size: 1834,
          arrival_time: new Date(now - 7200e3).toISOString(),
          age_seconds: 7200,
          reason: 'connect to unreachable.example[192.0.2.1]:25: Connection refused',
        },
        {
          id: '4B2D11A0F3',
          queue: 'active',
          sender: '',
          recipients: ['info@example.com'],
          size: 612,
          arrival_time: new Date(now - 60e3).toISOString(),
          age_seconds: 60,
          reason: '',
        },
      ],
    }),
  );
  try {
    await page.getByRole('link', { name: 'Mail queue' }).click();
    await expect(heading('Mail queue')).toBeVisible();
    const table = page.getByRole('table', { name: 'Queued messages' });
    await expect(table.getByRole('row', { name: /3F1A00C2B1.*info@example\.com.*Connection refused/ })).toBeVisible();
    await expect(table.getByRole('row', { name: /4B2D11A0F3.*\(bounce\).*being delivered/ })).toBeVisible();
    await shot(page, 'queue');

    await page.getByRole('button', { name: 'Retry 3F1A00C2B1' }).click();
    await expect(page.getByText('Delivery of 3F1A00C2B1 was scheduled.')).toBeVisible();
    expect(agentCalls('queueAction').at(-1)).toContain('"args":["retry","[\\"3F1A00C2B1\\"]"]');

    await page.getByRole('button', { name: 'Delete 3F1A00C2B1' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete this message?' });
    await expect(dialog).toBeVisible();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await expect(dialog).toBeHidden();
    const deletes = agentCalls('queueAction').filter((c) => c.includes('"delete"')).length;
    expect(deletes).toBe(0);
    await page.getByRole('button', { name: 'Delete 3F1A00C2B1' }).click();
    await dialog.getByRole('button', { name: 'Delete the message' }).click();
    await expect(page.getByText('3F1A00C2B1 was deleted.')).toBeVisible();
    expect(agentCalls('queueAction').at(-1)).toContain('"args":["delete","[\\"3F1A00C2B1\\"]"]');

    await page.getByRole('button', { name: 'Flush the queue' }).click();
    await expect(page.getByText('Delivery of every queued message was scheduled.')).toBeVisible();
    expect(agentCalls('queueAction').at(-1)).toContain('"args":["flush","[]"]');
  } finally {
    restore();
  }
  expect(pageErrors).toEqual([]);
});

test('virus scanning is turned on only once its memory warning is confirmed, and the job runs live', async () => {
  await page.getByRole('link', { name: 'Host' }).click();
  const card = page.locator('section', { has: page.getByRole('heading', { name: 'Virus scanning' }) });
  await expect(card.getByText('Off', { exact: true })).toBeVisible();
  await card.getByRole('button', { name: 'Turn virus scanning on…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Turn virus scanning on?' });
  await expect(dialog).toContainText('ClamAV needs more than 1.0 GiB of memory; this host has');
  await a11y('virus scanning warning');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await expect(dialog).toBeHidden();
  expect(agentCalls('setAntivirus')).toEqual([]);

  const restore = agentAnswers(
    'getAntivirus',
    JSON.stringify({ enabled: true, installed: true, running: true, signatures: true, detail: '' }),
  );
  try {
    await card.getByRole('button', { name: 'Turn virus scanning on…' }).click();
    await dialog.getByRole('button', { name: 'Turn on' }).click();
    await expect(card.getByLabel('Virus scanning job output')).toContainText('Virus scanning is on');
    await expect(card.getByText('On and scanning')).toBeVisible();
    await expect(card.getByRole('button', { name: 'Turn virus scanning off' })).toBeVisible();
    expect(agentCalls('setAntivirus')).toEqual(['{"fn":"setAntivirus","args":["on"]}']);
  } finally {
    restore();
  }
  expect(pageErrors).toEqual([]);
});

test("the Filter tab tells which mailbox reached its send limit, and when", async () => {
  await page.getByRole('link', { name: 'Mail domains' }).click();
  await page.getByRole('link', { name: harness.domain }).click();
  const restoreFilter = agentAnswers(
    'getFilterSettings',
    JSON.stringify({ domain: harness.domain, add_header: 5, junk: 6, reject: 15, greylist: false, send_limit: 300 }),
  );
  const restoreVerdicts = agentAnswers('filterHistory', JSON.stringify({ domain: harness.domain, verdicts: [] }));
  try {
    await page.getByRole('link', { name: 'Filter' }).click();
    const limit = page.locator('section', { has: page.getByRole('heading', { name: 'Send limit' }) });
    await expect(limit).toContainText('info@example.com reached its limit of 300 messages per hour at');
  } finally {
    restoreFilter();
    restoreVerdicts();
  }
  await page.getByLabel('Main', { exact: true }).getByRole('link', { name: 'Dashboard' }).click();
  expect(pageErrors).toEqual([]);
});

test('every screen of the panel has no accessibility violation and no console error', async () => {
  await page.getByRole('link', { name: 'Mail domains' }).click();
  await page.getByRole('link', { name: harness.domain }).click();
  const id = new URL(page.url()).pathname.split('/')[2];
  const restoreQueue = agentAnswers('listQueue', JSON.stringify({ total: 0, messages: [] }));
  const restoreFilter = agentAnswers(
    'getFilterSettings',
    JSON.stringify({ domain: harness.domain, add_header: 5, junk: 6, reject: 15, greylist: false, send_limit: 300 }),
  );
  const restoreVerdicts = agentAnswers('filterHistory', JSON.stringify({ domain: harness.domain, verdicts: [] }));
  const screens = [
    '/',
    '/domains',
    ...['setup', 'mailboxes', 'certificates', 'dns', 'relay', 'filter', 'tools'].map((t) => `/domains/${id}/${t}`),
    '/host',
    '/system',
    '/queue',
    '/backup',
    '/accounts',
    '/profile',
    '/security',
    '/audit',
  ];
  const found = a11yFound;
  try {
    for (const path of screens) {
      await page.goto(`${httpsURL}${path.slice(1)}`);
      await expect(page.locator('h1').first()).toBeVisible();
      await page.waitForLoadState('networkidle');
      found.push(...(await axeViolations(page)).map((v) => `${path} ${v}`));
    }
  } finally {
    restoreQueue();
    restoreFilter();
    restoreVerdicts();
  }
  await page.getByRole('button', { name: 'Log out' }).click();
  await expect(heading('Sign in')).toBeVisible();
  found.push(...(await axeViolations(page)).map((v) => `sign-in ${v}`));
  await page.getByRole('link', { name: 'Forgot your password?' }).click();
  await expect(page.locator('h1').first()).toBeVisible();
  found.push(...(await axeViolations(page)).map((v) => `forgot-password ${v}`));
  expect(found).toEqual([]);
  expect(pageErrors).toEqual([]);
});
