import { useEffect, useRef, useState } from 'preact/hooks';
import { api, type EmailServer, type Mailbox, type MailboxList } from '../api';
import { formatBytes } from '../format';
import { Button, Card, check, Confirm, ErrorAlert, Field, Form, Notice, Output, Table, useAction, valid } from '../ui';
import { AliasesCard } from './AliasesCard';
import { DomainAliasesCard } from './DomainAliasesCard';
import { ImportCard } from './ImportCard';
import { RowButton } from './RowButton';

const mailboxName = (v: string) =>
  !v.trim() ? 'Mailbox name is required' : v.includes('@') ? 'Enter only the part before the @' : /^[a-zA-Z0-9._+-]+$/.test(v.trim()) ? '' : 'Use letters, digits, dots, hyphens, underscores and plus signs';

/** A quota in MB as typed: '' is no quota. */
export const quotaCheck = (v: string) => (!v.trim() || /^\d{1,10}$/.test(v.trim()) ? '' : 'Enter a whole number of MB, or leave it empty for no quota');

const pageSize = 50;

/** "1.2 MB of 100 MB (1%)", or the size alone without a quota. */
export function usageText(m: Mailbox): string {
  const used = m.used_bytes ?? m.size_bytes;
  if (!m.quota_mb) return `${formatBytes(used)} (no quota)`;
  const limit = m.quota_mb * 1024 * 1024;
  return `${formatBytes(used)} of ${formatBytes(limit)} (${Math.min(100, Math.round((used / limit) * 100))}%)`;
}

/** An address that a narrow column breaks after its @ rather than inside a name. */
function AddressText(p: { address: string }) {
  const at = p.address.lastIndexOf('@');
  return (
    <span>
      {at < 0 ? p.address : p.address.slice(0, at + 1)}
      {at >= 0 && <wbr />}
      {at >= 0 && p.address.slice(at + 1)}
    </span>
  );
}

type Editing = { kind: 'password' | 'quota'; mailbox: Mailbox } | null;

/** The new password or quota of one mailbox, opened from its row. */
function MailboxEditor(p: { id: number; editing: NonNullable<Editing>; onDone: (notice: string) => void; onCancel: () => void }) {
  const m = p.editing.mailbox;
  const [value, setValue] = useState(p.editing.kind === 'quota' ? String(m.quota_mb ?? '') : '');
  const [error, setError] = useState('');
  const save = useAction(async () => {
    if (p.editing.kind === 'password') {
      const e = check.password(value);
      setError(e);
      if (e) return;
      await api.changeMailboxPassword(p.id, m.user, value);
      p.onDone(`Password changed for ${m.address}`);
    } else {
      const e = quotaCheck(value);
      setError(e);
      if (e) return;
      const mb = value.trim() ? Number(value.trim()) : 0;
      await api.setMailboxQuota(p.id, m.user, mb);
      p.onDone(mb ? `Quota of ${m.address} set to ${mb} MB` : `${m.address} has no quota now`);
    }
  });
  const isPassword = p.editing.kind === 'password';
  const title = isPassword ? `New password for ${m.address}` : `Quota of ${m.address}`;
  // The form opens below the list, out of sight from a row high on a long page: focus (and so
  // scroll to) its field.
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => box.current?.querySelector('input')?.focus(), []);
  return (
    <div ref={box}>
      <Form onSubmit={() => void save.run()} error={save.error} label={title}>
        <h3>{title}</h3>
        {isPassword ? (
          <Field label="New password" type="password" value={value} onInput={setValue} error={error} hint="At least 8 characters." autoComplete="new-password" required />
        ) : (
          <Field label="Quota in MB" value={value} onInput={setValue} error={error} hint="Empty or 0: no quota." inputMode="numeric" />
        )}
        <div class="actions">
          <Button type="submit" busy={save.busy}>
            {isPassword ? 'Change the password' : 'Set the quota'}
          </Button>
          <Button kind="secondary" onClick={p.onCancel}>
            Cancel
          </Button>
        </div>
      </Form>
    </div>
  );
}

/** Deleting a mailbox takes its address typed out, so a slip of the mouse deletes nothing. */
function DeleteMailbox(p: { id: number; mailbox: Mailbox | null; onDone: (notice: string) => void; onCancel: () => void }) {
  const [typed, setTyped] = useState('');
  const remove = useAction(async () => {
    if (!p.mailbox) return;
    await api.deleteMailbox(p.id, p.mailbox.user);
    setTyped('');
    p.onDone(`Mailbox ${p.mailbox.address} deleted`);
  });
  const address = p.mailbox?.address ?? '';
  return (
    <Confirm
      open={p.mailbox !== null}
      title={`Delete ${address}?`}
      confirmLabel="Delete the mailbox"
      busy={remove.busy}
      error={remove.error}
      onConfirm={() => {
        if (typed.trim().toLowerCase() !== address.toLowerCase()) {
          remove.setError(`Type ${address} to confirm.`);
          return;
        }
        void remove.run();
      }}
      onCancel={() => {
        setTyped('');
        remove.setError('');
        p.onCancel();
      }}
    >
      <p>The mailbox and all its mail are removed for good, and it leaves every alias that forwards to it.</p>
      <Field label={`Type ${address} to confirm`} value={typed} onInput={setTyped} autoComplete="off" />
    </Confirm>
  );
}

function MailboxTable(p: { id: number; list: MailboxList; onChanged: () => void }) {
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [editing, setEditing] = useState<Editing>(null);
  const [deleting, setDeleting] = useState<Mailbox | null>(null);
  const [notice, setNotice] = useState('');
  const needle = search.trim().toLowerCase();
  const shown = needle ? p.list.users.filter((u) => u.address.toLowerCase().includes(needle)) : p.list.users;
  const pages = Math.max(1, Math.ceil(shown.length / pageSize));
  const current = Math.min(page, pages - 1);
  const rows = shown.slice(current * pageSize, (current + 1) * pageSize);
  // Above the list and again below it, so a long page needs no scrolling back to move on.
  const pager = (
    <>
      <Button kind="secondary" disabled={current === 0} onClick={() => setPage(current - 1)}>
        Previous page
      </Button>
      <span>
        {current * pageSize + 1}–{current * pageSize + rows.length} of {shown.length}
      </span>
      <Button kind="secondary" disabled={current >= pages - 1} onClick={() => setPage(current + 1)}>
        Next page
      </Button>
    </>
  );
  const done = (text: string) => {
    setEditing(null);
    setDeleting(null);
    setNotice(text);
    p.onChanged();
  };
  return (
    <>
      <Field
        label="Search mailboxes"
        value={search}
        onInput={(v) => {
          setSearch(v);
          setPage(0);
        }}
        autoComplete="off"
      />
      {notice && <Notice>{notice}</Notice>}
      {pages > 1 && (
        <nav class="actions" aria-label="Mailbox pages">
          {pager}
        </nav>
      )}
      {shown.length === 0 ? (
        <p class="muted">{p.list.users.length === 0 ? 'No mailboxes yet.' : 'No mailbox matches the search.'}</p>
      ) : (
        <Table
          caption="Mailboxes"
          columns={['Address', 'Usage', 'Messages', 'Actions']}
          rows={rows.map((u) => [
            <AddressText address={u.address} />,
            usageText(u),
            String(u.messages),
            <div class="actions">
              <RowButton label={`Change the password of ${u.address}`} onClick={() => setEditing({ kind: 'password', mailbox: u })}>
                Password
              </RowButton>
              <RowButton label={`Set the quota of ${u.address}`} onClick={() => setEditing({ kind: 'quota', mailbox: u })}>
                Quota
              </RowButton>
              <RowButton label={`Delete ${u.address}`} danger onClick={() => setDeleting(u)}>
                Delete
              </RowButton>
            </div>,
          ])}
        />
      )}
      {pages > 1 && <div class="actions">{pager}</div>}
      {editing && <MailboxEditor key={`${editing.kind}-${editing.mailbox.user}`} id={p.id} editing={editing} onDone={done} onCancel={() => setEditing(null)} />}
      <DeleteMailbox id={p.id} mailbox={deleting} onDone={done} onCancel={() => setDeleting(null)} />
    </>
  );
}

/** The domain's mailboxes as the mail server lists them, their aliases and alias domains. */
export function MailboxesTab(p: { domain: EmailServer; onChanged: () => void; onCount?: (n: number | null) => void }) {
  const id = p.domain.id;
  const [users, setUsers] = useState<MailboxList | string | undefined>(undefined);
  const load = useAction(async () => {
    const list = (await api.listMailboxes(id)).users;
    setUsers(list);
    p.onCount?.(typeof list === 'string' ? null : list.users.length);
  });
  useEffect(() => void load.run(), [id]);

  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [quota, setQuota] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [added, setAdded] = useState('');
  const add = useAction(async () => {
    setAdded('');
    const e = { name: mailboxName(name), password: check.password(password), quota: quotaCheck(quota) };
    setErrors(e);
    if (!valid(e)) return;
    const r = await api.addMailbox(id, name.trim(), password, quota.trim() ? Number(quota.trim()) : undefined);
    setAdded(`${r.message}: ${name.trim()}@${p.domain.domain}`);
    setName('');
    setPassword('');
    setQuota('');
    p.onChanged();
    await load.run();
  });

  const count = typeof users === 'object' ? users.users.length : null;
  return (
    <>
      <Card title={count === null ? 'Mailboxes' : `Mailboxes (${count})`}>
        {load.error && <ErrorAlert error={load.error} />}
        {typeof users === 'string' && <Output label="Mailboxes" text={users} />}
        {typeof users === 'object' && <MailboxTable id={id} list={users} onChanged={() => void load.run()} />}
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
          <Field label="Quota in MB" value={quota} onInput={setQuota} error={errors.quota} hint="Leave empty for no quota." inputMode="numeric" />
          <div class="actions">
            <Button type="submit" busy={add.busy}>
              Add the mailbox
            </Button>
          </div>
        </Form>
        {added && <Notice>{added}</Notice>}
      </Card>
      <AliasesCard domain={p.domain} />
      <DomainAliasesCard domain={p.domain} />
      <ImportCard domain={p.domain} onImported={() => void load.run()} />
    </>
  );
}
