// The typed client of the panel's JSON API: one function per endpoint, the answer shapes written
// once. Every request goes to the page's own origin, so the session cookie travels with it and a
// strict Content-Security-Policy (connect-src 'self') holds.

export type Status =
  | 'needs_update'
  | 'needs_ssl'
  | 'needs_setup'
  | 'setup_running'
  | 'needs_db_setup'
  | 'needs_register'
  | 'ready';

export interface User {
  id: number;
  name: string;
  email: string;
  email_verified_at: string | null;
  created_at: string;
  updated_at: string;
  /** The host's administrator, or an account that owns only its mail domains. */
  role: Role;
}

export type Role = 'admin' | 'user';

/** An account as the administrator's list shows it. */
export interface AccountSummary {
  id: number;
  name: string;
  email: string;
  role: Role;
  created_at: string;
  domains: number;
}

export interface HostRelay {
  smtp_endpoint: string;
  smtp_username: string;
  updated_at: string;
}

/** What verify-ownership looked up when the proof was not found. */
export interface OwnershipCheck {
  error: string;
  txt: { name: string; expected: string; found: string[]; error: string | null };
  cloudflare: { checked: boolean; zone_found: boolean; error: string | null };
}

export interface Server {
  id: number;
  user_id: number;
  name: string;
  public_ip: string;
  setup_status: string;
  created_at: string;
  updated_at: string;
}

export interface EmailServer {
  id: number;
  domain: string;
  subdomain: string;
  num_seats: number;
  user_id: number;
  created_at: string;
  updated_at: string;
  /** False until the owner has proved control of the name; until then it stays off the mail stack. */
  verified: boolean;
  /** The TXT record that proves control, while not verified. */
  verification: { txt_name: string; txt_value: string } | null;
  /** Only in the administrator's list of every account's domains. */
  owner?: { id: number; name: string; email: string };
}

/** A mail domain's filter: spam scores (header, Junk, reject), greylisting, messages a mailbox may send an hour. */
export interface FilterSettings {
  add_header: number;
  junk: number;
  reject: number;
  greylist: boolean;
  send_limit: number;
}

/** One of the filter's verdicts on a message of the domain. */
export interface FilterVerdict {
  time: string;
  sender: string;
  recipient: string;
  score: number;
  action: string;
}

/** A mailbox that reached its domain's send limit: when its first message over the limit was held back. */
export interface SendLimitHit {
  mailbox: string;
  time: string;
  /** Messages per hour it was allowed then. */
  limit: number;
}

/** Virus scanning of the host (ClamAV), the administrator's switch. */
export interface AntivirusState {
  enabled: boolean;
  running: boolean;
  signatures: boolean;
  /** What keeps scanning from working, or "". */
  detail: string;
  memory_needed_bytes: number;
  memory_total_bytes: number;
}

export interface Relay {
  id: number;
  email_server_id: number;
  smtp_endpoint: string;
  smtp_username: string;
  created_at: string;
  updated_at: string;
}

export interface DNSRecord {
  id?: string;
  type: string;
  name: string;
  content: string;
  ttl?: number;
  proxied?: boolean;
  priority?: number;
}

/**
 * One check of verify-dns. The domain's own records (A, MX, SPF, DMARC, DKIM) pass or fail and
 * decide all_pass; the host's reverse DNS and blocklists pass or warn; MTA-STS and TLS-RPT are
 * info while the domain publishes none.
 */
export type DNSCheckStatus = 'pass' | 'fail' | 'warn' | 'info';

export interface DNSCheck {
  record: string;
  name: string;
  expected: string;
  actual: string;
  pass: boolean;
  detail: string;
  status: DNSCheckStatus;
}

/** The saved Cloudflare token of a mail domain, without the token itself. */
export interface CloudflareToken {
  id: number;
  email_server_id: number;
  created_at: string;
  updated_at: string;
}

// The documents the agent prints and the panel passes on unread. When the agent printed
// something that is not one JSON value, the panel passes its text instead.

/** One mailbox, as the agent's `listUsers` lists it. */
export interface Mailbox {
  address: string;
  /** The part of the address before the @. */
  user: string;
  size_bytes: number;
  messages: number;
  /** The mailbox's quota in MB; 0 or absent: none. */
  quota_mb?: number;
  /** What the quota counts, in bytes. */
  used_bytes?: number;
}

/** One address alias of a mail domain: a forwarder, or the catch-all when `source` is "@". */
export interface MailAlias {
  id: number;
  source: string;
  destinations: string[];
  created_at: string;
}

/** A domain whose every address delivers to the same local part of the mail domain. */
export interface DomainAlias {
  id: number;
  domain: string;
  /** False until its owner has published the TXT record below. */
  verified: boolean;
  verification: { txt_name: string; txt_value: string } | null;
  created_at: string;
}

export interface MailboxList {
  domain: string;
  users: Mailbox[];
}

/** One certificate, as the agent's `getCertificates` lists it; an unreadable file has only `error`. */
export interface Certificate {
  /** The host name the certificate is kept under, or "default" for the mail host's fallback. */
  name: string;
  path: string;
  error?: string;
  /** The names the certificate covers, comma separated. */
  names?: string;
  issuer?: string;
  self_signed?: boolean;
  not_before?: string;
  not_after?: string;
  days_left?: number;
  /** The services that present it ("postfix, dovecot"), empty when none does. */
  used_by?: string;
}

export interface CertificateList {
  domain: string;
  /** The domain's mail host. */
  host: string;
  certificates: Certificate[];
}

/** The agent's `healthcheck` report of the whole mail host. */
export interface HealthReport {
  /** Every service runs, every port listens, no certificate has expired and every DKIM key is present. */
  ok: boolean;
  checked_at: string;
  services: { name: string; state: 'running' | 'stopped' | 'failed' }[];
  ports: { port: number; name: string; listening: boolean }[];
  /** Messages in Postfix's queues. */
  queue_size: number;
  /** Where the mail store's disk space was measured; absent when it could not be. */
  disk_path?: string;
  disk_free_bytes?: number;
  disk_total_bytes?: number;
  disk_free_percent?: number;
  certificates: { name: string; days_left: number; not_after: string; self_signed: boolean }[];
  dkim: { domain: string; selector: string; key_present: boolean }[];
}

/** How an item of the dashboard stands. */
export type Level = 'green' | 'amber' | 'red';

/** GET /api/dashboard: the host's state from one health check; `host` for administrators only. */
export interface Dashboard {
  checked_at: string | null;
  /** Set when the health check could not run; the domains are still listed. */
  agent_error?: string;
  /** Every service of the mail stack the agent reports, in its order. */
  services: { name: string; state: string; level: Level }[];
  ports: { port: number; name: string; listening: boolean; level: Level }[];
  certificates: { name: string; days_left: number; not_after: string; self_signed: boolean; level: Level }[];
  domains: {
    id: number;
    domain: string;
    verified: boolean;
    /** null when the health check did not run. */
    dkim_key: boolean | null;
    dns_checked_at: string | null;
    dns_all_pass: boolean | null;
    dns_failed: number;
    /** Mailboxes that reached the send limit in the last day (absent from an older panel). */
    send_limit_hits?: SendLimitHit[];
    level: Level;
  }[];
  host?: {
    queue_size?: number;
    queue_level?: Level;
    disk?: { path: string; free_bytes: number; total_bytes: number; free_percent: number; level: Level } | null;
    /** The last successful backup's age and the last run's failure, when backups are known. */
    backup?: {
      configured: boolean;
      state: 'ok' | 'amber' | 'red' | 'unconfigured';
      last_success: string | null;
      age_hours: number | null;
      last_error: string | null;
      level: Level;
    };
  };
}

/** One message waiting in the mail queue. */
export interface QueuedMessage {
  id: string;
  queue: string;
  /** Empty for a bounce. */
  sender: string;
  recipients: string[];
  size: number;
  arrival_time: string;
  age_seconds: number;
  /** Why the last delivery attempt failed; empty when none is known. */
  reason: string;
}

export interface QueueList {
  /** Messages in the queue; more than listed past the agent's limit. */
  total: number;
  messages: QueuedMessage[];
}

export interface JobAnswer {
  output: string;
  exit_code: number;
}

export interface BackupSettings {
  repository: string;
  s3_key_id: string;
  schedule_time: string;
  keep_daily: number;
  keep_weekly: number;
  keep_monthly: number;
  password_set: boolean;
  s3_secret_set: boolean;
  updated_at: string;
}

export interface BackupHealth {
  configured: boolean;
  state: 'ok' | 'amber' | 'red' | 'unconfigured';
  last_success: string | null;
  age_hours: number | null;
  last_error: string | null;
}

export interface BackupRun {
  id: number;
  kind: 'backup' | 'check' | 'restore';
  started_at: string;
  finished_at: string | null;
  ok: boolean | null;
  error: string;
}

export interface BackupSnapshot {
  id: string;
  short_id: string;
  time: string;
  added_bytes: number | null;
}

export interface BackupForm {
  repository: string;
  password: string;
  s3_key_id: string;
  s3_secret: string;
  schedule_time: string;
  keep_daily: number;
  keep_weekly: number;
  keep_monthly: number;
}

export type RestoreScope = 'mailbox' | 'domain' | 'all';

export interface Message {
  message: string;
}

/** An answer other than 2xx: the status and the API's own error text. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly body: unknown = null,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

type Listener = (e: ApiError) => void;
const unauthorizedListeners = new Set<Listener>();
const setupListeners = new Set<(status: Status) => void>();

/** Called when a signed-in request answers 401 (the session ended). */
export function onUnauthorized(l: Listener): () => void {
  unauthorizedListeners.add(l);
  return () => unauthorizedListeners.delete(l);
}

/** Called when a request finds the panel back in the wizard (503 setup_required). */
export function onSetupRequired(l: (status: Status) => void): () => void {
  setupListeners.add(l);
  return () => setupListeners.delete(l);
}

/** The text a failed answer shows the user: the API's `error`, else the body, else the status. */
export function errorText(status: number, body: unknown, raw: string): string {
  if (body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string') {
    return (body as { error: string }).error;
  }
  const text = raw.trim();
  if (text && text.length < 300 && !text.startsWith('<')) return text;
  return `The panel answered with status ${status}`;
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers = { ...init.headers, 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, 'The panel cannot be reached. Check the connection and try again.');
  }
  const raw = await res.text();
  let parsed: unknown = null;
  try {
    parsed = raw ? JSON.parse(raw) : null;
  } catch {
    parsed = null;
  }
  if (res.ok) return parsed as T;
  const err = new ApiError(res.status, errorText(res.status, parsed, raw), parsed);
  if (res.status === 401 && path !== '/api/auth/login') unauthorizedListeners.forEach((l) => l(err));
  if (res.status === 503 && parsed && (parsed as { error?: string }).error === 'setup_required') {
    const status = (parsed as { status: Status }).status;
    setupListeners.forEach((l) => l(status));
  }
  throw err;
}

const get = <T>(path: string) => request<T>('GET', path);
const put = <T>(path: string, body: unknown = {}) => request<T>('PUT', path, body);
const post = <T>(path: string, body: unknown = {}) => request<T>('POST', path, body);
const domain = (id: number, rest: string) => `/api/email-servers/${id}${rest}`;

export const api = {
  // Wizard
  setupStatus: () => get<{ status: Status }>('/api/setup/status'),
  startPackageUpdate: () => post<Message>('/api/setup/update'),
  monitorPackageUpdate: () => get<JobAnswer & { status?: Status }>('/api/setup/monitor-update'),
  generateSSL: (domainName: string, email: string) =>
    post<Message>('/api/setup/generate-ssl', { domain: domainName, email }),
  monitorSSL: () => get<JobAnswer>('/api/setup/monitor-ssl'),
  detectIP: () => get<{ ip: string }>('/api/setup/detect-ip'),
  runSetup: (name: string, publicIP: string) =>
    post<{ status: Status; message: string }>('/api/setup/run', { name, public_ip: publicIP }),
  monitorSetup: () => get<{ output: string; status: Status }>('/api/setup/monitor'),
  autoDatabase: () => post<{ status: Status; needs_manual?: boolean }>('/api/setup/auto-database'),
  database: (password: string) =>
    post<{ status: Status; message?: string; error?: string }>('/api/setup/database', { db_password: password }),
  registerAdmin: (name: string, email: string, password: string) =>
    post<User>('/api/setup/register', { name, email, password }),

  // Accounts
  login: (email: string, password: string, code?: string) =>
    post<User>('/api/auth/login', code === undefined ? { email, password } : { email, password, code }),
  logout: () => post<Message>('/api/logout'),
  me: () => get<User>('/api/auth/me'),
  forgotPassword: (email: string) => post<Message>('/api/auth/forgot-password', { email }),
  resetPassword: (token: string, password: string) =>
    post<Message>('/api/auth/reset-password', { token, password }),
  changePassword: (current: string, password: string) =>
    request<Message>('PUT', '/api/password', { current_password: current, password }),
  updateProfile: (name: string, email: string) => request<User>('PATCH', '/api/profile', { name, email }),
  deleteProfile: () => request<Message>('DELETE', '/api/profile'),

  // Host record
  getServer: () => get<{ server: Server | null; email_servers: EmailServer[] }>('/api/server'),
  saveServer: (name: string, publicIP: string) => post<Server>('/api/server', { name, public_ip: publicIP }),

  // Mail domains
  listDomains: () => get<EmailServer[]>('/api/email-servers'),
  createDomain: (domainName: string, subdomain: string) =>
    post<EmailServer>('/api/email-servers', { domain: domainName, subdomain }),
  getDomain: (id: number) => get<EmailServer>(domain(id, '')),
  deleteDomain: (id: number) => request<Message>('DELETE', domain(id, '')),
  setupDomain: (id: number) => post<Message & { output_file: string }>(domain(id, '/setup')),
  monitorDomainSetup: (id: number) => get<{ output: string; exit_code?: number }>(domain(id, '/monitor')),

  // Mailboxes
  listMailboxes: (id: number) => get<{ users: MailboxList | string }>(domain(id, '/get-users')),
  addMailbox: (id: number, username: string, password: string, quotaMB?: number) =>
    post<Message & { output: string }>(
      domain(id, '/add-user'),
      quotaMB ? { username, password, quota_mb: quotaMB } : { username, password },
    ),
  changeMailboxPassword: (id: number, username: string, password: string) =>
    post<Message & { output: string }>(domain(id, '/change-password'), { username, password }),
  deleteMailbox: (id: number, username: string) =>
    request<Message>('DELETE', domain(id, `/users/${encodeURIComponent(username)}`)),
  setMailboxQuota: (id: number, username: string, quotaMB: number) =>
    post<Message & { quota_mb: number }>(domain(id, '/set-quota'), { username, quota_mb: quotaMB }),
  importMailboxes: (id: number, csv: string) => post<Message & { output_file: string }>(domain(id, '/import-users'), { csv }),
  monitorImport: (id: number) => get<{ output: string; exit_code: number }>(domain(id, '/monitor-import')),

  // Aliases
  listAliases: (id: number) => get<MailAlias[]>(domain(id, '/aliases')),
  createAlias: (id: number, source: string, destinations: string[]) =>
    post<MailAlias>(domain(id, '/aliases'), { source, destinations }),
  deleteAlias: (id: number, aliasID: number) => request<Message>('DELETE', domain(id, `/aliases/${aliasID}`)),
  listDomainAliases: (id: number) => get<DomainAlias[]>(domain(id, '/domain-aliases')),
  createDomainAlias: (id: number, domainName: string) =>
    post<DomainAlias>(domain(id, '/domain-aliases'), { domain: domainName }),
  verifyDomainAlias: (id: number, aliasID: number) =>
    post<{ verified: boolean }>(domain(id, `/domain-aliases/${aliasID}/verify`)),
  deleteDomainAlias: (id: number, aliasID: number) =>
    request<Message>('DELETE', domain(id, `/domain-aliases/${aliasID}`)),

  // Certificates
  requestCertificate: (id: number) => post<Message & { output_file: string }>(domain(id, '/add-cert')),
  monitorCertificate: (id: number) => get<JobAnswer>(domain(id, '/monitor-cert')),
  listCertificates: (id: number) => get<{ certs: CertificateList | string }>(domain(id, '/get-certs')),

  // DNS
  dnsPage: (id: number) =>
    get<{ has_token: boolean; server: Server | null; email_server: EmailServer; cloudflare: CloudflareToken | null }>(
      domain(id, '/dns'),
    ),
  saveDNSToken: (id: number, apiKey: string) =>
    post<CloudflareToken>(domain(id, '/save-dns-api-token'), { api_key: apiKey }),
  testDNSToken: (id: number) => post<{ valid: boolean; message: string }>(domain(id, '/test-dns-api-token')),
  dnsRecords: (id: number) => get<DNSRecord[] | null>(domain(id, '/get-all-records')),
  addMX: (id: number) => post<DNSRecord>(domain(id, '/add-mx-records')),
  addSPF: (id: number) => post<DNSRecord>(domain(id, '/add-spf-record')),
  addDMARC: (id: number) => post<DNSRecord>(domain(id, '/add-dmarc-record')),
  addDKIM: (id: number) => post<DNSRecord>(domain(id, '/add-dkim-record')),
  verifyDNS: (id: number) => get<{ results: DNSCheck[]; all_pass: boolean }>(domain(id, '/verify-dns')),

  // Relay
  relayPage: (id: number) => get<{ email_server: EmailServer; relay: Relay | null }>(domain(id, '/outbound-relay')),
  saveRelay: (id: number, endpoint: string, username: string, password: string) =>
    post<{ relay: Relay | null; message?: string; warning?: string }>(domain(id, '/outbound-relay'), {
      smtp_endpoint: endpoint,
      smtp_username: username,
      smtp_password: password,
    }),

  // Monitoring tools
  healthcheck: (id: number) => post<{ result: HealthReport | string }>(domain(id, '/healthcheck')),
  /** The mail log as a file; an error answer is thrown with its text like every other. */
  downloadLogs: async (id: number): Promise<Blob> => {
    let res: Response;
    try {
      res = await fetch(domain(id, '/logs/download'), { credentials: 'same-origin' });
    } catch {
      throw new ApiError(0, 'The panel cannot be reached. Check the connection and try again.');
    }
    if (res.ok) return res.blob();
    const raw = await res.text();
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(raw);
    } catch {
      parsed = null;
    }
    throw new ApiError(res.status, errorText(res.status, parsed, raw), parsed);
  },
  sendTestEmail: (id: number, to: string, subject: string, body: string) =>
    post<Message & { output: string }>(domain(id, '/sendTest'), { to, subject, body }),

  // Filter
  filterSettings: (id: number) => get<{ settings: FilterSettings }>(domain(id, '/filter')),
  saveFilterSettings: (id: number, settings: Partial<FilterSettings>) =>
    put<Message & { settings: FilterSettings }>(domain(id, '/filter'), settings),
  filterHistory: (id: number) => get<{ verdicts: FilterVerdict[] }>(domain(id, '/filter/history')),
  filterLimitHits: (id: number) => get<{ hits: SendLimitHit[] }>(domain(id, '/filter/limit-hits')),
  antivirus: () => get<AntivirusState>('/api/admin/antivirus'),
  setAntivirus: (enabled: boolean) => request<Message>('PUT', '/api/admin/antivirus', { enabled }),
  monitorAntivirus: () => get<JobAnswer>('/api/admin/antivirus/monitor'),

  // Tenancy: proof of a domain, the administrator's accounts and host relay
  verifyOwnership: (id: number) => post<{ verified: boolean }>(domain(id, '/verify-ownership')),
  listAllDomains: () => get<EmailServer[]>('/api/email-servers?all=true'),
  listAccounts: () => get<AccountSummary[]>('/api/admin/users'),
  setAccountRole: (id: number, role: Role) => request<User>('PATCH', `/api/admin/users/${id}`, { role }),
  deleteAccount: (id: number) => request<Message>('DELETE', `/api/admin/users/${id}`),
  hostRelay: () => get<{ relay: HostRelay | null }>('/api/admin/relay'),
  testHostRelay: (to: string) => post<Message & { from: string; output: string }>('/api/admin/relay/test', { to }),
  saveHostRelay: (endpoint: string, username: string, password: string) =>
    post<{ relay: HostRelay | null; message?: string; warning?: string }>('/api/admin/relay', {
      smtp_endpoint: endpoint,
      smtp_username: username,
      smtp_password: password,
    }),

  // Backups
  backup: () => get<{ backup: BackupSettings | null; health: BackupHealth; runs: BackupRun[] }>('/api/admin/backup'),
  saveBackup: (form: BackupForm) => request<Message & { backup: BackupSettings }>('PUT', '/api/admin/backup', form),
  runBackup: () => post<Message>('/api/admin/backup/run'),
  monitorBackup: () => get<JobAnswer & { run: BackupRun | null }>('/api/admin/backup/monitor'),
  backupSnapshots: () => get<{ snapshots: BackupSnapshot[] }>('/api/admin/backup/snapshots'),
  restoreBackup: (snapshot: string, scope: RestoreScope, target: string) =>
    post<Message>('/api/admin/backup/restore', { snapshot, scope, target }),

  // System
  systemStatus: () => get<{ services: Record<string, string> }>('/api/system/status'),
  startSystemUpdate: () => post<Message>('/api/system/update'),
  monitorSystemUpdate: () => get<JobAnswer>('/api/system/update/monitor'),
  redownloadAgent: () => post<Message>('/api/system/redownload-agent'),
  // The operator's view
  dashboard: () => get<Dashboard>('/api/dashboard'),
  queue: () => get<QueueList>('/api/admin/queue'),
  queueDelete: (ids: string[]) => post<Message>('/api/admin/queue/delete', { ids }),
  queueRetry: (ids: string[]) => post<Message>('/api/admin/queue/retry', { ids }),
  queueFlush: () => post<Message>('/api/admin/queue/flush'),
  restartService: (name: string) => post<Message>(`/api/admin/services/${encodeURIComponent(name)}/restart`),
};
