import { useState } from 'preact/hooks';
import { api, ApiError, type User } from '../api';
import { linkClick } from '../router';
import { Button, Card, check, Field, Form, Notice, useAction, valid } from '../ui';

export function Login(p: { onLogin: (u: User) => void; notice?: string }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  // Shown once the panel says the account signs in with a second factor.
  const [needCode, setNeedCode] = useState(false);
  const [code, setCode] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const submit = useAction(async () => {
    const e = {
      email: check.email(email),
      password: password ? '' : 'Password is required',
      code: !needCode || code.trim() ? '' : 'Enter the code of your authenticator app or a recovery code',
    };
    setErrors(e);
    if (!valid(e)) return;
    try {
      p.onLogin(await api.login(email.trim(), password, needCode ? code.trim() : undefined));
    } catch (err) {
      if (err instanceof ApiError && isMfaRequired(err.body)) {
        setNeedCode(true);
        return;
      }
      throw err;
    }
  });
  return (
    <main class="narrow" id="main">
      <p class="product">drovanel email</p>
      <h1>Sign in</h1>
      {p.notice && <Notice kind="info">{p.notice}</Notice>}
      <Card>
        <Form onSubmit={() => void submit.run()} error={submit.error} label="Sign in">
          <Field label="E-mail address" type="email" value={email} onInput={setEmail} error={errors.email} autoComplete="username" required />
          <Field label="Password" type="password" value={password} onInput={setPassword} error={errors.password} autoComplete="current-password" required />
          {needCode && (
            <Field label="Two-factor code or recovery code" value={code} onInput={setCode} error={errors.code} autoComplete="one-time-code" required />
          )}
          <div class="actions">
            <Button type="submit" busy={submit.busy}>
              Sign in
            </Button>
            <a href="/forgot-password" onClick={(e) => linkClick(e, '/forgot-password')}>
              Forgot your password?
            </a>
          </div>
        </Form>
      </Card>
    </main>
  );
}

function isMfaRequired(body: unknown): boolean {
  return !!body && typeof body === 'object' && (body as { mfa_required?: unknown }).mfa_required === true;
}
