import { describe, expect, it } from 'vitest';
import { errorText } from '../src/api';
import { poll, PollAborted, jobEnded } from '../src/poll';
import { renderDocument, withDaysLeft } from '../src/render';
import { screenForStatus } from '../src/status';
import { httpsAddress } from '../src/wizard/SslStep';
import { mailboxNames } from '../src/domain/MailboxesTab';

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

describe('agent documents', () => {
  it('a list of records is one table with a column per key', () => {
    const r = renderDocument({ mailboxes: [{ address: 'a@example.com', size_bytes: 10 }, { address: 'b@example.com', quota: null }] });
    expect(r).toEqual({
      kind: 'tables',
      sections: [
        {
          title: 'Mailboxes',
          columns: ['Address', 'Size', 'Quota'],
          rows: [
            ['a@example.com', '10 B', ''],
            ['b@example.com', '', ''],
          ],
        },
      ],
    });
  });

  it('rows lead with the key that names them, and byte counts read in units', () => {
    const r = renderDocument({ ports: [{ listening: true, name: 'smtp', port: 25 }], disk_free_bytes: 21474836480 });
    expect(r).toEqual({
      kind: 'tables',
      sections: [
        { columns: ['Name', 'Value'], rows: [['Disk free', '20.0 GiB']] },
        { title: 'Ports', columns: ['Name', 'Port', 'Listening'], rows: [['smtp', '25', 'yes']] },
      ],
    });
  });

  it('a report of plain values and maps gets one section per map', () => {
    const r = renderDocument({ queue_size: 0, services: { postfix: 'active', dovecot: 'failed' }, ok: false });
    expect(r.kind).toBe('tables');
    if (r.kind !== 'tables') return;
    expect(r.sections[0].rows).toEqual([
      ['Queue size', '0'],
      ['Ok', 'no'],
    ]);
    expect(r.sections[1]).toEqual({ title: 'Services', columns: ['Name', 'Value'], rows: [['Postfix', 'active'], ['Dovecot', 'failed']] });
  });

  it.each([
    ['plain text', 'mailbox list unavailable\n', { kind: 'text', text: 'mailbox list unavailable\n' }],
    ['a bare number', 42, { kind: 'text', text: '42' }],
    ['a list of mixed values', [1, { a: 1 }], { kind: 'text', text: '[\n  1,\n  {\n    "a": 1\n  }\n]' }],
    ['an empty string', '', { kind: 'empty' }],
    ['an empty list', [], { kind: 'empty' }],
    ['null', null, { kind: 'empty' }],
  ])('%s is still shown, as text', (_name, value, expected) => {
    expect(renderDocument(value)).toEqual(expected);
  });

  it('nested values deeper than one level are shown as JSON in their cell', () => {
    const r = renderDocument([{ name: 'x', detail: { a: { b: 1 } } }]);
    expect(r.kind === 'tables' && r.sections[0].rows[0][1]).toBe('{"a":{"b":1}}');
  });

  it('certificates with an expiry date get their days left', () => {
    const now = Date.parse('2027-01-01T00:00:00Z');
    const r = withDaysLeft(renderDocument([{ name: 'mail.example.com', not_after: '2027-01-31T12:00:00Z' }, { name: 'x', not_after: 'soon' }]), now);
    expect(r.kind === 'tables' && r.sections[0].columns).toEqual(['Name', 'Not after', 'Days left']);
    expect(r.kind === 'tables' && r.sections[0].rows.map((row) => row[2])).toEqual(['30', '']);
    const own = renderDocument([{ name: 'a', not_after: '2027-01-31', days_left: 3 }]);
    expect(withDaysLeft(own, now)).toEqual(own);
  });
});

describe('mailbox names for suggestions', () => {
  it.each([
    ['a list under a key', { domain: 'example.com', users: [{ address: 'a@example.com', user: 'a' }, { address: 'b@example.com' }] }, ['a', 'b']],
    ['a bare list', [{ user: 'c' }, 'junk', null], ['c']],
    ['text', 'no mailboxes', []],
  ])('%s', (_n, doc, names) => {
    expect(mailboxNames(doc)).toEqual(names);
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
