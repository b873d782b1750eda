import { useEffect, useState } from 'preact/hooks';
import type { AccountSummary } from '../api';
import { Alert, Button, Field, Form, Table, When, useAction } from '../ui';
import { targetText, type AuditEntry, type AuditFilters, type AuditPage } from './api';

/**
 * A filterable table of audit rows, newest first, with older pages added below on request. Every
 * field is rendered as text. With `accounts` it is the administrator's view: an Account column
 * and filter; with `exportURL` a link downloads every row the applied filters match.
 */
export function AuditLog(p: {
  caption: string;
  filterLabel: string;
  load: (f: AuditFilters) => Promise<AuditPage>;
  accounts?: AccountSummary[];
  exportURL?: (f: AuditFilters) => string;
}) {
  const [userId, setUserId] = useState('');
  const [action, setAction] = useState('');
  const [since, setSince] = useState('');
  // The filters of the rows shown: the export and the next page follow them, not the draft.
  const [applied, setApplied] = useState<AuditFilters>({});
  const [entries, setEntries] = useState<AuditEntry[] | null>(null);
  const [next, setNext] = useState<number | null>(null);

  const search = useAction(async () => {
    const f: AuditFilters = { user_id: p.accounts ? userId : undefined, action, since };
    const page = await p.load(f);
    setApplied(f);
    setEntries(page.entries);
    setNext(page.next_before_id);
  });
  const older = useAction(async () => {
    if (next === null) return;
    const page = await p.load({ ...applied, before_id: next });
    setEntries((shown) => [...(shown ?? []), ...page.entries]);
    setNext(page.next_before_id);
  });
  useEffect(() => void search.run(), []);

  const emails = new Map((p.accounts ?? []).map((a) => [a.id, a.email]));
  const account = (id: number | null) => (id === null ? '—' : emails.get(id) ?? `account ${id}`);
  const columns = ['Time', ...(p.accounts ? ['Account'] : []), 'Action', 'Target', 'Result', 'Signed in by', 'Address'];

  return (
    <>
      <Form onSubmit={() => void search.run()} error={search.error} label={p.filterLabel} class="form inline">
        {p.accounts && (
          <div class="field">
            <label for="audit-account">Account</label>
            <select id="audit-account" value={userId} onChange={(e) => setUserId((e.target as HTMLSelectElement).value)}>
              <option value="">All accounts</option>
              {p.accounts.map((a) => (
                <option value={String(a.id)}>{a.email}</option>
              ))}
            </select>
          </div>
        )}
        <Field label="Action" value={action} onInput={setAction} placeholder="POST /api/tokens" />
        <Field label="Since" type="date" value={since} onInput={setSince} hint="From the start of this day (UTC)" />
        <div class="actions">
          <Button type="submit" kind="secondary" busy={search.busy}>
            Filter
          </Button>
          {p.exportURL && <a href={p.exportURL(applied)}>Download as NDJSON</a>}
        </div>
      </Form>
      {entries && entries.length === 0 && <p class="muted">Nothing recorded.</p>}
      {entries && entries.length > 0 && (
        <Table
          caption={p.caption}
          columns={columns}
          rows={entries.map((e) => [
            <When iso={e.created_at} />,
            ...(p.accounts ? [account(e.user_id)] : []),
            e.action,
            targetText(e.target),
            String(e.status),
            e.auth,
            e.client_address,
          ])}
        />
      )}
      {older.error && <Alert>{older.error}</Alert>}
      {next !== null && (
        <Button kind="secondary" busy={older.busy} onClick={() => void older.run()}>
          Show older entries
        </Button>
      )}
    </>
  );
}
