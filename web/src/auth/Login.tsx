import { useState } from 'preact/hooks';
import { api, type User } from '../api';
import { linkClick } from '../router';
import { Button, Card, check, Field, Form, Notice, useAction, valid } from '../ui';

export function Login(p: { onLogin: (u: User) => void; notice?: string }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const submit = useAction(async () => {
    const e = { email: check.email(email), password: password ? '' : 'Password is required' };
    setErrors(e);
    if (!valid(e)) return;
    p.onLogin(await api.login(email.trim(), password));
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
