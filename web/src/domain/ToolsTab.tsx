import { useState } from 'preact/hooks';
import { api, type EmailServer } from '../api';
import { Button, Card, check, DocumentView, Field, Form, Notice, Output, useAction, valid } from '../ui';

// Health check of the mail host, the mail log download and a test e-mail.
export function ToolsTab(p: { domain: EmailServer }) {
  const id = p.domain.id;
  const [result, setResult] = useState<unknown>(undefined);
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
        {health.error && <p class="alert error" role="alert">{health.error}</p>}
        {result !== undefined && <DocumentView value={result} empty="The health check reported nothing." label="Health check" />}
      </Card>
      <Card title="Mail logs">
        <p>The mail server's recent log, as a text file.</p>
        <div class="actions">
          <Button kind="secondary" busy={logs.busy} onClick={() => void logs.run()}>
            Download the logs
          </Button>
        </div>
        {logs.error && <p class="alert error" role="alert">{logs.error}</p>}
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
