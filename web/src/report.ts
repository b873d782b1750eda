// Unexpected front-end errors go to the panel's log (POST /api/logs), a few per page at most, so
// an operator finds them in the service's log. Nothing of the user's input is sent, only the
// error. The panel keeps 2 KB of a report and at most 10 a minute from one address, and removes
// anything that looks like a password or token; the stack is cut here so the message survives.
let sent = 0;
const maxReports = 10;

export function reportError(kind: string, error: unknown, extra: Record<string, unknown> = {}): void {
  if (sent >= maxReports) return;
  sent++;
  const e = error instanceof Error ? error : null;
  const body = JSON.stringify({
    level: 'error',
    kind,
    message: e ? e.message : String(error),
    stack: e?.stack?.slice(0, 1200) ?? '',
    page: location.pathname,
    userAgent: navigator.userAgent,
    ...extra,
  });
  fetch('/api/logs', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body, keepalive: true }).catch(
    () => undefined,
  );
}

export function installErrorReporting(): void {
  addEventListener('error', (ev) => reportError('error', ev.error ?? ev.message, { source: ev.filename, line: ev.lineno }));
  addEventListener('unhandledrejection', (ev) => reportError('unhandledrejection', ev.reason));
}
