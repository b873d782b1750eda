import { useEffect, useState } from 'preact/hooks';
import { api, type BackupHealth, type BackupRun, type BackupSettings, type BackupSnapshot, type RestoreScope } from '../api';
import { formatBytes } from '../format';
import { useJob } from '../job';
import { jobEnded } from '../poll';
import { Badge, Button, Card, Confirm, ErrorAlert, Field, Form, JobResult, Notice, Output, Table, When, useAction, useId } from '../ui';

const healthText: Record<BackupHealth['state'], string> = {
  ok: 'Backed up',
  amber: 'Last backup more than 2 days old',
  red: 'Backups are failing or too old',
  unconfigured: 'No backup repository set',
};
const healthLevel = (s: BackupHealth['state']): 'ok' | 'warn' | 'bad' => (s === 'ok' ? 'ok' : s === 'amber' ? 'warn' : 'bad');

// The administrator's backups: where they go, when and how many are kept; a backup now with its
// live output; the repository's snapshots and restores from them.
export function Backup() {
  const [settings, setSettings] = useState<BackupSettings | null | undefined>(undefined);
  const [health, setHealth] = useState<BackupHealth | null>(null);
  const [runs, setRuns] = useState<BackupRun[]>([]);
  const [snapshots, setSnapshots] = useState<BackupSnapshot[] | null>(null);
  const job = useJob(api.monitorBackup, jobEnded);

  const load = useAction(async () => {
    const r = await api.backup();
    setSettings(r.backup);
    setHealth(r.health);
    setRuns(r.runs);
  });
  const listSnapshots = useAction(async () => setSnapshots((await api.backupSnapshots()).snapshots));
  const follow = async () => {
    await job.follow();
    await load.run();
  };
  const runNow = useAction(async () => {
    await api.runBackup();
    await follow();
  });

  useEffect(() => {
    void load.run();
    api
      .monitorBackup()
      .then((a) => {
        if (a.exit_code === -1 && a.run && !a.run.finished_at) void follow();
      })
      .catch(() => undefined);
  }, []);

  const a = job.answer;
  return (
    <>
      <h1>Backup</h1>
      {load.error && <ErrorAlert error={load.error} />}
      {health && (
        <Card title="State">
          <p>
            <Badge level={healthLevel(health.state)}>{healthText[health.state]}</Badge>{' '}
            {health.last_success ? (
              <>
                Last successful backup: <When iso={health.last_success} />
              </>
            ) : (
              health.configured && 'No backup has succeeded yet.'
            )}
          </p>
          {health.last_error && <ErrorAlert error={`Last backup failed: ${health.last_error}`} />}
        </Card>
      )}
      {settings !== undefined && <Settings settings={settings} onSaved={(s) => setSettings(s)} />}
      {settings && (
        <Card title="Back up now">
          <p class="muted">
            Saves every mailbox, the DKIM keys, the certificates, the mail and panel configuration and a dump of the panel&apos;s
            database, then applies the retention.
          </p>
          <div class="actions">
            <Button busy={runNow.busy || job.running} onClick={() => void runNow.run()}>
              Back up now
            </Button>
          </div>
          {runNow.error && <ErrorAlert error={runNow.error} />}
          {(a || job.running) && <Output label="Backup job output" text={a?.output ?? ''} running={job.running} />}
          <JobResult exitCode={a ? a.exit_code : null} success="The job finished." failure="The job failed" />
          {job.error && <ErrorAlert error={job.error} />}
        </Card>
      )}
      {runs.length > 0 && (
        <Card title="Recent jobs">
          <Table
            caption="Recent backup jobs"
            columns={['Job', 'Started', 'Result']}
            rows={runs.map((r) => [
              r.kind,
              <When iso={r.started_at} />,
              r.ok === null ? (
                <Badge level="warn">running</Badge>
              ) : r.ok ? (
                <Badge level="ok">done</Badge>
              ) : (
                <span>
                  <Badge level="bad">failed</Badge> {r.error}
                </span>
              ),
            ])}
          />
        </Card>
      )}
      {settings && (
        <Card title="Snapshots and restore">
          <div class="actions">
            <Button kind="secondary" busy={listSnapshots.busy} onClick={() => void listSnapshots.run()}>
              {snapshots ? 'Refresh snapshots' : 'Show snapshots'}
            </Button>
          </div>
          {listSnapshots.error && <ErrorAlert error={listSnapshots.error} />}
          {snapshots && snapshots.length === 0 && <p class="muted">The repository holds no snapshot yet.</p>}
          {snapshots && snapshots.length > 0 && (
            <>
              <Table
                caption="Snapshots, newest first"
                columns={['Snapshot', 'Taken', 'Added']}
                rows={snapshots.map((s) => [
                  <code>{s.short_id}</code>,
                  <When iso={s.time} />,
                  s.added_bytes === null ? '—' : formatBytes(s.added_bytes),
                ])}
              />
              <Restore snapshots={snapshots} busy={job.running} onStarted={() => void follow()} />
            </>
          )}
        </Card>
      )}
    </>
  );
}

function Settings(p: { settings: BackupSettings | null; onSaved: (s: BackupSettings) => void }) {
  const s = p.settings;
  const [repository, setRepository] = useState(s?.repository ?? '');
  const [password, setPassword] = useState('');
  const [keyId, setKeyId] = useState(s?.s3_key_id ?? '');
  const [secret, setSecret] = useState('');
  const [time, setTime] = useState(s?.schedule_time ?? '03:00');
  const [daily, setDaily] = useState(String(s?.keep_daily ?? 7));
  const [weekly, setWeekly] = useState(String(s?.keep_weekly ?? 4));
  const [monthly, setMonthly] = useState(String(s?.keep_monthly ?? 6));
  const [errors, setErrors] = useState<Record<string, string>>({});
  // The password just saved, shown once so that it can be written down: a restore on a new
  // machine needs it, and the panel never shows it again.
  const [shownOnce, setShownOnce] = useState('');
  const [message, setMessage] = useState('');

  const save = useAction(async () => {
    const samePlace = s !== null && s.repository === repository.trim();
    const e: Record<string, string> = {};
    if (!/^(\/\S+|sftp:\S+:\/?\S*|s3:https?:\/\/\S+\/\S+)$/.test(repository.trim()))
      e.repository = 'A directory (/srv/backup), sftp:user@host:/path or s3:https://host/bucket';
    if (!password && !samePlace) e.password = 'The repository password is required';
    if (!/^([01]\d|2[0-3]):[0-5]\d$/.test(time)) e.time = 'A time as HH:MM, for example 03:00';
    for (const [k, v] of [['daily', daily], ['weekly', weekly], ['monthly', monthly]] as const)
      if (!/^\d{1,4}$/.test(v) || Number(v) > 1000) e[k] = 'A number from 0 to 1000';
    setErrors(e);
    if (Object.keys(e).length) return;
    setMessage('');
    const r = await api.saveBackup({
      repository: repository.trim(),
      password,
      s3_key_id: keyId.trim(),
      s3_secret: secret,
      schedule_time: time,
      keep_daily: Number(daily),
      keep_weekly: Number(weekly),
      keep_monthly: Number(monthly),
    });
    setShownOnce(password);
    setPassword('');
    setSecret('');
    setMessage(r.message);
    p.onSaved(r.backup);
  });

  return (
    <Card title="Repository and schedule">
      <Form onSubmit={() => void save.run()} error={save.error} label="Backup repository and schedule">
        <Field
          label="Repository"
          value={repository}
          onInput={setRepository}
          error={errors.repository}
          hint="A local directory, sftp:user@host:/path (the host's root SSH key logs in) or s3:https://host/bucket"
          placeholder="/srv/backup"
          autoComplete="off"
          required
        />
        <Field
          label="Repository password"
          type="password"
          value={password}
          onInput={setPassword}
          error={errors.password}
          hint={s?.password_set ? 'Set. Leave empty to keep it; it is never shown again.' : 'Encrypts the backups. Keep a copy outside this host.'}
          autoComplete="new-password"
        />
        <Field label="S3 access key id (S3 only)" value={keyId} onInput={setKeyId} autoComplete="off" />
        <Field
          label="S3 secret key (S3 only)"
          type="password"
          value={secret}
          onInput={setSecret}
          hint={s?.s3_secret_set ? 'Set. Leave empty to keep it.' : undefined}
          autoComplete="new-password"
        />
        <Field label="Daily backup at (UTC, HH:MM)" value={time} onInput={setTime} error={errors.time} inputMode="numeric" required />
        <Field label="Daily snapshots kept" value={daily} onInput={setDaily} error={errors.daily} inputMode="numeric" required />
        <Field label="Weekly snapshots kept" value={weekly} onInput={setWeekly} error={errors.weekly} inputMode="numeric" required />
        <Field label="Monthly snapshots kept" value={monthly} onInput={setMonthly} error={errors.monthly} inputMode="numeric" required />
        <div class="actions">
          <Button type="submit" busy={save.busy}>
            Save
          </Button>
        </div>
      </Form>
      {message && <Notice>{message}</Notice>}
      {shownOnce && (
        <Notice kind="warning">
          Write this repository password down and keep it away from this host: restoring on a new machine needs it, and
          the panel will not show it again. <code>{shownOnce}</code>{' '}
          <Button kind="secondary" onClick={() => setShownOnce('')}>
            I have written it down
          </Button>
        </Notice>
      )}
    </Card>
  );
}

function Restore(p: { snapshots: BackupSnapshot[]; busy: boolean; onStarted: () => void }) {
  const [snapshot, setSnapshot] = useState(p.snapshots[0]?.id ?? '');
  const [scope, setScope] = useState<RestoreScope>('mailbox');
  const [target, setTarget] = useState('');
  const [targetError, setTargetError] = useState('');
  const [confirming, setConfirming] = useState(false);
  const snapshotId = useId('restore-snapshot');
  const scopeId = useId('restore-scope');

  const check = () => {
    const e =
      scope === 'mailbox' && !/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(target.trim())
        ? 'The mailbox address, for example alice@example.com'
        : scope === 'domain' && !/^[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$/.test(target.trim())
          ? 'The mail domain, for example example.com'
          : '';
    setTargetError(e);
    if (!e) setConfirming(true);
  };
  const restore = useAction(async () => {
    await api.restoreBackup(snapshot, scope, scope === 'all' ? '' : target.trim());
    setConfirming(false);
    p.onStarted();
  });

  return (
    <Form onSubmit={check} label="Restore from a snapshot">
      <div class="field">
        <label for={snapshotId}>Snapshot</label>
        <select id={snapshotId} value={snapshot} onChange={(e) => setSnapshot((e.target as HTMLSelectElement).value)}>
          {p.snapshots.map((s) => (
            <option value={s.id}>
              {s.short_id} — {new Date(s.time).toLocaleString()}
            </option>
          ))}
        </select>
      </div>
      <div class="field">
        <label for={scopeId}>What to restore</label>
        <select id={scopeId} value={scope} onChange={(e) => setScope((e.target as HTMLSelectElement).value as RestoreScope)}>
          <option value="mailbox">One mailbox (its mail back beside what it has now)</option>
          <option value="domain">One mail domain (mailboxes, mail and DKIM key)</option>
          <option value="all">The whole host (disaster recovery)</option>
        </select>
      </div>
      {scope !== 'all' && (
        <Field
          label={scope === 'mailbox' ? 'Mailbox address' : 'Mail domain'}
          value={target}
          onInput={setTarget}
          error={targetError}
          autoComplete="off"
          required
        />
      )}
      <div class="actions">
        <Button type="submit" kind="secondary" busy={p.busy}>
          Restore…
        </Button>
      </div>
      <Confirm
        open={confirming}
        title="Restore from the backup?"
        confirmLabel="Restore"
        busy={restore.busy}
        error={restore.error}
        onConfirm={() => void restore.run()}
        onCancel={() => setConfirming(false)}
      >
        {scope === 'all' ? (
          <p>
            Every domain, mailbox, DKIM key, certificate and the panel&apos;s database come back as they were in the snapshot.
            Mail received since stays; the panel&apos;s accounts and settings become those of the snapshot.
          </p>
        ) : (
          <p>
            The messages of {target.trim()} in the snapshot are put back beside those it has now; none is duplicated.
          </p>
        )}
      </Confirm>
    </Form>
  );
}
