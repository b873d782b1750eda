import { useState } from 'preact/hooks';
import { api } from '../api';
import { linkClick } from '../router';
import { Button, Card, check, Field, Form, Notice, useAction } from '../ui';

export function Forgot() {
  const [email, setEmail] = useState('');
  const [error, setError] = useState('');
  const [sent, setSent] = useState('');
  const submit = useAction(async () => {
    const e = check.email(email);
    setError(e);
    if (e) return;
    setSent((await api.forgotPassword(email.trim())).message);
  });
  return (
    <main class="narrow" id="main">
      <h1>Forgot your password</h1>
      <Card>
        <p>
          The panel stores a reset token that is valid for one hour. It sends no e-mail itself: the administrator of this
          host hands the token over, and you enter it on the <a href="/reset-password" onClick={(e) => linkClick(e, '/reset-password')}>reset page</a>.
        </p>
        <Form onSubmit={() => void submit.run()} error={submit.error} label="Forgot password">
          <Field label="E-mail address" type="email" value={email} onInput={setEmail} error={error} autoComplete="email" required />
          <div class="actions">
            <Button type="submit" busy={submit.busy}>
              Request a reset
            </Button>
            <a href="/login" onClick={(e) => linkClick(e, '/login')}>
              Back to sign in
            </a>
          </div>
        </Form>
        {sent && <Notice>{sent}</Notice>}
      </Card>
    </main>
  );
}
