import { useEffect } from 'preact/hooks';
import { api, type EmailServer } from '../api';
import { useJob } from '../job';
import { jobEnded } from '../poll';
import { Button, Card, ErrorAlert, JobResult, Output, useAction } from '../ui';

// Has the agent configure the mail stack for this domain, with its output as it runs.
export function SetupTab(p: { domain: EmailServer }) {
  const id = p.domain.id;
  const job = useJob(() => api.monitorDomainSetup(id), jobEnded);
  const start = useAction(async () => {
    await api.setupDomain(id);
    await job.follow();
  });
  useEffect(() => {
    api
      .monitorDomainSetup(id)
      .then((a) => {
        if (a.exit_code === -1 && a.output) void job.follow();
        else if (a.output) job.setAnswer(a);
      })
      .catch(() => undefined);
  }, [id]);

  const a = job.answer;
  return (
    <Card title="Set up the domain on the mail server">
      <p>
        The agent configures Postfix, Dovecot and DKIM signing for {p.domain.domain} with the mail host{' '}
        {p.domain.subdomain}.{p.domain.domain}. Running it again is safe.
      </p>
      <div class="actions">
        <Button busy={start.busy || job.running} onClick={() => void start.run()}>
          {a ? 'Run the setup again' : 'Run the setup'}
        </Button>
      </div>
      {start.error && <ErrorAlert error={start.error} />}
      {(a || job.running) && <Output label="Setup output" text={a?.output ?? ''} running={job.running} />}
      <JobResult
        exitCode={a && typeof a.exit_code === 'number' && !job.running ? a.exit_code : null}
        success="The domain is set up."
        failure="The setup failed"
      />
      {job.error && <ErrorAlert error={job.error} />}
    </Card>
  );
}
