import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { useJob } from '../job';
import { jobEnded, sleep } from '../poll';
import { Button, Card, check, ErrorAlert, Field, Form, JobResult, Notice, Output, useAction, valid } from '../ui';

/** The panel's address once it serves TLS with the new certificate: same port, the certificate's name. */
export function httpsAddress(domain: string, port: string): string {
  return `https://${domain}${port ? `:${port}` : ''}/`;
}

// After the certificate, the panel restarts itself and its port speaks TLS. The page cannot ask
// the new address (the Content-Security-Policy keeps requests on this origin), so it waits until
// this plain-HTTP origin has stopped answering for a few seconds in a row (the old process has
// gone and the new one has had time to start), then goes there. A new process already speaking
// TLS answers plain HTTP with a redirect to https: that is read without following it (following
// it would be a blocked cross-origin request) and means the page can go at once.
const quietBeforeMoving = 8000;

async function waitForRestart(target: string): Promise<'moved' | 'still-plain'> {
  const deadline = Date.now() + 90_000;
  let silentSince = 0;
  while (Date.now() < deadline) {
    let answered = false;
    try {
      const r = await fetch('/api/setup/status', { cache: 'no-store', redirect: 'manual' });
      if (r.type === 'opaqueredirect') {
        location.assign(target);
        return 'moved';
      }
      answered = r.ok;
    } catch {
      answered = false;
    }
    if (answered) silentSince = 0;
    else if (!silentSince) silentSince = Date.now();
    else if (Date.now() - silentSince >= quietBeforeMoving) {
      location.assign(target);
      return 'moved';
    }
    await sleep(500);
  }
  return 'still-plain';
}

const requestedKey = 'drovanel.ssl-domain';

export function SslStep() {
  const [domain, setDomain] = useState(location.hostname && !/^[\d.]+$|:/.test(location.hostname) ? location.hostname : '');
  const [email, setEmail] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [restarting, setRestarting] = useState('');
  const [stillPlain, setStillPlain] = useState(false);
  const job = useJob(api.monitorSSL, jobEnded);

  const finish = async (target: string) => {
    setRestarting(target);
    if ((await waitForRestart(target)) === 'still-plain') setStillPlain(true);
  };

  const submit = useAction(async () => {
    const e = { domain: check.hostname(domain, 'Domain'), email: check.email(email) };
    setErrors(e);
    if (!valid(e)) return;
    await api.generateSSL(domain.trim(), email.trim());
    sessionStorage.setItem(requestedKey, domain.trim());
    const a = await job.follow();
    if (a && a.exit_code === 0) await finish(httpsAddress(domain.trim(), location.port));
  });

  // After a reload, a request that is still running is followed again.
  useEffect(() => {
    api
      .monitorSSL()
      .then(async (a) => {
        if (a.exit_code !== -1 || !a.output) return;
        const done = await job.follow();
        const requested = sessionStorage.getItem(requestedKey);
        if (done && done.exit_code === 0 && requested) await finish(httpsAddress(requested, location.port));
      })
      .catch(() => undefined);
  }, []);

  const a = job.answer;
  const busy = submit.busy || job.running || restarting !== '';
  return (
    <Card title="Certificate for the panel">
      <p>
        The panel gets a TLS certificate from Let's Encrypt, so that passwords never travel in the clear. The domain
        must point at this server, and port 80 must be reachable from the internet while the certificate is issued.
      </p>
      <Form onSubmit={() => void submit.run()} error={submit.error} label="Panel certificate">
        <Field
          label="Domain of the panel"
          value={domain}
          onInput={setDomain}
          error={errors.domain}
          placeholder="panel.example.com"
          autoComplete="off"
          required
        />
        <Field
          label="E-mail address for expiry notices"
          type="email"
          value={email}
          onInput={setEmail}
          error={errors.email}
          autoComplete="email"
          required
        />
        <div class="actions">
          <Button type="submit" busy={busy}>
            {a && a.exit_code > 0 ? 'Request the certificate again' : 'Request the certificate'}
          </Button>
        </div>
      </Form>
      {(a || job.running) && <Output label="Certificate request output" text={a?.output ?? ''} running={job.running} />}
      <JobResult
        exitCode={a && a.exit_code !== -1 ? a.exit_code : null}
        success="The certificate was issued."
        failure="The certificate request failed. Read the output above, fix the cause and try again"
      />
      {job.error && <ErrorAlert error={job.error} />}
      {restarting && !stillPlain && (
        <Notice kind="info">
          The panel is restarting to use its certificate. This page moves to <a href={restarting}>{restarting}</a> as
          soon as it is back.
        </Notice>
      )}
      {stillPlain && (
        <Notice kind="warning">
          This address still answers without TLS. Open <a href={restarting}>{restarting}</a> to continue.
        </Notice>
      )}
      <details class="insecure">
        <summary>Run without a certificate instead</summary>
        <p>
          On a test machine, or behind a proxy that handles TLS, the package update and this step can be skipped: set{' '}
          <code>ALLOW_INSECURE=true</code> in <code>/etc/drovanel-email/config</code> and restart the panel with{' '}
          <code>systemctl restart drovanel-email</code>. Everything then travels unencrypted between the browser and the
          panel, passwords included, so do this only where nobody else can listen.
        </p>
      </details>
    </Card>
  );
}
