import { useEffect, useState } from 'preact/hooks';
import { api } from '../api';
import { useJob } from '../job';
import { linkClick } from '../router';
import { jobEnded } from '../poll';
import { Button, Card, ErrorAlert, JobResult, Notice, Output, Table, useAction } from '../ui';

// The state of the mail services, the panel's package update and a fresh copy of the agent.
export function System() {
  const [services, setServices] = useState<Record<string, string> | null>(null);
  const [agentMessage, setAgentMessage] = useState('');
  const load = useAction(async () => setServices((await api.systemStatus()).services));
  const job = useJob(api.monitorSystemUpdate, jobEnded);
  const update = useAction(async () => {
    await api.startSystemUpdate();
    await job.follow();
  });
  const agent = useAction(async () => {
    setAgentMessage('');
    setAgentMessage((await api.redownloadAgent()).message);
  });

  useEffect(() => {
    void load.run();
    api
      .monitorSystemUpdate()
      .then((a) => {
        if (a.exit_code === -1 && a.output) void job.follow();
      })
      .catch(() => undefined);
  }, []);

  const a = job.answer;
  return (
    <>
      <h1>System</h1>
      <Card title="Mail services">
        <p>
          What systemd says of each unit. The <a href="/" onClick={(e) => linkClick(e, '/')}>dashboard</a> shows
          every service of the mail stack with its real state, and restarts it.
        </p>
        {load.error && <ErrorAlert error={load.error} />}
        {services && (
          <Table
            caption="Service states"
            columns={['Service', 'State']}
            rows={Object.entries(services).map(([name, state]) => [
              name,
              <span class={`badge ${state === 'active' ? 'ok' : 'bad'}`}>{state}</span>,
            ])}
          />
        )}
        <div class="actions">
          <Button kind="secondary" busy={load.busy} onClick={() => void load.run()}>
            Refresh
          </Button>
        </div>
      </Card>
      <Card title="Package update">
        <p>
          Installs the newest <code>drovanel-email</code> package. The panel also does this on its own schedule.
        </p>
        <div class="actions">
          <Button busy={update.busy || job.running} onClick={() => void update.run()}>
            Update now
          </Button>
        </div>
        {update.error && <ErrorAlert error={update.error} />}
        {(a || job.running) && <Output label="Update output" text={a?.output ?? ''} running={job.running} />}
        <JobResult exitCode={a ? a.exit_code : null} success="The update finished." failure="The update failed" />
        {job.error && <ErrorAlert error={job.error} />}
      </Card>
      <Card title="Agent">
        <p>Downloads the agent program again and checks its signature before it replaces the installed one.</p>
        <div class="actions">
          <Button kind="secondary" busy={agent.busy} onClick={() => void agent.run()}>
            Download the agent again
          </Button>
        </div>
        {agent.error && <ErrorAlert error={agent.error} />}
        {agentMessage && <Notice>{agentMessage}</Notice>}
      </Card>
    </>
  );
}
