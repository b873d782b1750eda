import { useEffect, useState } from 'preact/hooks';
import { api, ApiError, type DomainAlias, type EmailServer } from '../api';
import { Badge, Button, Card, check, Confirm, ErrorAlert, Field, Form, Notice, Table, useAction } from '../ui';
import { RowButton } from './RowButton';

/** Other domains whose addresses deliver to the same names of this one. */
export function DomainAliasesCard(p: { domain: EmailServer }) {
  const id = p.domain.id;
  const [aliases, setAliases] = useState<DomainAlias[] | undefined>(undefined);
  const load = useAction(async () => setAliases(await api.listDomainAliases(id)));
  useEffect(() => void load.run(), [id]);

  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const add = useAction(async () => {
    setNotice('');
    const e = check.hostname(name, 'Alias domain');
    setError(e === 'Enter a host name like mail.example.com' ? 'Enter a domain like example.net' : e);
    if (e) return;
    const a = await api.createDomainAlias(id, name.trim());
    setNotice(a.verified ? `Mail for any address @${a.domain} now reaches the same name @${p.domain.domain}` : `Publish the TXT record below to prove that ${a.domain} is yours`);
    setName('');
    await load.run();
  });
  // What the last failed check found under the record's name, to say why it failed.
  const [seen, setSeen] = useState<{ domain: string; found: string[] } | null>(null);
  const verify = useAction(async (a: DomainAlias) => {
    setNotice('');
    setSeen(null);
    try {
      await api.verifyDomainAlias(id, a.id);
    } catch (e) {
      const txt = e instanceof ApiError && e.status === 409 ? (e.body as { txt?: { found?: string[] } } | undefined)?.txt : undefined;
      if (txt) setSeen({ domain: a.domain, found: txt.found ?? [] });
      throw e;
    }
    setNotice(`${a.domain} is proved and now delivers to @${p.domain.domain}`);
    await load.run();
  });
  const [removing, setRemoving] = useState<DomainAlias | null>(null);
  const remove = useAction(async () => {
    if (!removing) return;
    await api.deleteDomainAlias(id, removing.id);
    setNotice(`${removing.domain} no longer delivers here`);
    setRemoving(null);
    await load.run();
  });

  return (
    <Card title="Domain aliases">
      <p class="muted">Every address of an alias domain delivers to the same name @{p.domain.domain}.</p>
      {load.error && <ErrorAlert error={load.error} />}
      {verify.error && (
        <ErrorAlert
          error={
            seen
              ? `${verify.error} for ${seen.domain}: ${seen.found.length ? `the record holds ${seen.found.join(', ')}` : 'no TXT record found yet'}`
              : verify.error
          }
        />
      )}
      {notice && <Notice>{notice}</Notice>}
      {aliases && aliases.length === 0 && <p class="muted">No domain aliases yet.</p>}
      {aliases && aliases.length > 0 && (
        <Table
          caption="Domain aliases"
          columns={['Domain', 'State', 'Actions']}
          rows={aliases.map((a) => [
            a.domain,
            a.verified ? <Badge level="ok">Active</Badge> : <Badge level="warn">Awaiting proof</Badge>,
            <div class="actions">
              {!a.verified && (
                <RowButton label={`Check the proof of ${a.domain}`} onClick={() => void verify.run(a)}>
                  Check the proof
                </RowButton>
              )}
              <RowButton label={`Remove the domain alias ${a.domain}`} danger onClick={() => setRemoving(a)}>
                Remove
              </RowButton>
            </div>,
          ])}
        />
      )}
      {aliases
        ?.filter((a) => !a.verified && a.verification)
        .map((a) => (
          <div role="group" aria-label={`TXT record for ${a.domain}`} class="proof">
            <p>
              To prove that {a.domain} is yours, publish this TXT record at its DNS provider, then check the proof:
            </p>
            <dl class="facts">
              <dt>Name</dt>
              <dd>
                <code>{a.verification?.txt_name}</code>
              </dd>
              <dt>Value</dt>
              <dd>
                <code>{a.verification?.txt_value}</code>
              </dd>
            </dl>
          </div>
        ))}
      <Form onSubmit={() => void add.run()} error={add.error} label="Add a domain alias">
        <Field label="Alias domain" value={name} onInput={setName} error={error} hint="A domain such as example.net; its MX record must point to this mail server." autoComplete="off" required />
        <div class="actions">
          <Button type="submit" busy={add.busy}>
            Add the domain alias
          </Button>
        </div>
      </Form>
      <Confirm
        open={removing !== null}
        title={`Remove the domain alias ${removing?.domain ?? ''}?`}
        confirmLabel="Remove the domain alias"
        busy={remove.busy}
        error={remove.error}
        onConfirm={() => void remove.run()}
        onCancel={() => {
          remove.setError('');
          setRemoving(null);
        }}
      >
        <p>Mail for its addresses will no longer be accepted here.</p>
      </Confirm>
    </Card>
  );
}
