import { useEffect, useState } from 'preact/hooks';
import { api, type EmailServer } from '../api';
import { linkClick } from '../router';
import { ErrorAlert } from '../ui';
import { Ownership } from '../admin/Ownership';
import { CertificatesTab } from './CertificatesTab';
import { DnsTab } from './DnsTab';
import { FilterTab } from './FilterTab';
import { MailboxesTab } from './MailboxesTab';
import { RelayTab } from './RelayTab';
import { SetupTab } from './SetupTab';
import { ToolsTab } from './ToolsTab';

const tabs = [
  { id: 'setup', title: 'Setup' },
  { id: 'mailboxes', title: 'Mailboxes' },
  { id: 'certificates', title: 'Certificates' },
  { id: 'dns', title: 'DNS' },
  { id: 'relay', title: 'Relay' },
  { id: 'filter', title: 'Filter' },
  { id: 'tools', title: 'Tools' },
];

// One mail domain: its setup, mailboxes, certificates, DNS, relay and monitoring tools.
export function DomainView(p: { id: number; tab: string }) {
  const [domain, setDomain] = useState<EmailServer | null>(null);
  const [error, setError] = useState('');
  // As the mail server lists them, once the mailbox tab has read the list.
  const [mailboxes, setMailboxes] = useState<number | null>(null);
  useEffect(() => {
    setDomain(null);
    setError('');
    setMailboxes(null);
    api
      .getDomain(p.id)
      .then(setDomain)
      .catch((e) => setError(e.message));
  }, [p.id]);

  if (error) {
    return (
      <>
        <h1>Mail domain</h1>
        <ErrorAlert error={error} />
      </>
    );
  }
  if (!domain) return <p class="muted">Loading…</p>;
  const tab = tabs.some((t) => t.id === p.tab) ? p.tab : 'setup';
  const base = `/domains/${domain.id}`;
  return (
    <>
      <p class="crumbs">
        <a href="/domains" onClick={(e) => linkClick(e, '/domains')}>
          Mail domains
        </a>{' '}
        / {domain.domain}
      </p>
      <h1>{domain.domain}</h1>
      <p class="muted">
        Mail host {domain.subdomain}.{domain.domain}
        {mailboxes !== null && ` · ${mailboxes} mailbox${mailboxes === 1 ? '' : 'es'}`}
      </p>
      <nav class="tabs" aria-label="Domain sections">
        {tabs.map((t) => (
          <a
            href={`${base}/${t.id}`}
            aria-current={t.id === tab ? 'page' : undefined}
            onClick={(e) => linkClick(e, `${base}/${t.id}`)}
          >
            {t.title}
          </a>
        ))}
      </nav>
      {!domain.verified && <Ownership domain={domain} onVerified={() => void api.getDomain(domain.id).then(setDomain)} />}
      <div class="tab-body">
        {tab === 'setup' && <SetupTab domain={domain} />}
        {tab === 'mailboxes' && <MailboxesTab domain={domain} onChanged={() => api.getDomain(domain.id).then(setDomain)} onCount={setMailboxes} />}
        {tab === 'certificates' && <CertificatesTab domain={domain} />}
        {tab === 'dns' && <DnsTab domain={domain} />}
        {tab === 'relay' && <RelayTab domain={domain} />}
        {tab === 'filter' && <FilterTab domain={domain} />}
        {tab === 'tools' && <ToolsTab domain={domain} />}
      </div>
    </>
  );
}
