import type { ComponentChildren } from 'preact';
import { api, type User } from '../api';
import { DomainView } from '../domain/DomainView';
import { linkClick, segments } from '../router';
import { Button, ErrorAlert, useAction } from '../ui';
import { Dashboard } from './Dashboard';
import { Domains } from './Domains';
import { Queue } from './Queue';
import { Host } from './Host';
import { Profile } from './Profile';
import { Security } from '../account/Security';
import { AdminAudit } from '../account/AdminAudit';
import { System } from './System';
import { Accounts } from '../admin/Accounts';
import { HostRelay } from '../admin/HostRelay';
import { Backup } from '../admin/Backup';
import { Antivirus } from '../admin/Antivirus';

function NavLink(p: { href: string; current: boolean; children: ComponentChildren }) {
  return (
    <a href={p.href} aria-current={p.current ? 'page' : undefined} onClick={(e) => linkClick(e, p.href)}>
      {p.children}
    </a>
  );
}

// The signed-in panel: a bar with one link per area, and the view the path names.
export function Panel(p: { user: User; path: string; onUser: (u: User) => void; onSignedOut: (message: string) => void }) {
  const parts = segments(p.path);
  const area = parts[0] ?? 'dashboard';
  const logout = useAction(async () => {
    const r = await api.logout();
    p.onSignedOut(r.message);
  });

  // Host operations are the administrator's; a user's bar does not offer them.
  const admin = p.user.role === 'admin';
  let view;
  if (area === 'domains' && parts[1]) {
    const id = Number(parts[1]);
    view = Number.isSafeInteger(id) && id > 0 ? <DomainView id={id} tab={parts[2] ?? 'setup'} /> : <NotFound />;
  } else if (area === 'dashboard' || area === 'login') view = <Dashboard admin={admin} />;
  else if (area === 'domains') view = <Domains admin={admin} />;
  else if (area === 'host') {
    view = (
      <>
        <Host />
        {admin && <HostRelay />}
        {admin && <Antivirus />}
      </>
    );
  } else if (area === 'system' && admin) view = <System />;
  else if (area === 'queue' && admin) view = <Queue />;
  else if (area === 'accounts' && admin) view = <Accounts selfId={p.user.id} />;
  else if (area === 'backup' && admin) view = <Backup />;
  else if (area === 'profile') view = <Profile user={p.user} onUser={p.onUser} onDeleted={p.onSignedOut} />;
  else if (area === 'security') view = <Security />;
  else if (area === 'audit' && admin) view = <AdminAudit />;
  else view = <NotFound />;

  return (
    <>
      <header class="topbar">
        <span class="brand">drovanel email</span>
        <nav aria-label="Main">
          <NavLink href="/" current={area === 'dashboard' || area === 'login'}>
            Dashboard
          </NavLink>
          <NavLink href="/domains" current={area === 'domains'}>
            Mail domains
          </NavLink>
          <NavLink href="/host" current={area === 'host'}>
            Host
          </NavLink>
          {admin && (
            <NavLink href="/system" current={area === 'system'}>
              System
            </NavLink>
          )}
          {admin && (
            <NavLink href="/queue" current={area === 'queue'}>
              Mail queue
            </NavLink>
          )}
          {admin && (
            <NavLink href="/accounts" current={area === 'accounts'}>
              Accounts
            </NavLink>
          )}
          {admin && (
            <NavLink href="/backup" current={area === 'backup'}>
              Backup
            </NavLink>
          )}
          <NavLink href="/profile" current={area === 'profile'}>
            Profile
          </NavLink>
          <NavLink href="/security" current={area === 'security'}>
            Security
          </NavLink>
          {admin && <NavLink href="/audit" current={area === 'audit'}>Audit log</NavLink>}
        </nav>
        <div class="who">
          <span class="muted">{p.user.email}</span>
          <Button kind="secondary" busy={logout.busy} onClick={() => void logout.run()}>
            Log out
          </Button>
        </div>
      </header>
      {logout.error && <ErrorAlert error={logout.error} />}
      <main id="main" class="page">
        {view}
      </main>
    </>
  );
}

function NotFound() {
  return (
    <>
      <h1>Not found</h1>
      <p>
        This page does not exist. <a href="/domains" onClick={(e) => linkClick(e, '/domains')}>Go to the mail domains</a>.
      </p>
    </>
  );
}
