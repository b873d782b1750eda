// The account-security endpoints: two-factor sign-in, API tokens, the audit log.
import { request } from '../api';

export interface TwoFactorStatus {
  enabled: boolean;
  required: boolean;
  recovery_codes_left: number;
}
export interface ApiToken {
  id: number;
  name: string;
  scope: 'read' | 'write';
  expires_at: string;
  allowed_cidrs: string[];
  last_used_at: string | null;
  created_at: string;
}
export interface AuditEntry {
  id: number;
  created_at: string;
  user_id: number | null;
  auth: string;
  client_address: string;
  action: string;
  target: Record<string, unknown> | string | null;
  status: number;
}
export interface AuditPage {
  entries: AuditEntry[];
  next_before_id: number | null;
}

export const accountApi = {
  twoFactor: () => request<TwoFactorStatus>('GET', '/api/auth/2fa'),
  setupTwoFactor: () => request<{ secret: string; otpauth_uri: string }>('POST', '/api/auth/2fa/setup', {}),
  enableTwoFactor: (code: string) => request<{ recovery_codes: string[] }>('POST', '/api/auth/2fa/enable', { code }),
  disableTwoFactor: (password: string, code: string) =>
    request<{ message: string }>('POST', '/api/auth/2fa/disable', { password, code }),
  tokens: () => request<ApiToken[]>('GET', '/api/tokens'),
  createToken: (name: string, scope: string, expiresInDays: number, allowedCidrs: string[]) =>
    request<ApiToken & { token: string }>('POST', '/api/tokens', {
      name,
      scope,
      expires_in_days: expiresInDays,
      allowed_cidrs: allowedCidrs,
    }),
  revokeToken: (id: number) => request<{ message: string }>('DELETE', `/api/tokens/${id}`),
  /** One's own rows, newest first. */
  audit: (filters: AuditFilters) => request<AuditPage>('GET', `/api/audit${auditQuery(filters)}`),
  /** Every account's rows, for administrators. */
  adminAudit: (filters: AuditFilters) => request<AuditPage>('GET', `/api/admin/audit${auditQuery(filters)}`),
};

/** The export of every row the filters match, one JSON object a line (a download). */
export const adminAuditExportURL = (filters: AuditFilters) =>
  `/api/admin/audit${auditQuery({ ...filters, before_id: undefined, format: 'ndjson' })}`;

export interface AuditFilters {
  user_id?: string;
  action?: string;
  /** A date (2026-01-02) or a UTC time (2026-01-02T15:04:05Z). */
  since?: string;
  /** The page of rows older than this one. */
  before_id?: number | null;
  format?: 'ndjson';
}

/** The query string of an audit request ('' without filters); empty filters are left out. */
export function auditQuery(f: AuditFilters): string {
  const q = new URLSearchParams();
  for (const key of ['user_id', 'action', 'since', 'before_id', 'format'] as const) {
    const v = f[key];
    if (v !== undefined && v !== null && String(v).trim() !== '') q.set(key, String(v).trim());
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

/** An audit row's target as one line of text. */
export function targetText(target: AuditEntry['target']): string {
  if (target === null || target === undefined) return '';
  if (typeof target === 'string') return target;
  return Object.entries(target)
    .map(([k, v]) => `${k}=${v !== null && typeof v === 'object' ? JSON.stringify(v) : String(v)}`)
    .join(', ');
}
