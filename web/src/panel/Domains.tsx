import { useEffect, useState } from 'preact/hooks';
import { api, type EmailServer } from '../api';
import { linkClick, navigate } from '../router';
import { Button, Card, check, Confirm, ErrorAlert, Field, Form, Notice, Table, useAction, valid, When } from '../ui';

// An administrator may switch to every account's domains, each with its owner.
export function Domains(p: { admin?: boolean }) {
  const [list, setList] = useState<EmailServer[] | null>(null);
  const [all, setAll] = useState(false);
  const [domain, setDomain] = useState('');
  const [subdomain, setSubdomain] = useState('mail');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [deleting, setDeleting] = useState<EmailServer | null>(null);
  const [deleted, setDeleted] = useState('');

  const load = useAction(async () => setList(await (all ? api.listAllDomains() : api.listDomains())));
  useEffect(() => void load.run(), [all]);

  const create = useAction(async () => {
    const e = { domain: check.hostname(domain, 'Domain'), subdomain: subdomain.trim() ? check.label(subdomain) : '' };
    setErrors(e);
    if (!valid(e)) return;
    const created = await api.createDomain(domain.trim().toLowerCase(), subdomain.trim() || 'mail');
    navigate(`/domains/${created.id}/setup`);
  });
  const remove = useAction(async (d: EmailServer) => {
    setDeleted('');
    await api.deleteDomain(d.id);
    setDeleting(null);
    setDeleted(`${d.domain} was deleted.`);
    await load.run();
  });

  return (
    <>
      <h1>Mail domains</h1>
      <Card title={all ? 'Mail domains of every account' : 'Your mail domains'}>
        {p.admin && (
          <div class="actions">
            <Button
              kind="secondary"
              onClick={() => {
                setList(null);
                setAll(!all);
              }}
            >
              {all ? 'Show only mine' : 'Show every account'}
            </Button>
          </div>
        )}
        {load.error && <ErrorAlert error={load.error} />}
        {deleted && <Notice>{deleted}</Notice>}
        {list === null && !load.error && <p class="muted">Loading…</p>}
        {list && list.length === 0 && <p class="muted">No mail domain yet. Add the first one below.</p>}
        {list && list.length > 0 && (
          <Table
            caption="Mail domains"
            columns={['Domain', ...(all ? ['Owner'] : []), 'Mail host', 'Ownership', 'Created', 'Actions']}
            rows={list.map((d) => [
              <a href={`/domains/${d.id}`} onClick={(e) => linkClick(e, `/domains/${d.id}`)}>
                {d.domain}
              </a>,
              ...(all ? [d.owner ? `${d.owner.name} (${d.owner.email})` : ''] : []),
              `${d.subdomain}.${d.domain}`,
              d.verified ? 'Verified' : 'Not verified',
              <When iso={d.created_at} dateOnly />,
              <Button kind="danger" onClick={() => setDeleting(d)}>
                Delete<span class="sr-only"> {d.domain}</span>
              </Button>,
            ])}
          />
        )}
      </Card>
      <Card title="Add a mail domain">
        <Form onSubmit={() => void create.run()} error={create.error} label="Add a mail domain" class="form inline">
          <Field label="Domain" value={domain} onInput={setDomain} error={errors.domain} placeholder="example.com" autoComplete="off" required />
          <Field
            label="Mail host label"
            value={subdomain}
            onInput={setSubdomain}
            error={errors.subdomain}
            hint="The mail server answers as label.domain (mail.example.com)."
            autoComplete="off"
          />
          <div class="actions">
            <Button type="submit" busy={create.busy}>
              Add the domain
            </Button>
          </div>
        </Form>
      </Card>
      <Confirm
        open={deleting !== null}
        title={`Delete ${deleting?.domain ?? ''}?`}
        confirmLabel="Delete the domain"
        busy={remove.busy}
        error={remove.error}
        onConfirm={() => deleting && void remove.run(deleting)}
        onCancel={() => {
          remove.setError('');
          setDeleting(null);
        }}
      >
        <p>
          The agent removes the domain from the mail server and the panel forgets its DNS token and relay settings. This
          cannot be undone.
        </p>
      </Confirm>
    </>
  );
}
