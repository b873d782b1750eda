import { useEffect, useState } from 'preact/hooks';
import { api, type EmailServer, type Relay } from '../api';
import { RelayTest } from '../RelayTest';
import { Button, Card, ErrorAlert, Field, Form, Notice, useAction, When } from '../ui';

// Outgoing mail through a smarthost instead of direct delivery.
export function RelayTab(p: { domain: EmailServer }) {
  const id = p.domain.id;
  const [relay, setRelay] = useState<Relay | null | undefined>(undefined);
  const [endpoint, setEndpoint] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [endpointError, setEndpointError] = useState('');
  const [result, setResult] = useState<{ message?: string; warning?: string } | null>(null);

  const load = useAction(async () => {
    const r = await api.relayPage(id);
    setRelay(r.relay);
    setEndpoint(r.relay?.smtp_endpoint ?? '');
    setUsername(r.relay?.smtp_username ?? '');
  });
  useEffect(() => void load.run(), [id]);

  const apply = async (e: string, u: string, pw: string) => {
    const r = await api.saveRelay(id, e, u, pw);
    setRelay(r.relay);
    setEndpoint(r.relay?.smtp_endpoint ?? '');
    setUsername(r.relay?.smtp_username ?? '');
    setPassword('');
    setResult(r);
  };
  const save = useAction(async () => {
    setResult(null);
    const e = !endpoint.trim()
      ? 'SMTP endpoint is required'
      : /^(\[[0-9a-fA-F:.]+\]|[a-zA-Z0-9.-]+)(:\d{1,5})?$/.test(endpoint.trim())
        ? ''
        : 'Enter the relay as host or host:port, for example smtp.example.net:587';
    setEndpointError(e);
    if (e) return;
    await apply(endpoint.trim(), username, password);
  });
  // An empty endpoint takes this domain's relay off the mail stack.
  const remove = useAction(async () => {
    setResult(null);
    await apply('', '', '');
  });

  return (
    <Card title="Outbound relay">
      <p>Outgoing mail of this server is handed to an SMTP relay (a smarthost) instead of being delivered directly.</p>
      {load.error && <ErrorAlert error={load.error} />}
      {relay && (
        <p class="muted">
          Saved relay: {relay.smtp_endpoint}
          {relay.smtp_username ? ` as ${relay.smtp_username}` : ''}, last changed <When iso={relay.updated_at} />.
        </p>
      )}
      {relay === undefined && !load.error && <p class="muted">Loading…</p>}
      {/* The form appears once the saved settings are in, so a late answer never overwrites typing. */}
      {relay !== undefined && (
      <Form onSubmit={() => void save.run()} error={save.error || remove.error} label="Outbound relay">
        <Field label="SMTP endpoint" value={endpoint} onInput={setEndpoint} error={endpointError} placeholder="smtp.example.net:587" autoComplete="off" required />
        <Field label="User name" value={username} onInput={setUsername} autoComplete="off" />
        <Field
          label="Password"
          type="password"
          value={password}
          onInput={setPassword}
          hint={relay ? 'The saved password is never shown; enter it again to save.' : undefined}
          autoComplete="new-password"
        />
        <div class="actions">
          <Button type="submit" busy={save.busy}>
            Save and apply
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
      {/* From the domain's postmaster: mail from the domain leaves through its own relay. */}
      {relay && (
        <RelayTest
          send={async (to) => ({
            ...(await api.sendTestEmail(id, to, 'Relay test', '')),
            from: `postmaster@${p.domain.domain}`,
          })}
        />
      )}
    </Card>
  );
}
