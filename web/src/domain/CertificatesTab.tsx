import { useEffect, useState } from 'preact/hooks';
import { api, type EmailServer } from '../api';
import { useJob } from '../job';
import { jobEnded } from '../poll';
import { renderDocument, withDaysLeft } from '../render';
import { Alert, Button, Card, DocumentView, JobResult, Output, useAction } from '../ui';

export function CertificatesTab(p: { domain: EmailServer }) {
  const id = p.domain.id;
  const [certs, setCerts] = useState<unknown>(undefined);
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
        {load.error && <Alert>{load.error}</Alert>}
        {certs !== undefined && (
          <DocumentView rendered={withDaysLeft(renderDocument(certs), Date.now())} empty="No certificates yet." label="Certificates" />
        )}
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
        {request.error && <Alert>{request.error}</Alert>}
        {(a || job.running) && <Output label="Certificate request output" text={a?.output ?? ''} running={job.running} />}
        <JobResult exitCode={a ? a.exit_code : null} success="The certificate was issued." failure="The certificate request failed" />
        {job.error && <Alert>{job.error}</Alert>}
      </Card>
    </>
  );
}
