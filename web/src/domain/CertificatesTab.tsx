import { useEffect, useState } from 'preact/hooks';
import { api, type CertificateList, type EmailServer } from '../api';
import { expiryLevel } from '../format';
import { useJob } from '../job';
import { jobEnded } from '../poll';
import { Badge, Button, Card, ErrorAlert, JobResult, Output, Table, useAction, When } from '../ui';

/** The certificates the mail host presents for this domain, each with its days left. */
function CertificateTable(p: { list: CertificateList | string }) {
  if (typeof p.list === 'string') return <Output label="Certificates" text={p.list} />;
  if (p.list.certificates.length === 0) return <p class="muted">No certificates yet.</p>;
  return (
    <Table
      caption="Certificates"
      columns={['Name', 'Covers', 'Issuer', 'Expires', 'Days left', 'Used by']}
      rows={p.list.certificates.map((c) =>
        c.error
          ? [c.name, <Badge level="bad">{c.error}</Badge>, '', '', '', c.used_by ?? '']
          : [
              c.name,
              c.names ?? '',
              c.self_signed ? 'Self-signed' : c.issuer ?? '',
              c.not_after ? <When iso={c.not_after} /> : '',
              c.days_left === undefined ? '' : <Badge level={expiryLevel(c.days_left)}>{String(c.days_left)}</Badge>,
              c.used_by || '—',
            ],
      )}
    />
  );
}

export function CertificatesTab(p: { domain: EmailServer }) {
  const id = p.domain.id;
  const [certs, setCerts] = useState<CertificateList | string | undefined>(undefined);
  const load = useAction(async () => setCerts((await api.listCertificates(id)).certs));
  const job = useJob(() => api.monitorCertificate(id), jobEnded);
  const request = useAction(async () => {
    await api.requestCertificate(id);
    const a = await job.follow();
    if (a && a.exit_code === 0) await load.run();
  });
  useEffect(() => {
    void load.run();
    api
      .monitorCertificate(id)
      .then((a) => {
        if (a.exit_code === -1 && a.output) void job.follow();
      })
      .catch(() => undefined);
  }, [id]);

  const a = job.answer;
  return (
    <>
      <Card title="Certificates">
        {load.error && <ErrorAlert error={load.error} />}
        {certs !== undefined && <CertificateTable list={certs} />}
        <div class="actions">
          <Button kind="secondary" busy={load.busy} onClick={() => void load.run()}>
            Refresh
          </Button>
        </div>
      </Card>
      <Card title="Request a certificate">
        <p>
          Requests a Let's Encrypt certificate for {p.domain.subdomain}.{p.domain.domain}, which Postfix and Dovecot then
          use. The name must resolve to this server first.
        </p>
        <div class="actions">
          <Button busy={request.busy || job.running} onClick={() => void request.run()}>
            Request a certificate
          </Button>
        </div>
        {request.error && <ErrorAlert error={request.error} />}
        {(a || job.running) && <Output label="Certificate request output" text={a?.output ?? ''} running={job.running} />}
        <JobResult exitCode={a ? a.exit_code : null} success="The certificate was issued." failure="The certificate request failed" />
        {job.error && <ErrorAlert error={job.error} />}
      </Card>
    </>
  );
}
