import { useState } from 'preact/hooks';
import { api, type EmailServer, type HealthReport } from '../api';
import { expiryLevel, formatBytes } from '../format';
import { Badge, Button, Card, check, ErrorAlert, Field, Form, Notice, Output, Table, useAction, valid, When } from '../ui';

const yesNo = (good: boolean, yes: string, no: string) => <Badge level={good ? 'ok' : 'bad'}>{good ? yes : no}</Badge>;

/** The health report: a verdict first, then each part with its failures marked. */
export function HealthView(p: { report: HealthReport | string }) {
  if (typeof p.report === 'string') return <Output label="Health check" text={p.report} />;
  const r = p.report;
  const problems = [
    ...r.services.filter((s) => s.state !== 'running').map((s) => `${s.name} is ${s.state}`),
    ...r.ports.filter((x) => !x.listening).map((x) => `nothing listens on port ${x.port} (${x.name})`),
    ...r.certificates.filter((c) => c.days_left < 0).map((c) => `the certificate ${c.name} has expired`),
    ...r.dkim.filter((d) => !d.key_present).map((d) => `${d.domain} has no DKIM key`),
  ];
  const disk =
    r.disk_free_bytes === undefined
      ? 'not measured'
      : `${formatBytes(r.disk_free_bytes)} free` +
        (r.disk_total_bytes ? ` of ${formatBytes(r.disk_total_bytes)}` : '') +
        (r.disk_free_percent === undefined ? '' : ` (${r.disk_free_percent}%)`) +
        (r.disk_path ? ` on ${r.disk_path}` : '');
  return (
    <div class="doc">
      {r.ok ? (
        <Notice>Everything the mail server needs is running.</Notice>
      ) : (
        <div class="alert error" role="alert">
          <span>Problems found:</span>
          <ul>
            {problems.length ? problems.map((x) => <li>{x}</li>) : <li>the agent reported a problem it did not name</li>}
          </ul>
        </div>
      )}
      <Table
        caption="Summary"
        columns={['Item', 'Value']}
        rows={[
          ['Checked', <When iso={r.checked_at} />],
          ['Queue size', `${r.queue_size} message${r.queue_size === 1 ? '' : 's'}`],
          ['Mail store', disk],
        ]}
      />
      <Table caption="Services" columns={['Service', 'State']} rows={r.services.map((s) => [s.name, yesNo(s.state === 'running', s.state, s.state)])} />
      <Table
        caption="Ports"
        columns={['Port', 'Service', 'Listening']}
        rows={r.ports.map((x) => [String(x.port), x.name, yesNo(x.listening, 'yes', 'no')])}
      />
      {r.certificates.length > 0 && (
        <Table
          caption="Certificates"
          columns={['Name', 'Expires', 'Days left', 'Kind']}
          rows={r.certificates.map((c) => [
            c.name,
            c.not_after ? <When iso={c.not_after} /> : '',
            <Badge level={expiryLevel(c.days_left)}>{String(c.days_left)}</Badge>,
            c.self_signed ? 'Self-signed' : 'Issued by a CA',
          ])}
        />
      )}
      {r.dkim.length > 0 && (
        <Table
          caption="DKIM keys"
          columns={['Domain', 'Selector', 'Key']}
          rows={r.dkim.map((d) => [d.domain, d.selector, yesNo(d.key_present, 'present', 'missing')])}
        />
      )}
    </div>
  );
}

// Health check of the mail host, the mail log download and a test e-mail.
export function ToolsTab(p: { domain: EmailServer }) {
  const id = p.domain.id;
  const [result, setResult] = useState<HealthReport | string | undefined>(undefined);
  const health = useAction(async () => setResult((await api.healthcheck(id)).result));

  // Fetched first, so that a failure shows its error here instead of downloading it as the file.
  const logs = useAction(async () => {
    const url = URL.createObjectURL(await api.downloadLogs(id));
    const a = document.createElement('a');
    a.href = url;
    a.download = `mail-logs-${p.domain.domain}.txt`;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  });

  const [to, setTo] = useState('');
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  const [toError, setToError] = useState('');
  const [sent, setSent] = useState<{ message: string; output: string } | null>(null);
  const send = useAction(async () => {
    setSent(null);
    const e = { to: check.email(to) };
    setToError(e.to);
    if (!valid(e)) return;
    setSent(await api.sendTestEmail(id, to.trim(), subject, body));
  });

  return (
    <>
      <Card title="Health check">
        <p>Checks the mail services, their ports, the queue, disk space and certificates of this host.</p>
        <div class="actions">
          <Button busy={health.busy} onClick={() => void health.run()}>
            Run the health check
          </Button>
        </div>
        {health.error && <ErrorAlert error={health.error} />}
        {result !== undefined && <HealthView report={result} />}
      </Card>
      <Card title="Mail logs">
        <p>The mail server's recent log, as a text file.</p>
        <div class="actions">
          <Button kind="secondary" busy={logs.busy} onClick={() => void logs.run()}>
            Download the logs
          </Button>
        </div>
        {logs.error && <ErrorAlert error={logs.error} />}
      </Card>
      <Card title="Send a test e-mail">
        <Form onSubmit={() => void send.run()} error={send.error} label="Send a test e-mail">
          <Field label="Recipient" type="email" value={to} onInput={setTo} error={toError} autoComplete="email" required />
          <Field label="Subject" value={subject} onInput={setSubject} placeholder="Test Email" />
          <Field label="Text" value={body} onInput={setBody} placeholder="This is a test email from your drovanel email server." />
          <div class="actions">
            <Button type="submit" busy={send.busy}>
              Send
            </Button>
          </div>
        </Form>
        {sent && (
          <>
            <Notice>{sent.message}, from postmaster@{p.domain.domain}.</Notice>
            {sent.output && <Output label="Agent output" text={sent.output} />}
          </>
        )}
      </Card>
    </>
  );
}
