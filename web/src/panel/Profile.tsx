import { useState } from 'preact/hooks';
import { api, type User } from '../api';
import { Button, Card, check, Confirm, Field, Form, Notice, useAction, valid } from '../ui';

export function Profile(p: { user: User; onUser: (u: User) => void; onDeleted: (message: string) => void }) {
  const [name, setName] = useState(p.user.name);
  const [email, setEmail] = useState(p.user.email);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [savedProfile, setSavedProfile] = useState(false);
  const [current, setCurrent] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [pwErrors, setPwErrors] = useState<Record<string, string>>({});
  const [pwMessage, setPwMessage] = useState('');
  const [deleting, setDeleting] = useState(false);

  const save = useAction(async () => {
    setSavedProfile(false);
    const e = { name: check.required(name, 'Name'), email: check.email(email) };
    setErrors(e);
    if (!valid(e)) return;
    p.onUser(await api.updateProfile(name.trim(), email.trim()));
    setSavedProfile(true);
  });
  const change = useAction(async () => {
    setPwMessage('');
    const e = {
      current: current ? '' : 'The current password is required',
      password: check.password(password),
      confirm: confirm === password ? '' : 'The passwords do not match',
    };
    setPwErrors(e);
    if (!valid(e)) return;
    setPwMessage((await api.changePassword(current, password)).message);
    setCurrent('');
    setPassword('');
    setConfirm('');
  });
  const remove = useAction(async () => {
    const r = await api.deleteProfile();
    p.onDeleted(r.message);
  });

  return (
    <>
      <h1>Profile</h1>
      <Card title="Your details">
        <Form onSubmit={() => void save.run()} error={save.error} label="Your details">
          <Field label="Name" value={name} onInput={setName} error={errors.name} autoComplete="name" required />
          <Field label="E-mail address" type="email" value={email} onInput={setEmail} error={errors.email} autoComplete="email" required />
          <div class="actions">
            <Button type="submit" busy={save.busy}>
              Save
            </Button>
          </div>
        </Form>
        {savedProfile && <Notice>Your details were saved.</Notice>}
      </Card>
      <Card title="Change your password">
        <Form onSubmit={() => void change.run()} error={change.error} label="Change your password">
          <Field label="Current password" type="password" value={current} onInput={setCurrent} error={pwErrors.current} autoComplete="current-password" required />
          <Field label="New password" type="password" value={password} onInput={setPassword} error={pwErrors.password} hint="At least 8 characters." autoComplete="new-password" required />
          <Field label="New password again" type="password" value={confirm} onInput={setConfirm} error={pwErrors.confirm} autoComplete="new-password" required />
          <div class="actions">
            <Button type="submit" busy={change.busy}>
              Change the password
            </Button>
          </div>
        </Form>
        {pwMessage && <Notice>{pwMessage}</Notice>}
      </Card>
      <Card title="Delete your account" class="danger-zone">
        <p>Deletes your account with its host record and mail domains from the panel. The mail server keeps its data.</p>
        <Button kind="danger" onClick={() => setDeleting(true)}>
          Delete my account
        </Button>
      </Card>
      <Confirm
        open={deleting}
        title="Delete your account?"
        confirmLabel="Delete my account"
        busy={remove.busy}
        error={remove.error}
        onConfirm={() => void remove.run()}
        onCancel={() => setDeleting(false)}
      >
        <p>You are signed out at once, and the panel forgets your mail domains. This cannot be undone.</p>
      </Confirm>
    </>
  );
}
