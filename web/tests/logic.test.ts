import { describe, expect, it } from 'vitest';
import { errorText } from '../src/api';
import { poll, PollAborted, jobEnded } from '../src/poll';
import { checklistSummary, fixFor, tokenVerdict } from '../src/domain/DnsTab';
import type { DNSCheck } from '../src/api';
import { explain } from '../src/errors';
import { expiryLevel, formatBytes, formatDate, formatDateTime, relativeAge } from '../src/format';
import { screenForStatus } from '../src/status';
import { httpsAddress } from '../src/wizard/SslStep';

describe('status routing', () => {
  it.each([
    ['needs_update', 'update'],
    ['needs_ssl', 'ssl'],
    ['needs_setup', 'server'],
    // A reload while the agent installs shows the server step, which follows the run.
    ['setup_running', 'server'],
    ['needs_db_setup', 'database'],
    ['needs_register', 'register'],
    ['ready', 'panel'],
    ['needs_manual', 'unknown'],
    ['', 'unknown'],
    [undefined, 'unknown'],
  ])('%s shows %s', (status, screen) => {
    expect(screenForStatus(status)).toBe(screen);
  });

  it('moves to the certificate name on the same port', () => {
    expect(httpsAddress('panel.example.com', '8080')).toBe('https://panel.example.com:8080/');
    expect(httpsAddress('panel.example.com', '')).toBe('https://panel.example.com/');
  });
});

describe('polling', () => {
  const noWait = async () => undefined;
  const answers = <T>(list: (T | Error)[]) => {
    let i = 0;
    return async () => {
      const a = list[Math.min(i++, list.length - 1)];
      if (a instanceof Error) throw a;
      return a;
    };
  };

  it('ends with the first answer whose exit code is no longer -1, after showing each one', async () => {
    const seen: number[] = [];
    const end = await poll({
      fetch: answers<{ exit_code: number }>([{ exit_code: -1 }, { exit_code: -1 }, { exit_code: 0 }, { exit_code: 0 }]),
      done: jobEnded,
      onAnswer: (a) => seen.push(a.exit_code),
      sleep: noWait,
    });
    expect(end).toEqual({ exit_code: 0 });
    expect(seen).toEqual([-1, -1, 0]);
  });

  it('treats a failure exit code as the end, and an answer without a code as still running', () => {
    expect(jobEnded({ exit_code: 2 })).toBe(true);
    expect(jobEnded({ exit_code: -1 })).toBe(false);
    expect(jobEnded({})).toBe(false);
  });

  it('rides out a few failed requests but gives up after too many in a row', async () => {
    const down = new Error('The panel cannot be reached');
    await expect(
      poll({ fetch: answers([down, down, { exit_code: 0 }]), done: jobEnded, sleep: noWait, maxFailures: 3 }),
    ).resolves.toEqual({ exit_code: 0 });
    await expect(
      poll({ fetch: answers([{ exit_code: -1 }, down, down, down]), done: jobEnded, sleep: noWait, maxFailures: 3 }),
    ).rejects.toBe(down);
  });

  it('stops when the screen goes away', async () => {
    const ctrl = new AbortController();
    let calls = 0;
    const p = poll({
      fetch: async () => {
        if (++calls === 2) ctrl.abort();
        return { exit_code: -1 };
      },
      done: jobEnded,
      signal: ctrl.signal,
      sleep: noWait,
    });
    await expect(p).rejects.toBeInstanceOf(PollAborted);
    expect(calls).toBe(2);
  });
});

describe('dates, ages and sizes', () => {
  const now = Date.parse('2027-01-10T12:00:00Z');
  it.each([
    ['2027-01-10T11:59:40Z', 'now'],
    ['2027-01-10T09:00:00Z', '3 hours ago'],
    ['2027-01-07T12:00:00Z', '3 days ago'],
    ['2027-03-15T06:00:00Z', 'in 2 months'],
    ['not a date', ''],
  ])('%s reads %s', (iso, text) => {
    expect(relativeAge(iso, now, 'en')).toBe(text);
  });

  it('dates follow the locale, and text that is no date stays as it is', () => {
    expect(formatDate('2027-03-15T06:00:00Z', 'en-GB')).toBe('15 Mar 2027');
    expect(formatDate('2027-03-15T06:00:00Z', 'de-DE')).toBe('15.03.2027');
    expect(formatDateTime('soon', 'en')).toBe('soon');
  });

  it.each([
    [89, 'ok'],
    [21, 'ok'],
    [20, 'warn'],
    [7, 'warn'],
    [6, 'bad'],
    [-1, 'bad'],
  ] as const)('a certificate with %i days left is %s', (days, level) => {
    expect(expiryLevel(days)).toBe(level);
  });

  it('byte counts read in units', () => {
    expect(formatBytes(0)).toBe('0 B');
    expect(formatBytes(21474836480)).toBe('20.0 GiB');
  });
});

describe('errors in an operator’s words', () => {
  it.each([
    [
      'Failed to add user: agent error: exit status 1: drovanel-agent: addUser: mailbox info@example.com already exists',
      'The mailbox info@example.com already exists. Choose another name, or change its password in the list above.',
    ],
    [
      "ping via socket: Error 1045 (28000): Access denied for user 'root'@'localhost' (using password: NO)",
      'MariaDB refused the root password. Check it and try again.',
    ],
    ['Could not find zone for domain', 'Cloudflare shows no zone for this domain'],
    ['Failed to create MX record: cloudflare API error: Record already exists.', 'Cloudflare already has this record'],
    ['Failed to download logs: agent error: exit status 1: journalctl: no such unit', 'Could not download logs: journalctl: no such unit'],
    ['The panel answered with status 500', 'The panel hit an unexpected error.'],
  ])('%s', (message, start) => {
    const e = explain(message);
    expect(e.text.startsWith(start)).toBe(true);
    expect(e.detail).toBe(message);
  });

  it('a text of the API that needs no other words is shown alone', () => {
    expect(explain('Invalid credentials')).toEqual({ text: 'Invalid credentials' });
  });
});

describe('the verdict on a saved Cloudflare token', () => {
  it.each([
    [{ valid: true, message: 'Token is valid' }, true, 'Cloudflare accepts this token.'],
    [{ valid: false, message: 'cloudflare API error: Invalid API Token' }, false, 'Cloudflare refused this token.'],
    // Not Cloudflare's answer but the way there: the token is not blamed.
    [{ valid: false, message: 'Could not resolve host: api.cloudflare.com' }, false, 'Cloudflare could not be asked'],
  ])('%o', (answer, ok, start) => {
    const v = tokenVerdict(answer);
    expect(v.ok).toBe(ok);
    expect(v.text.startsWith(start)).toBe(true);
    expect(v.detail).toBe(ok ? undefined : answer.message);
  });
});

describe('error text', () => {
  it.each([
    [400, { error: 'Domain is required' }, '{"error":"Domain is required"}', 'Domain is required'],
    [404, null, '404 page not found\n', '404 page not found'],
    [502, null, '<html>Bad gateway</html>', 'The panel answered with status 502'],
    [500, null, '', 'The panel answered with status 500'],
  ])('status %i', (status, body, raw, expected) => {
    expect(errorText(status, body, raw)).toBe(expected);
  });
});

describe('the wider DNS checks', () => {
  const check = (over: Partial<DNSCheck>): DNSCheck => ({
    record: 'A', name: '', expected: '', actual: '', pass: false, detail: '', status: 'fail', ...over,
  });
  const records = ['A', 'MX', 'SPF', 'DMARC', 'DKIM'].map((record) => check({ record, pass: true, status: 'pass' }));

  it('counts only the domain’s records as failed and the host’s checks as warnings', () => {
    const ptr = check({ record: 'PTR', status: 'warn' });
    const sts = check({ record: 'MTA-STS', status: 'info' });
    expect(checklistSummary([...records, ptr, sts], true)).toEqual({
      records: 'Every record is in place.',
      warnings: '1 check needs attention: mail still flows, but receivers may refuse or junk it.',
    });
    const broken = [check({ record: 'A' }), ...records.slice(1), ptr, sts];
    expect(checklistSummary(broken, false).records).toBe('1 of 5 record checks failed. DNS changes can take a few minutes to be seen.');
  });

  it('an answer without a status is judged by its verdict', () => {
    const old = { record: 'DMARC', name: '_dmarc.example.com', expected: '', actual: '', pass: false, detail: 'x' } as DNSCheck;
    expect(checklistSummary([old], false).records).toBe('1 of 1 record checks failed. DNS changes can take a few minutes to be seen.');
  });

  it('tells what to do for each way a wider check can come out', () => {
    expect(fixFor(check({ record: 'PTR', name: '5.113.0.203.in-addr.arpa', expected: 'mail.example.com', status: 'warn' }))).toContain('reverse DNS (PTR) to mail.example.com');
    expect(fixFor(check({ record: 'DNSBL', name: '203.0.113.5', actual: 'listed on zen.spamhaus.org (127.0.0.4)', status: 'warn' }))).toContain('Look up 203.0.113.5');
    expect(fixFor(check({ record: 'DNSBL', detail: 'zen.spamhaus.org refused the query (127.255.255.254); …', status: 'warn' }))).toContain('resolver of its own');
    expect(fixFor(check({ record: 'DNSBL', detail: 'DNSBL_ZONES: invalid weight in "x*y"', status: 'warn' }))).toContain('Correct the DNSBL_ZONES setting');
    expect(fixFor(check({ record: 'DNSBL', status: 'info' }))).toContain('Set DNSBL_ZONES');
    const sts = { record: 'MTA-STS', name: '_mta-sts.example.com', expected: 'v=STSv1; id=...; and a policy at https://mta-sts.example.com/.well-known/mta-sts.txt naming mail.example.com' };
    expect(fixFor(check({ ...sts, status: 'info' }))).toMatch(/^Optional: .*https:\/\/mta-sts\.example\.com\/\.well-known\/mta-sts\.txt.*mx: mail\.example\.com/);
    expect(fixFor(check({ ...sts, status: 'warn' }))).toMatch(/^Keep one TXT record at _mta-sts\.example\.com/);
    expect(fixFor(check({ record: 'TLS-RPT', name: '_smtp._tls.example.com', status: 'info' }))).toContain('v=TLSRPTv1; rua=mailto:tls-reports@example.com');
  });
});
