import { useState } from 'preact/hooks';
import { api, type User } from '../api';
import { Button, Card, check, Field, Form, useAction, valid } from '../ui';

// The first administrator, signed in at once.
export function RegisterStep(p: { onRegistered: (u: User) => void }) {
  const [name, setName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});

  const submit = useAction(async () => {
    const e = {
      name: check.required(name, 'Name'),
      email: check.email(email),
      password: check.password(password),
      confirm: confirm === password ? '' : 'The passwords do not match',
    };
    setErrors(e);
    if (!valid(e)) return;
    p.onRegistered(await api.registerAdmin(name.trim(), email.trim(), password));
  });

  return (
    <Card title="Create the administrator">
      <p>This account signs in to the panel. More accounts cannot be created until it exists.</p>
      <Form onSubmit={() => void submit.run()} error={submit.error} label="Administrator">
        <Field label="Name" value={name} onInput={setName} error={errors.name} autoComplete="name" required />
        <Field label="E-mail address" type="email" value={email} onInput={setEmail} error={errors.email} autoComplete="email" required />
        <Field
          label="Password"
          type="password"
          value={password}
          onInput={setPassword}
          error={errors.password}
          hint="At least 8 characters."
          autoComplete="new-password"
          required
        />
        <Field label="Password again" type="password" value={confirm} onInput={setConfirm} error={errors.confirm} autoComplete="new-password" required />
        <div class="actions">
          <Button type="submit" busy={submit.busy}>
            Create the administrator
          </Button>
        </div>
      </Form>
    </Card>
  );
}
