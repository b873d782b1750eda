import { useEffect, useState } from 'preact/hooks';
import { Alert, Button, Card, Field, Form, Notice, Table, useAction } from '../ui';
import { accountApi, type ApiToken, type TwoFactorStatus } from './api';
import { AuditLog } from './AuditLog';
import { QrCode } from './QrCode';

export function Security() {
  return (
    <>
      <h1>Security</h1>
      <TwoFactor />
      <Tokens />
      <Audit />
    </>
  );
}

function TwoFactor() {
  const [status, setStatus] = useState<TwoFactorStatus | null>(null);
  const [enrolment, setEnrolment] = useState<{ secret: string; otpauth_uri: string } | null>(null);
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const [codes, setCodes] = useState<string[] | null>(null);
  const load = useAction(async () => setStatus(await accountApi.twoFactor()));
  useEffect(() => void load.run(), []);
  const start = useAction(async () => setEnrolment(await accountApi.setupTwoFactor()));
  const enable = useAction(async () => {
    setCodes((await accountApi.enableTwoFactor(code.trim())).recovery_codes);
    setEnrolment(null);
    setCode('');
    await load.run();
  });
  const disable = useAction(async () => {
    await accountApi.disableTwoFactor(password, code.trim());
    setPassword('');
    setCode('');
    setCodes(null);
    await load.run();
  });

  return (
    <Card title="Two-factor sign-in">
      {load.error && <Alert>{load.error}</Alert>}
      {status?.required && !status.enabled && (
        <Notice kind="warning">An administrator requires two-factor sign-in of this account: set it up to go on.</Notice>
      )}
      {codes && (
        <>
          <Notice kind="success">Two-factor sign-in is on. Keep these recovery codes somewhere safe; each works once and they are not shown again.</Notice>
          <pre class="output" aria-label="Recovery codes">{codes.join('\n')}</pre>
        </>
      )}
      {status && !status.enabled && !enrolment && (
        <Form onSubmit={() => void start.run()} error={start.error} label="Set up two-factor sign-in">
          <p>Sign-in will also ask for a code from an authenticator app.</p>
          <Button type="submit" busy={start.busy}>
            Set up
          </Button>
        </Form>
      )}
      {enrolment && (
        <Form onSubmit={() => void enable.run()} error={enable.error} label="Turn on two-factor sign-in">
          <p>
            Scan this code with your authenticator app, or add the key by hand (
            <a href={enrolment.otpauth_uri}>open in the app</a>), then enter the code it shows.
          </p>
          <QrCode text={enrolment.otpauth_uri} label="QR code of the key for an authenticator app" />
          <p>
            Key: <code aria-label="Key">{enrolment.secret}</code>
          </p>
          <Field label="Code" value={code} onInput={setCode} autoComplete="one-time-code" inputMode="numeric" required />
          <Button type="submit" busy={enable.busy}>
            Turn on
          </Button>
        </Form>
      )}
      {status?.enabled && (
        <Form onSubmit={() => void disable.run()} error={disable.error} label="Turn off two-factor sign-in">
          <p>
            On, with {status.recovery_codes_left} recovery codes left. To turn it off, confirm with your password and a code.
          </p>
          <Field label="Current password" type="password" value={password} onInput={setPassword} autoComplete="current-password" required />
          <Field label="Code or recovery code" value={code} onInput={setCode} autoComplete="one-time-code" required />
          <Button type="submit" kind="secondary" busy={disable.busy}>
            Turn off
          </Button>
        </Form>
      )}
    </Card>
  );
}

function Tokens() {
  const [list, setList] = useState<ApiToken[] | null>(null);
  const [name, setName] = useState('');
  const [scope, setScope] = useState('read');
  const [days, setDays] = useState('90');
  const [networks, setNetworks] = useState('');
  const [created, setCreated] = useState<string | null>(null);
  const load = useAction(async () => setList(await accountApi.tokens()));
  useEffect(() => void load.run(), []);
  const create = useAction(async () => {
    const cidrs = networks
      .split(/[\s,]+/)
      .map((n) => n.trim())
      .filter(Boolean);
    const t = await accountApi.createToken(name.trim(), scope, Number(days), cidrs);
    setCreated(t.token);
    setName('');
    await load.run();
  });
  const revoke = useAction(async (t: ApiToken) => {
    await accountApi.revokeToken(t.id);
    await load.run();
  });

  return (
    <Card title="API tokens">
      {load.error && <Alert>{load.error}</Alert>}
      {revoke.error && <Alert>{revoke.error}</Alert>}
      {created && (
        <Notice kind="success">
          Copy the token now; it is not shown again: <code aria-label="New token">{created}</code>
        </Notice>
      )}
      {list && list.length === 0 && <p class="muted">No API token yet.</p>}
      {list && list.length > 0 && (
        <Table
          caption="API tokens"
          columns={['Name', 'Scope', 'Networks', 'Expires', 'Last used', 'Actions']}
          rows={list.map((t) => [
            t.name,
            t.scope,
            t.allowed_cidrs.join(', ') || 'any',
            t.expires_at,
            t.last_used_at ?? 'never',
            <Button kind="secondary" busy={revoke.busy} onClick={() => void revoke.run(t)}>
              Revoke {t.name}
            </Button>,
          ])}
        />
      )}
      <Form onSubmit={() => void create.run()} error={create.error} label="Create an API token">
        <Field label="Token name" value={name} onInput={setName} required />
        <div class="field">
          <label for="token-scope">Scope</label>
          <select id="token-scope" value={scope} onChange={(e) => setScope((e.target as HTMLSelectElement).value)}>
            <option value="read">read (GET only)</option>
            <option value="write">write</option>
          </select>
        </div>
        <Field label="Expires in days (1–365)" value={days} onInput={setDays} inputMode="numeric" required />
        <Field label="Allowed networks (CIDR, optional)" value={networks} onInput={setNetworks} placeholder="203.0.113.0/24" />
        <Button type="submit" busy={create.busy}>
          Create token
        </Button>
      </Form>
    </Card>
  );
}

function Audit() {
  return (
    <Card title="Your activity">
      <AuditLog caption="Activity" filterLabel="Filter the activity" load={accountApi.audit} />
    </Card>
  );
}
