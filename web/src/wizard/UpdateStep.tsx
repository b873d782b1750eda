import { useEffect } from 'preact/hooks';
import { api, type Status } from '../api';
import { useJob } from '../job';
import { jobEnded } from '../poll';
import { Alert, Button, Card, ErrorAlert, JobResult, Output, useAction } from '../ui';

// Brings the panel's own package up to date before anything else is installed.
export function UpdateStep(p: { onStatus: (s: Status) => void }) {
  const job = useJob(api.monitorPackageUpdate, jobEnded);
  const start = useAction(async () => {
    await api.startPackageUpdate();
    await job.follow();
  });

  // After a reload, a job that is still running is followed again.
  useEffect(() => {
    api
      .monitorPackageUpdate()
      .then((a) => {
        if (a.exit_code === -1 && a.output) void job.follow();
        else if (a.output) job.setAnswer(a);
      })
      .catch(() => undefined);
  }, []);

  const a = job.answer;
  const ended = a !== null && a.exit_code !== -1;
  const next = a?.status;
  return (
    <Card title="Update the panel">
      <p>
        The panel first brings its own package, <code>drovanel-email</code>, up to date with the distribution's
        package manager. This takes a minute or two.
      </p>
      {(a || job.running) && <Output label="Update output" text={a?.output ?? ''} running={job.running} />}
      <JobResult
        exitCode={ended ? a!.exit_code : null}
        success="The panel is up to date."
        failure="The update failed. Read the output above, fix the cause and try again"
      />
      {ended && a!.exit_code === 0 && next === 'needs_update' && (
        <Alert>The update finished, but the panel could not record it. The panel's log says why.</Alert>
      )}
      {job.error && <ErrorAlert error={job.error} />}
      {start.error && <ErrorAlert error={start.error} />}
      <div class="actions">
        {ended && a!.exit_code === 0 && next && next !== 'needs_update' ? (
          <Button onClick={() => p.onStatus(next)}>Continue</Button>
        ) : (
          <Button busy={start.busy || job.running} onClick={() => void start.run()}>
            {ended ? 'Try the update again' : 'Start the update'}
          </Button>
        )}
      </div>
    </Card>
  );
}
