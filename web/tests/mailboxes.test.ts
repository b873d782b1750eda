import { describe, expect, it } from 'vitest';
import { aliasChecks, splitAddresses } from '../src/domain/AliasesCard';
import { linesNotImported } from '../src/domain/ImportCard';
import { quotaCheck, usageText } from '../src/domain/MailboxesTab';

const mailbox = { address: 'a@example.com', user: 'a', size_bytes: 1024, messages: 1 };

describe('mailbox usage', () => {
  it.each([
    [{ ...mailbox }, '1.0 KiB (no quota)'],
    [{ ...mailbox, quota_mb: 0, used_bytes: 2048 }, '2.0 KiB (no quota)'],
    [{ ...mailbox, quota_mb: 1, used_bytes: 524288 }, '512.0 KiB of 1.0 MiB (50%)'],
    // Over the quota (mail delivered before it was lowered) stays at 100%.
    [{ ...mailbox, quota_mb: 1, used_bytes: 3 * 1048576 }, '3.0 MiB of 1.0 MiB (100%)'],
  ])('%o reads %s', (m, text) => expect(usageText(m)).toBe(text));

  it.each([
    ['', ''],
    ['250', ''],
    [' 0 ', ''],
    ['-1', 'Enter a whole number of MB, or leave it empty for no quota'],
    ['1.5', 'Enter a whole number of MB, or leave it empty for no quota'],
    ['12345678901', 'Enter a whole number of MB, or leave it empty for no quota'],
  ])('quota %j: %j', (v, error) => expect(quotaCheck(v)).toBe(error));
});

describe('alias form', () => {
  it('takes addresses separated by commas, spaces or lines', () => {
    expect(splitAddresses(' a@x.test,b@y.test\nc@z.test ;; ')).toEqual(['a@x.test', 'b@y.test', 'c@z.test']);
  });
  it.each([
    ['sales', false, ''],
    ['', true, ''],
    ['', false, 'Alias name is required'],
    ['sales@example.com', false, 'Enter only the part before the @'],
    ['sa les', false, 'Use letters, digits, dots, hyphens, underscores and plus signs'],
  ])('source %j (catch-all %s): %j', (v, catchAll, error) => expect(aliasChecks.source(v, catchAll)).toBe(error));
  it.each([
    ['', 'Enter at least one address to deliver to'],
    ['a@x.test, nope', 'nope is not an e-mail address'],
    ['a@x.test b@sub.y.test', ''],
  ])('destinations %j: %j', (v, error) => expect(aliasChecks.destinations(v)).toBe(error));
});

describe('import', () => {
  const csv = 'a,pw-1\nbad name,pw-2\r\n\nb,pw-3\nc,pw-4,x';
  it.each([
    // Numbers count every line of the CSV, blank ones too; "added" lines leave the box.
    ['line 1: added a@example.com\nline 2: invalid mailbox name "bad name"\nline 4: added b@example.com\nline 5: invalid quota "x"\nimported 2 of 4', 'bad name,pw-2\nc,pw-4,x'],
    ['line 5: invalid quota "x"\nline 2: invalid mailbox name "bad name"\nline 2: again', 'bad name,pw-2\nc,pw-4,x'],
    ['line 1: added a@example.com\nimported 1 of 1', ''],
    // A whole failure names no line; a number past the CSV names nothing.
    ['drovanel-agent: importUsers: unknown mail domain example.com', ''],
    ['line 9: mailbox x@example.com already exists', ''],
  ])('%j leaves %j', (output, left) => expect(linesNotImported(csv, output)).toBe(left));
});
