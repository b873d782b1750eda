import { useState } from 'preact/hooks';
import { api } from '../api';
import { linkClick, navigate } from '../router';
import { Button, Card, check, Field, Form, useAction, valid } from '../ui';

export function Reset(p: { onDone: (message: string) => void }) {
  const [token, setToken] = useState(new URLSearchParams(location.search).get('token') ?? '');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const submit = useAction(async () => {
    const e = {
      token: /^[0-9a-f]{64}$/.test(token.trim()) ? '' : 'The token is 64 characters of 0-9 and a-f',
      password: check.password(password),
      confirm: confirm === password ? '' : 'The passwords do not match',
    };
    setErrors(e);
    if (!valid(e)) return;
    const r = await api.resetPassword(token.trim(), password);
    p.onDone(r.message);
    navigate('/login', true);
  });
  return (
    <main class="narrow" id="main">
      <h1>Reset your password</h1>
      <Card>
        <Form onSubmit={() => void submit.run()} error={submit.error} label="Reset password">
          <Field label="Reset token" value={token} onInput={setToken} error={errors.token} autoComplete="off" required />
          <Field label="New password" type="password" value={password} onInput={setPassword} error={errors.password} hint="At least 8 characters." autoComplete="new-password" required />
          <Field label="New password again" type="password" value={confirm} onInput={setConfirm} error={errors.confirm} autoComplete="new-password" required />
          <div class="actions">
            <Button type="submit" busy={submit.busy}>
              Set the new password
            </Button>
            <a href="/login" onClick={(e) => linkClick(e, '/login')}>
              Back to sign in
            </a>
          </div>
        </Form>
      </Card>
    </main>
  );
}
