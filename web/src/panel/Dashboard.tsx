import { useEffect, useState } from 'preact/hooks';
import { api, type Dashboard as DashboardData, type Level } from '../api';
import { formatBytes, relativeAge } from '../format';
import { linkClick } from '../router';
import { Badge, Button, Card, ErrorAlert, Notice, Table, useAction, When } from '../ui';
import { LimitHitNotices } from '../domain/FilterLimitHits';

const badgeLevel: Record<Level, 'ok' | 'warn' | 'bad'> = { green: 'ok', amber: 'warn', red: 'bad' };

function State(p: { level: Level; text: string }) {
  return <Badge level={badgeLevel[p.level]}>{p.text}</Badge>;
}

function backupText(b: NonNullable<NonNullable<DashboardData['host']>['backup']>): string {
  if (!b.configured) return 'not set up';
  const last = b.last_success ? `last copy ${relativeAge(b.last_success, Date.now())}` : 'no copy yet';
  return b.last_error ? `${last}; the last run failed: ${b.last_error}` : last;
}

function dnsText(d: DashboardData['domains'][number]): string {
  if (!d.dns_checked_at) return 'never checked';
  return d.dns_all_pass ? 'all records right' : `${d.dns_failed} record${d.dns_failed === 1 ? '' : 's'} to fix`;
}

// The landing page: the mail host's state, each item green, amber or red. The rows come from
// the agent's report as they are, so a service the stack gains shows up here by itself.
export function Dashboard(p: { admin: boolean }) {
  const [data, setData] = useState<DashboardData | null>(null);
  const [restarted, setRestarted] = useState('');
  const load = useAction(async () => setData(await api.dashboard()));
  const restart = useAction(async (name: string) => {
    setRestarted('');
    const r = await api.restartService(name);
    setRestarted(r.message);
    await load.run();
  });
  useEffect(() => void load.run(), []);

  const attention = data
    ? [...data.services, ...data.ports, ...data.certificates, ...data.domains].filter((i) => i.level !== 'green').length +
      (data.host?.queue_level && data.host.queue_level !== 'green' ? 1 : 0) +
      (data.host?.disk && data.host.disk.level !== 'green' ? 1 : 0) +
      (data.host?.backup && data.host.backup.level !== 'green' ? 1 : 0)
    : 0;

  return (
    <>
      <h1>Dashboard</h1>
      {load.error && <ErrorAlert error={load.error} />}
      {data?.agent_error && <ErrorAlert error={data.agent_error} />}
      {data && !data.agent_error && (
        <p>
          {attention === 0 ? (
            <Badge level="ok">Everything is running</Badge>
          ) : (
            <Badge level="bad">{`${attention} item${attention === 1 ? '' : 's'} need${attention === 1 ? 's' : ''} attention`}</Badge>
          )}{' '}
          {data.checked_at && (
            <span class="muted">
              Checked <When iso={data.checked_at} />
            </span>
          )}
        </p>
      )}
      <div class="actions">
        <Button kind="secondary" busy={load.busy} onClick={() => void load.run()}>
          Check again
        </Button>
      </div>
      {data && (
        <>
          <Card title="Services">
            {restart.error && <ErrorAlert error={restart.error} />}
            {restarted && <Notice>{restarted}</Notice>}
            <Table
              caption="Mail services"
              columns={p.admin ? ['Service', 'State', 'Action'] : ['Service', 'State']}
              rows={data.services.map((s) => {
                const row = [s.name, <State level={s.level} text={s.state} />];
                if (p.admin) {
                  row.push(
                    <Button kind="secondary" busy={restart.busy} onClick={() => void restart.run(s.name)}>
                      {`Restart ${s.name}`}
                    </Button>,
                  );
                }
                return row;
              })}
            />
            <Table
              caption="Ports"
              columns={['Port', 'Used for', 'State']}
              rows={data.ports.map((o) => [
                String(o.port),
                o.name,
                <State level={o.level} text={o.listening ? 'answering' : 'not answering'} />,
              ])}
            />
          </Card>
          {data.host && (
            <Card title="Host">
              <Table
                caption="Host"
                columns={['Item', 'State']}
                rows={[
                  [
                    <a href="/queue" onClick={(e) => linkClick(e, '/queue')}>
                      Queued mail
                    </a>,
                    data.host.queue_level ? (
                      <State level={data.host.queue_level} text={`${data.host.queue_size ?? 0} waiting`} />
                    ) : (
                      'unknown'
                    ),
                  ],
                  [
                    'Mail store disk',
                    data.host.disk ? (
                      <State
                        level={data.host.disk.level}
                        text={`${data.host.disk.free_percent}% free (${formatBytes(data.host.disk.free_bytes)} of ${formatBytes(data.host.disk.total_bytes)})`}
                      />
                    ) : (
                      'unknown'
                    ),
                  ],
                  ...(data.host.backup
                    ? [
                        [
                          <a href="/backup" onClick={(e) => linkClick(e, '/backup')}>
                            Backup
                          </a>,
                          <State level={data.host.backup.level} text={backupText(data.host.backup)} />,
                        ],
                      ]
                    : []),
                ]}
              />
            </Card>
          )}
          <Card title="Certificates">
            {data.certificates.length === 0 ? (
              <p class="muted">No certificate to show.</p>
            ) : (
              <Table
                caption="Certificates"
                columns={['Name', 'Expires', 'State']}
                rows={data.certificates.map((c) => [
                  c.name,
                  c.not_after ? <When iso={c.not_after} dateOnly /> : 'unreadable',
                  <State
                    level={c.level}
                    text={
                      !c.not_after
                        ? 'cannot be read'
                        : c.days_left < 0
                          ? 'expired'
                          : `${c.days_left} day${c.days_left === 1 ? '' : 's'} left${c.self_signed ? ', self-signed' : ''}`
                    }
                  />,
                ])}
              />
            )}
          </Card>
          <Card title="Domains">
            {data.domains.length === 0 ? (
              <p class="muted">No mail domain yet.</p>
            ) : (
              <Table
                caption="Mail domain state"
                columns={['Domain', 'DNS', 'Last checked', 'DKIM key', 'State']}
                rows={data.domains.map((d) => [
                  <a href={`/domains/${d.id}/dns`} onClick={(e) => linkClick(e, `/domains/${d.id}/dns`)}>
                    {d.domain}
                  </a>,
                  dnsText(d),
                  d.dns_checked_at ? <When iso={d.dns_checked_at} /> : '—',
                  d.dkim_key === null ? 'unknown' : d.dkim_key ? 'present' : 'missing',
                  <State level={d.level} text={d.level === 'green' ? 'ready' : d.verified ? 'needs attention' : 'not verified'} />,
                ])}
              />
            )}
            {data.domains.map((d) =>
              d.send_limit_hits?.length ? (
                <section aria-label={`Send limit of ${d.domain}`}>
                  <LimitHitNotices hits={d.send_limit_hits} />
                  <p>
                    <a href={`/domains/${d.id}/filter`} onClick={(e) => linkClick(e, `/domains/${d.id}/filter`)}>
                      {d.domain}: filter and send limit
                    </a>
                  </p>
                </section>
              ) : null,
            )}
          </Card>
        </>
      )}
    </>
  );
}
