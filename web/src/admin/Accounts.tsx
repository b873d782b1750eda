import { useEffect, useState } from 'preact/hooks';
import { api, type AccountSummary, type Role } from '../api';
import { Alert, Button, Card, Confirm, Notice, Table, useAction } from '../ui';

// The administrator's accounts page: every account with its role and number of mail domains;
// promote, demote, remove (which takes the account's domains off the host first).
export function Accounts(p: { selfId: number }) {
  const [accounts, setAccounts] = useState<AccountSummary[] | undefined>(undefined);
  const [removing, setRemoving] = useState<AccountSummary | null>(null);
  const [notice, setNotice] = useState('');

  const load = useAction(async () => setAccounts(await api.listAccounts()));
  useEffect(() => void load.run(), []);

  const setRole = useAction(async (a: AccountSummary, role: Role) => {
    setNotice('');
    await api.setAccountRole(a.id, role);
    setNotice(`${a.email} is now ${role === 'admin' ? 'an administrator' : 'a user'}.`);
    await load.run();
  });
  const remove = useAction(async () => {
    if (!removing) return;
    const r = await api.deleteAccount(removing.id);
    setNotice(r.message);
    setRemoving(null);
    await load.run();
  });

  return (
    <>
      <h1>Accounts</h1>
      {load.error && <Alert>{load.error}</Alert>}
      {setRole.error && <Alert>{setRole.error}</Alert>}
      {notice && <Notice>{notice}</Notice>}
      <Card>
        {accounts === undefined && !load.error && <p class="muted">Loading…</p>}
        {accounts && (
          <Table
            caption="Accounts"
            columns={['Name', 'E-mail', 'Role', 'Mail domains', 'Since', 'Actions']}
            rows={accounts.map((a) => [
              a.name,
              a.email,
              a.role === 'admin' ? 'Administrator' : 'User',
              String(a.domains),
              new Date(a.created_at).toLocaleDateString(),
              <div class="actions">
                <Button
                  kind="secondary"
                  busy={setRole.busy}
                  onClick={() => void setRole.run(a, a.role === 'admin' ? 'user' : 'admin')}
                >
                  {a.role === 'admin' ? 'Make user' : 'Make administrator'}
                </Button>
                {a.id !== p.selfId && (
                  <Button kind="danger" onClick={() => setRemoving(a)}>
                    Remove
                  </Button>
                )}
              </div>,
            ])}
          />
        )}
      </Card>
      <Confirm
        open={removing !== null}
        title="Remove account"
        confirmLabel="Remove account"
        busy={remove.busy}
        error={remove.error}
        onConfirm={() => void remove.run()}
        onCancel={() => {
          remove.setError('');
          setRemoving(null);
        }}
      >
        <p>
          {removing?.email} and its {removing?.domains ?? 0} mail domain(s) are removed from this host. Their mail is
          archived where only root can read it.
        </p>
      </Confirm>
    </>
  );
}
