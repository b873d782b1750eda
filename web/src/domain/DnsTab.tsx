import { useEffect, useState } from 'preact/hooks';
import { api, type DNSCheck, type DNSCheckStatus, type DNSRecord, type EmailServer } from '../api';
import { Button, Card, ErrorAlert, Field, Form, Notice, Table, useAction } from '../ui';

/** The check's outcome; an answer without a status is judged by its verdict alone. */
export function checkStatus(c: DNSCheck): DNSCheckStatus {
  return c.status ?? (c.pass ? 'pass' : 'fail');
}

/** What the operator can do about a check that did not pass. */
export function fixFor(c: DNSCheck): string {
  const status = checkStatus(c);
  switch (c.record) {
    case 'A':
      return `Point ${c.name} at ${c.expected || 'the host record’s public IP'} with an A record (“Add MX records” creates it), or correct the public IP on the Host page.`;
    case 'MX':
      return `Add an MX record for ${c.name} that names ${c.expected.replace(/ \(priority \d+\)$/, '')} (“Add MX records”).`;
    case 'SPF':
      return `Publish a TXT record for ${c.name} of the form ${c.expected} (“Add SPF record”).`;
    case 'DMARC':
      return `Publish a TXT record at ${c.name} beginning with v=DMARC1 (“Add DMARC record”).`;
    case 'DKIM':
      return `Publish this domain’s DKIM key as a TXT record at ${c.name} (“Add DKIM record”); run the domain setup first if the key does not exist yet.`;
    case 'PTR':
      if (c.detail.startsWith('The host record')) return 'Correct the public IP on the Host page.';
      return `Ask the provider of this server’s public IP to set the address’s reverse DNS (PTR) to ${c.expected}; it is usually a field in the provider’s control panel. Many receivers refuse or junk mail from an address whose reverse name does not match.`;
    case 'DNSBL':
      if (status === 'info') return 'Set DNSBL_ZONES (for example zen.spamhaus.org*2) to have the host’s address checked against DNS blocklists.';
      if (c.detail.startsWith('DNSBL_ZONES')) return 'Correct the DNSBL_ZONES setting: blocklist zones separated by commas, each optionally followed by =filter and *weight, for example zen.spamhaus.org*2.';
      if (c.detail.startsWith('The host record')) return 'Correct the public IP on the Host page.';
      if (c.actual.startsWith('listed on ') && !c.actual.startsWith('listed on none'))
        return `Look up ${c.name} on the web page of each blocklist named under Found, remove what caused the listing (an open relay, a hacked mailbox, a previous owner of the address) and ask for removal. Until then many receivers refuse or junk this host’s mail.`;
      return 'The blocklists could not give an answer. Blocklists refuse queries that come through large public resolvers: give the host a resolver of its own (for example unbound), then verify again.';
    case 'MTA-STS': {
      const m = /policy at (\S+) naming (\S+)$/.exec(c.expected);
      const where = m ? ` and serve the policy at ${m[1]} over HTTPS with a valid certificate, listing “version: STSv1”, a mode, “mx: ${m[2]}” and a max_age` : '';
      if (status === 'info') return `Optional: to make senders insist on TLS, publish a TXT record at ${c.name} of the form v=STSv1; id=<letters and digits>${where}.`;
      return `Keep one TXT record at ${c.name} of the form v=STSv1; id=<letters and digits>${where}. Change the id whenever the policy changes.`;
    }
    case 'TLS-RPT': {
      const domain = c.name.replace(/^_smtp\._tls\./, '');
      if (status === 'info') return `Optional: to receive senders’ reports of TLS failures, publish a TXT record at ${c.name} such as v=TLSRPTv1; rua=mailto:tls-reports@${domain}.`;
      return `Keep one TXT record at ${c.name} of the form v=TLSRPTv1; rua=mailto:tls-reports@${domain} (several mailto: or https: addresses are separated by commas).`;
    }
    default:
      return c.detail;
  }
}

const verdictMark: Record<DNSCheckStatus, string> = { pass: '✓', fail: '✗', warn: '⚠', info: 'ℹ' };
const verdictWords: Record<DNSCheckStatus, string> = { pass: 'passed', fail: 'failed', warn: 'warning', info: 'note' };
const verdictColour: Record<DNSCheckStatus, string | undefined> = {
  pass: undefined,
  fail: undefined,
  warn: 'var(--warn)',
  info: 'var(--accent)',
};

/** The summary above the checks: the domain's records first, then the host's warnings. */
export function checklistSummary(results: DNSCheck[], allPass: boolean): { records: string; warnings: string } {
  const required = results.filter((r) => !isHostCheck(r));
  const failed = results.filter((r) => checkStatus(r) === 'fail').length;
  const warned = results.filter((r) => checkStatus(r) === 'warn').length;
  return {
    records: allPass
      ? 'Every record is in place.'
      : `${failed} of ${required.length} record checks failed. DNS changes can take a few minutes to be seen.`,
    warnings: warned === 0 ? '' : `${warned} ${warned === 1 ? 'check needs' : 'checks need'} attention: mail still flows, but receivers may refuse or junk it.`,
  };
}

function isHostCheck(c: DNSCheck): boolean {
  return ['PTR', 'DNSBL', 'MTA-STS', 'TLS-RPT'].includes(c.record);
}

function Checklist(p: { results: DNSCheck[]; allPass: boolean }) {
  const summary = checklistSummary(p.results, p.allPass);
  return (
    <>
      {p.allPass ? <Notice>{summary.records}</Notice> : <Notice kind="warning">{summary.records}</Notice>}
      {summary.warnings && <Notice kind="warning">{summary.warnings}</Notice>}
      <ul class="checks" aria-label="DNS checks">
        {p.results.map((c) => {
          const status = checkStatus(c);
          const colour = verdictColour[status];
          return (
            <li class={status === 'pass' ? 'pass' : status === 'fail' ? 'fail' : status} style={colour ? { borderLeftColor: colour } : undefined}>
              <span class="verdict" style={colour ? { color: colour } : undefined}>
                {verdictMark[status]} {c.record}
              </span>{' '}
              <span class="sr-only">{verdictWords[status]}</span>
              <dl>
                <dt>Name</dt>
                <dd>{c.name}</dd>
                {c.expected && (
                  <>
                    <dt>Expected</dt>
                    <dd>{c.expected}</dd>
                  </>
                )}
                <dt>Found</dt>
                <dd>{c.actual || '—'}</dd>
                {status !== 'pass' && c.detail && (
                  <>
                    <dt>{status === 'info' ? 'Note' : 'Problem'}</dt>
                    <dd>{c.detail}</dd>
                  </>
                )}
                {status !== 'pass' && (
                  <>
                    <dt>{status === 'info' ? 'To add' : 'To fix'}</dt>
                    <dd>{fixFor(c)}</dd>
                  </>
                )}
              </dl>
            </li>
          );
        })}
      </ul>
    </>
  );
}

/** What the test of a saved token means for the operator. */
export interface TokenVerdict {
  ok: boolean;
  text: string;
  detail?: string;
}

export function tokenVerdict(r: { valid: boolean; message: string }): TokenVerdict {
  if (r.valid) return { ok: true, text: 'Cloudflare accepts this token.' };
  // Cloudflare's own refusal comes back as its API error; anything else is the way there.
  if (r.message.startsWith('cloudflare API error')) {
    return {
      ok: false,
      text: 'Cloudflare refused this token. Check that it was copied whole and has not expired or been revoked, then save it again.',
      detail: r.message,
    };
  }
  return {
    ok: false,
    text: 'Cloudflare could not be asked about this token. Check that the host can reach api.cloudflare.com and test it again.',
    detail: r.message,
  };
}

export function DnsTab(p: { domain: EmailServer }) {
  const id = p.domain.id;
  const [hasToken, setHasToken] = useState<boolean | null>(null);
  const [hasServer, setHasServer] = useState(true);
  const [token, setToken] = useState('');
  const [tokenError, setTokenError] = useState('');
  const [saved, setSaved] = useState(false);
  const [verdict, setVerdict] = useState<TokenVerdict | null>(null);
  const [records, setRecords] = useState<DNSRecord[] | null>(null);
  const [added, setAdded] = useState('');
  const [verify, setVerify] = useState<{ results: DNSCheck[]; all_pass: boolean } | null>(null);

  const loadRecords = useAction(async () => {
    setRecords(null);
    setRecords((await api.dnsRecords(id)) ?? []);
  });
  const page = useAction(async () => {
    const r = await api.dnsPage(id);
    setHasToken(r.has_token);
    setHasServer(r.server !== null);
    if (r.has_token) await loadRecords.run();
  });
  useEffect(() => void page.run(), [id]);

  // After every save or test the records are read again with the token as it now stands; a
  // token Cloudflare refused reads none, so the zone is not blamed for it.
  const judge = async () => {
    const v = tokenVerdict(await api.testDNSToken(id));
    setVerdict(v);
    if (v.ok) await loadRecords.run();
    else {
      setRecords(null);
      loadRecords.setError('');
    }
  };
  const save = useAction(async () => {
    setSaved(false);
    setVerdict(null);
    setTokenError(token.trim() ? '' : 'API token is required');
    if (!token.trim()) return;
    await api.saveDNSToken(id, token.trim());
    setToken('');
    setHasToken(true);
    setSaved(true);
    await judge();
  });
  const test = useAction(async () => {
    setSaved(false);
    setVerdict(null);
    await judge();
  });
  const add = useAction(async (kind: 'MX' | 'SPF' | 'DMARC' | 'DKIM') => {
    setAdded('');
    const fn = { MX: api.addMX, SPF: api.addSPF, DMARC: api.addDMARC, DKIM: api.addDKIM }[kind];
    const r = await fn(id);
    setAdded(`${kind} record created: ${r.type} ${r.name} → ${r.content}`);
    await loadRecords.run();
  });
  const check = useAction(async () => setVerify(await api.verifyDNS(id)));
  const refused = verdict !== null && !verdict.ok;

  return (
    <>
      <Card title="Cloudflare API token">
        {page.error && <ErrorAlert error={page.error} />}
        <p>
          The panel creates the domain's records in Cloudflare with an API token that may edit the zone's DNS.
          {hasToken ? ' A token is saved; saving a new one replaces it.' : hasToken === false ? ' No token is saved yet.' : ''}
        </p>
        <Form onSubmit={() => void save.run()} error={save.error || test.error} label="Cloudflare API token">
          <Field label="API token" type="password" value={token} onInput={setToken} error={tokenError} autoComplete="off" required />
          <div class="actions">
            <Button type="submit" busy={save.busy}>
              Save the token
            </Button>
            <Button kind="secondary" busy={test.busy} disabled={!hasToken} onClick={() => void test.run()}>
              Test the token
            </Button>
          </div>
        </Form>
        {saved && <Notice>The token was saved.</Notice>}
        {verdict &&
          (verdict.ok ? (
            <Notice>{verdict.text}</Notice>
          ) : (
            <div class="alert warning" role="status">
              <span>{verdict.text}</span>
              {verdict.detail && (
                <details class="detail">
                  <summary>Technical detail</summary>
                  <code>{verdict.detail}</code>
                </details>
              )}
            </div>
          ))}
      </Card>
      <Card title="Records in the zone">
        {!hasToken && <p class="muted">Save a token to see and create the zone's records.</p>}
        {hasToken && refused && <p class="muted">The zone's records show once Cloudflare accepts the saved token.</p>}
        {!hasServer && <Notice kind="warning">The host record is missing: save it on the Host page before adding MX or SPF records.</Notice>}
        {loadRecords.error && <ErrorAlert error={loadRecords.error} />}
        {hasToken && loadRecords.busy && records === null && <p class="muted">Loading the records…</p>}
        {hasToken && records && records.length === 0 && <p class="muted">The zone has no records.</p>}
        {hasToken && records && records.length > 0 && (
          <Table
            caption="DNS records"
            columns={['Type', 'Name', 'Content', 'Priority', 'TTL']}
            rows={records.map((r) => [r.type, r.name, <span class="long">{r.content}</span>, r.priority === undefined ? '' : String(r.priority), r.ttl === 1 ? 'auto' : String(r.ttl ?? '')])}
          />
        )}
        <div class="actions">
          {(['MX', 'SPF', 'DMARC', 'DKIM'] as const).map((k) => (
            <Button kind="secondary" busy={add.busy} disabled={!hasToken} onClick={() => void add.run(k)}>
              Add {k} record{k === 'MX' ? 's' : ''}
            </Button>
          ))}
        </div>
        {add.error && <ErrorAlert error={add.error} />}
        {added && <Notice>{added}</Notice>}
      </Card>
      <Card title="Verification">
        <p>Looks the records up from this server, as the rest of the world sees them.</p>
        <div class="actions">
          <Button busy={check.busy} onClick={() => void check.run()}>
            Verify DNS
          </Button>
        </div>
        {check.error && <ErrorAlert error={check.error} />}
        {verify && <Checklist results={verify.results} allPass={verify.all_pass} />}
      </Card>
    </>
  );
}
