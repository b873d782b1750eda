import { useEffect, useState } from 'preact/hooks';
import { api, type EmailServer, type MailboxList } from '../api';
import { formatBytes } from '../format';
import { Button, Card, check, ErrorAlert, Field, Form, Notice, Output, Table, useAction, valid } from '../ui';

const mailboxName = (v: string) =>
  !v.trim() ? 'Mailbox name is required' : v.includes('@') ? 'Enter only the part before the @' : /^[a-zA-Z0-9._+-]+$/.test(v.trim()) ? '' : 'Use letters, digits, dots, hyphens, underscores and plus signs';

/** The mailboxes as a table; text the agent printed instead of its list is shown as it is. */
function MailboxTable(p: { list: MailboxList | string }) {
  if (typeof p.list === 'string') return <Output label="Mailboxes" text={p.list} />;
  if (p.list.users.length === 0) return <p class="muted">No mailboxes yet.</p>;
  return (
    <Table
      caption="Mailboxes"
      columns={['Address', 'Size', 'Messages']}
      rows={p.list.users.map((u) => [u.address, formatBytes(u.size_bytes), String(u.messages)])}
    />
  );
}

export function MailboxesTab(p: { domain: EmailServer; onChanged: () => void }) {
  const id = p.domain.id;
  const [users, setUsers] = useState<MailboxList | string | undefined>(undefined);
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
        {load.error && <ErrorAlert error={load.error} />}
        {users !== undefined && <MailboxTable list={users} />}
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
            suggestions={typeof users === 'object' ? users.users.map((u) => u.user) : undefined}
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
