import { useEffect, useState } from 'preact/hooks';
import { api, type AntivirusState } from '../api';
import { formatBytes } from '../format';
import { useJob } from '../job';
import { jobEnded } from '../poll';
import { Badge, Button, Card, Confirm, ErrorAlert, JobResult, Notice, Output, useAction } from '../ui';

// Virus scanning (ClamAV) on the administrator's host page: off by default because clamd keeps
// its signatures in memory; turning it on asks first, with the memory it needs beside the host's.
export function Antivirus() {
  const [state, setState] = useState<AntivirusState | null>(null);
  const [confirming, setConfirming] = useState(false);
  const load = useAction(async () => setState(await api.antivirus()));
  const job = useJob(api.monitorAntivirus, jobEnded);
  useEffect(() => void load.run(), []);

  const switchTo = useAction(async (enabled: boolean) => {
    await api.setAntivirus(enabled);
    setConfirming(false);
    await job.follow();
    await load.run();
  });

  const needed = state ? formatBytes(state.memory_needed_bytes) : '';
  const a = job.answer;
  return (
    <Card title="Virus scanning">
      <p>
        ClamAV scans every message and refuses infected ones during delivery. It needs more than {needed || '1 GB'} of memory
        for its virus signatures, so it is off until you turn it on.
      </p>
      {load.error && <ErrorAlert error={load.error} />}
      {!state && !load.error && <p class="muted">Loading…</p>}
      {state && (
        <>
          <p>
            {state.enabled ? (
              <Badge level={state.running ? 'ok' : 'warn'}>{state.running ? 'On and scanning' : 'On, not scanning yet'}</Badge>
            ) : (
              <Badge level="ok">Off</Badge>
            )}{' '}
            {state.detail}
          </p>
          <div class="actions">
            {state.enabled ? (
              <Button kind="secondary" busy={switchTo.busy || job.running} onClick={() => void switchTo.run(false)}>
                Turn virus scanning off
              </Button>
            ) : (
              <Button busy={job.running} onClick={() => setConfirming(true)}>
                Turn virus scanning on…
              </Button>
            )}
          </div>
        </>
      )}
      {switchTo.error && !confirming && <ErrorAlert error={switchTo.error} />}
      {(a || job.running) && <Output label="Virus scanning job output" text={a?.output ?? ''} running={job.running} />}
      <JobResult exitCode={a ? a.exit_code : null} success="Done." failure="The job failed" />
      {job.error && <ErrorAlert error={job.error} />}
      <Confirm
        open={confirming}
        title="Turn virus scanning on?"
        confirmLabel="Turn on"
        busy={switchTo.busy}
        error={switchTo.error}
        onConfirm={() => void switchTo.run(true)}
        onCancel={() => setConfirming(false)}
      >
        <Notice kind="warning">
          ClamAV needs more than {needed} of memory
          {state && state.memory_total_bytes > 0 ? `; this host has ${formatBytes(state.memory_total_bytes)} in all` : ''}. On a
          host with too little, the mail services may be slowed or stopped.
        </Notice>
        <p>The packages are installed now and the signatures downloaded; this can take several minutes.</p>
      </Confirm>
    </Card>
  );
}
