import { useEffect, useState } from 'preact/hooks';
import { api, type EmailServer } from '../api';
import { Alert, Button, Card, check, DocumentView, Field, Form, Notice, useAction, valid } from '../ui';

const mailboxName = (v: string) =>
  !v.trim() ? 'Mailbox name is required' : v.includes('@') ? 'Enter only the part before the @' : /^[a-zA-Z0-9._+-]+$/.test(v.trim()) ? '' : 'Use letters, digits, dots, hyphens, underscores and plus signs';

/** Mailbox names found in the agent's list, whatever its shape: `user`, or the part of `address` before the @. */
export function mailboxNames(doc: unknown): string[] {
  const list = Array.isArray(doc)
    ? doc
    : doc && typeof doc === 'object'
      ? Object.values(doc as Record<string, unknown>).find(Array.isArray) ?? []
      : [];
  const names: string[] = [];
  for (const item of list as unknown[]) {
    if (!item || typeof item !== 'object') continue;
    const r = item as Record<string, unknown>;
    const name = typeof r.user === 'string' ? r.user : typeof r.address === 'string' ? r.address.split('@')[0] : '';
    if (name && !names.includes(name)) names.push(name);
  }
  return names;
}

export function MailboxesTab(p: { domain: EmailServer; onChanged: () => void }) {
  const id = p.domain.id;
  const [users, setUsers] = useState<unknown>(undefined);
  const load = useAction(async () => setUsers((await api.listMailboxes(id)).users));
  useEffect(() => void load.run(), [id]);

  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [added, setAdded] = useState('');
  const add = useAction(async () => {
    setAdded('');
    const e = { name: mailboxName(name), password: check.password(password) };
    setErrors(e);
    if (!valid(e)) return;
    const r = await api.addMailbox(id, name.trim(), password);
    setAdded(`${r.message}: ${name.trim()}@${p.domain.domain}`);
    setName('');
    setPassword('');
    p.onChanged();
    await load.run();
  });

  const [who, setWho] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [pwErrors, setPwErrors] = useState<Record<string, string>>({});
  const [changed, setChanged] = useState('');
  const change = useAction(async () => {
    setChanged('');
    const e = { who: mailboxName(who), password: check.password(newPassword) };
    setPwErrors(e);
    if (!valid(e)) return;
    const r = await api.changeMailboxPassword(id, who.trim(), newPassword);
    setChanged(`${r.message} for ${who.trim()}@${p.domain.domain}`);
    setNewPassword('');
  });

  return (
    <>
      <Card title="Mailboxes">
        {load.error && <Alert>{load.error}</Alert>}
        {users !== undefined && <DocumentView value={users} empty="No mailboxes yet." label="Mailboxes" />}
        <div class="actions">
          <Button kind="secondary" busy={load.busy} onClick={() => void load.run()}>
            Refresh
          </Button>
        </div>
      </Card>
      <Card title="Add a mailbox">
        <Form onSubmit={() => void add.run()} error={add.error} label="Add a mailbox">
          <Field label="Mailbox name" value={name} onInput={setName} error={errors.name} hint={`The part before @${p.domain.domain}.`} autoComplete="off" required />
          <Field label="Password" type="password" value={password} onInput={setPassword} error={errors.password} hint="At least 8 characters." autoComplete="new-password" required />
          <div class="actions">
            <Button type="submit" busy={add.busy}>
              Add the mailbox
            </Button>
          </div>
        </Form>
        {added && <Notice>{added}</Notice>}
      </Card>
      <Card title="Change a mailbox password">
        <Form onSubmit={() => void change.run()} error={change.error} label="Change a mailbox password">
          <Field
            label="Mailbox name"
            value={who}
            onInput={setWho}
            error={pwErrors.who}
            suggestions={mailboxNames(users)}
            autoComplete="off"
            required
          />
          <Field label="New password" type="password" value={newPassword} onInput={setNewPassword} error={pwErrors.password} autoComplete="new-password" required />
          <div class="actions">
            <Button type="submit" busy={change.busy}>
              Change the password
            </Button>
          </div>
        </Form>
        {changed && <Notice>{changed}</Notice>}
      </Card>
    </>
  );
}
