import { useEffect, useState } from 'preact/hooks';
import { api, type HostRelay as Relay } from '../api';
import { RelayTest } from '../RelayTest';
import { Alert, Button, Card, Field, Form, Notice, useAction } from '../ui';

// The host's default relay, on the administrator's host page: it carries the mail of every
// domain that has no relay of its own.
export function HostRelay() {
  const [relay, setRelay] = useState<Relay | null | undefined>(undefined);
  const [endpoint, setEndpoint] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [endpointError, setEndpointError] = useState('');
  const [result, setResult] = useState<{ message?: string; warning?: string } | null>(null);

  const load = useAction(async () => {
    const r = await api.hostRelay();
    setRelay(r.relay);
    setEndpoint(r.relay?.smtp_endpoint ?? '');
    setUsername(r.relay?.smtp_username ?? '');
  });
  useEffect(() => void load.run(), []);

  const apply = async (e: string, u: string, pw: string) => {
    setResult(null);
    const r = await api.saveHostRelay(e, u, pw);
    setRelay(r.relay);
    setEndpoint(r.relay?.smtp_endpoint ?? '');
    setUsername(r.relay?.smtp_username ?? '');
    setPassword('');
    setResult(r);
  };
  const save = useAction(async () => {
    const e = !endpoint.trim()
      ? 'SMTP endpoint is required'
      : /^(\[[0-9a-fA-F:.]+\]|[a-zA-Z0-9.-]+)(:\d{1,5})?$/.test(endpoint.trim())
        ? ''
        : 'Enter the relay as host or host:port, for example smtp.example.net:587';
    setEndpointError(e);
    if (e) return;
    await apply(endpoint.trim(), username, password);
  });
  const remove = useAction(async () => apply('', '', ''));

  return (
    <Card title="Default relay for this host">
      <p class="muted">Mail of every domain without a relay of its own leaves through this smarthost.</p>
      {load.error && <Alert>{load.error}</Alert>}
      {relay === null && <p class="muted">No default relay: mail is delivered directly.</p>}
      {relay !== undefined && (
        <Form onSubmit={() => void save.run()} error={save.error || remove.error} label="Default relay">
          <Field label="SMTP endpoint" value={endpoint} onInput={setEndpoint} error={endpointError} placeholder="smtp.example.net:587" autoComplete="off" required />
          <Field label="Username" value={username} onInput={setUsername} autoComplete="off" />
          <Field label="Password" type="password" value={password} onInput={setPassword} autoComplete="new-password" />
          <div class="actions">
            <Button type="submit" busy={save.busy}>
              Apply relay
            </Button>
            {relay && (
              <Button kind="danger" busy={remove.busy} onClick={() => void remove.run()}>
                Remove relay
              </Button>
            )}
          </div>
        </Form>
      )}
      {result?.message && <Notice>{result.message}</Notice>}
      {result?.warning && <Notice kind="warning">{result.warning}</Notice>}
      {/* From the host's own name, which has no relay of its own. */}
      {relay && <RelayTest send={(to) => api.testHostRelay(to)} />}
    </Card>
  );
}
