import { useEffect, useState } from 'preact/hooks';
import { api, type AccountSummary } from '../api';
import { Alert, Card, useAction } from '../ui';
import { accountApi, adminAuditExportURL } from './api';
import { AuditLog } from './AuditLog';

// The administrator's audit log: every account's changes, sign-ins and failed sign-ins.
export function AdminAudit() {
  const [accounts, setAccounts] = useState<AccountSummary[] | null>(null);
  const load = useAction(async () => setAccounts(await api.listAccounts()));
  // Without the list of accounts the log still shows, with account numbers in place of addresses.
  useEffect(() => void load.run().then(() => setAccounts((a) => a ?? [])), []);
  return (
    <>
      <h1>Audit log</h1>
      {load.error && <Alert>{load.error}</Alert>}
      <Card>
        {accounts === null ? (
          <p class="muted">Loading…</p>
        ) : (
          <AuditLog
            caption="Audit log"
            filterLabel="Filter the audit log"
            load={accountApi.adminAudit}
            accounts={accounts}
            exportURL={adminAuditExportURL}
          />
        )}
      </Card>
    </>
  );
}
