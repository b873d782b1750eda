import { useEffect, useState } from 'preact/hooks';
import { api, type Status } from '../api';
import { useJob } from '../job';
import { Alert, Button, Card, check, ErrorAlert, Field, Form, Notice, Output, useAction, valid } from '../ui';

// The agent installs and configures the mail stack (Postfix, Dovecot, MariaDB) in the background.
export function ServerStep(p: { status: Status; onStatus: (s: Status) => void }) {
  const [name, setName] = useState('');
  const [ip, setIP] = useState('');
  const [detected, setDetected] = useState('');
  const [detectError, setDetectError] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const job = useJob(api.monitorSetup, (a) => a.status !== 'setup_running');

  useEffect(() => {
    api
      .detectIP()
      .then((r) => {
        setDetected(r.ip);
        setIP((cur) => cur || r.ip);
      })
      .catch((e) => setDetectError(e.message));
    // After a reload during the run, the run is followed again.
    if (p.status === 'setup_running') void job.follow();
  }, []);

  const submit = useAction(async () => {
    const e = { name: check.hostname(name, 'Server name'), ip: check.ip(ip) };
    setErrors(e);
    if (!valid(e)) return;
    await api.runSetup(name.trim(), ip.trim());
    await job.follow();
  });

  const a = job.answer;
  const finished = a && a.status !== 'setup_running' && !job.running;
  const succeeded = finished && a.status === 'needs_db_setup';
  const failed = finished && a.status === 'needs_setup';
  return (
    <Card title="Install the mail server">
      <p>
        The agent installs and configures Postfix, Dovecot and MariaDB on this host. Give the host name under which the
        mail server answers and its public address.
      </p>
      <Form onSubmit={() => void submit.run()} error={submit.error} label="Mail server">
        <Field
          label="Server name"
          value={name}
          onInput={setName}
          error={errors.name}
          placeholder="mail.example.com"
          hint="The host name of this machine, as the rest of the world knows it."
          autoComplete="off"
          required
        />
        <Field
          label="Public IP address"
          value={ip}
          onInput={setIP}
          error={errors.ip}
          inputMode="decimal"
          hint={detected ? `Detected: ${detected}` : detectError ? `The address could not be detected: ${detectError}` : undefined}
          autoComplete="off"
          required
        />
        {detected && detected !== ip && (
          <Button kind="secondary" onClick={() => setIP(detected)}>
            Use the detected address
          </Button>
        )}
        <div class="actions">
          <Button type="submit" busy={submit.busy || job.running} disabled={!!succeeded}>
            {failed ? 'Start the installation again' : 'Start the installation'}
          </Button>
        </div>
      </Form>
      {(a || job.running) && <Output label="Installation output" text={a?.output ?? ''} running={job.running} />}
      {succeeded && <Notice>The mail server is installed.</Notice>}
      {failed && <Alert>The installation failed. Read the output above, fix the cause and start it again.</Alert>}
      {job.error && <ErrorAlert error={job.error} />}
      {succeeded && (
        <div class="actions">
          <Button onClick={() => p.onStatus('needs_db_setup')}>Continue</Button>
        </div>
      )}
    </Card>
  );
}
