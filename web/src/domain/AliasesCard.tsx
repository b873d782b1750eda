import { useEffect, useState } from 'preact/hooks';
import { api, type EmailServer, type MailAlias } from '../api';
import { Button, Card, Confirm, ErrorAlert, Field, Form, Notice, Table, useAction, valid } from '../ui';
import { RowButton } from './RowButton';

/** Addresses typed one per line or separated by commas or spaces. */
export function splitAddresses(text: string): string[] {
  return text
    .split(/[\s,;]+/)
    .map((s) => s.trim())
    .filter(Boolean);
}

const localPart = /^[a-zA-Z0-9_+-]+(\.[a-zA-Z0-9_+-]+)*$/;
const address = /^[a-zA-Z0-9_+-]+(\.[a-zA-Z0-9_+-]+)*@[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?)+$/;

export const aliasChecks = {
  source: (v: string, catchAll: boolean) =>
    catchAll ? '' : !v.trim() ? 'Alias name is required' : v.includes('@') ? 'Enter only the part before the @' : localPart.test(v.trim()) ? '' : 'Use letters, digits, dots, hyphens, underscores and plus signs',
  destinations: (v: string) => {
    const list = splitAddresses(v);
    if (list.length === 0) return 'Enter at least one address to deliver to';
    const bad = list.find((a) => !address.test(a));
    return bad ? `${bad} is not an e-mail address` : '';
  },
};

/** Forwarders and the catch-all of a domain. */
export function AliasesCard(p: { domain: EmailServer }) {
  const id = p.domain.id;
  const [aliases, setAliases] = useState<MailAlias[] | undefined>(undefined);
  const load = useAction(async () => setAliases(await api.listAliases(id)));
  useEffect(() => void load.run(), [id]);

  const [source, setSource] = useState('');
  const [catchAll, setCatchAll] = useState(false);
  const [destinations, setDestinations] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [notice, setNotice] = useState('');
  const add = useAction(async () => {
    setNotice('');
    const e = { source: aliasChecks.source(source, catchAll), destinations: aliasChecks.destinations(destinations) };
    setErrors(e);
    if (!valid(e)) return;
    const a = await api.createAlias(id, catchAll ? '@' : source.trim(), splitAddresses(destinations));
    setNotice(`${shownSource(a.source, p.domain.domain)} now delivers to ${a.destinations.join(', ')}`);
    setSource('');
    setDestinations('');
    setCatchAll(false);
    await load.run();
  });

  const [removing, setRemoving] = useState<MailAlias | null>(null);
  const remove = useAction(async () => {
    if (!removing) return;
    await api.deleteAlias(id, removing.id);
    setNotice(`Alias ${shownSource(removing.source, p.domain.domain)} removed`);
    setRemoving(null);
    await load.run();
  });

  return (
    <Card title="Aliases and forwarding">
      <p class="muted">
        An alias delivers its mail to one or more addresses, here or elsewhere. The catch-all takes mail for every address of {p.domain.domain} that is neither a mailbox nor an alias.
      </p>
      {load.error && <ErrorAlert error={load.error} />}
      {notice && <Notice>{notice}</Notice>}
      {aliases && aliases.length === 0 && <p class="muted">No aliases yet.</p>}
      {aliases && aliases.length > 0 && (
        <Table
          caption="Aliases"
          columns={['Address', 'Delivers to', 'Actions']}
          rows={aliases.map((a) => [
            shownSource(a.source, p.domain.domain),
            a.destinations.join(', '),
            <RowButton label={`Remove the alias ${shownSource(a.source, p.domain.domain)}`} danger onClick={() => setRemoving(a)}>
              Remove
            </RowButton>,
          ])}
        />
      )}
      <Form onSubmit={() => void add.run()} error={add.error} label="Add an alias">
        <div class="field">
          <label>
            <input type="checkbox" checked={catchAll} onChange={(e) => setCatchAll((e.target as HTMLInputElement).checked)} /> Catch-all (every other address of {p.domain.domain})
          </label>
        </div>
        {!catchAll && <Field label="Alias name" value={source} onInput={setSource} error={errors.source} hint={`The part before @${p.domain.domain}.`} autoComplete="off" required />}
        <Field label="Deliver to" value={destinations} onInput={setDestinations} error={errors.destinations} hint="One or more addresses, separated by commas." autoComplete="off" required />
        <div class="actions">
          <Button type="submit" busy={add.busy}>
            Add the alias
          </Button>
        </div>
      </Form>
      <Confirm
        open={removing !== null}
        title={`Remove the alias ${removing ? shownSource(removing.source, p.domain.domain) : ''}?`}
        confirmLabel="Remove the alias"
        busy={remove.busy}
        error={remove.error}
        onConfirm={() => void remove.run()}
        onCancel={() => {
          remove.setError('');
          setRemoving(null);
        }}
      >
        <p>Mail for this address will no longer be forwarded.</p>
      </Confirm>
    </Card>
  );
}

export function shownSource(source: string, domainName: string): string {
  return source === '@' ? `Catch-all (@${domainName})` : `${source}@${domainName}`;
}
