import { useState } from 'preact/hooks';
import { api, type Status } from '../api';
import { Button, Card, ErrorAlert, Field, Form, Notice, useAction } from '../ui';

// The panel's own database: a generated MariaDB root password, or the operator's when the
// automatic way cannot log in as root.
export function DatabaseStep(p: { onStatus: (s: Status) => void }) {
  const [manual, setManual] = useState(false);
  const [autoRefused, setAutoRefused] = useState(false);
  const [password, setPassword] = useState('');
  const [fieldError, setFieldError] = useState('');
  const [answerError, setAnswerError] = useState('');

  const auto = useAction(async () => {
    const r = await api.autoDatabase();
    if (r.status === 'needs_register') p.onStatus(r.status);
    else {
      setAutoRefused(true);
      setManual(true);
    }
  });
  const submit = useAction(async () => {
    setAnswerError('');
    setFieldError(password ? '' : 'The root password is required');
    if (!password) return;
    const r = await api.database(password);
    if (r.status === 'needs_register') p.onStatus(r.status);
    // This step answers its failures with status 200 and the error in the body.
    else setAnswerError(r.error ?? 'The database could not be set up.');
  });

  return (
    <Card title="Set up the database">
      <p>
        The panel keeps its accounts and settings in MariaDB. The automatic way gives MariaDB's root account a new random
        password, stores it in the panel's configuration and creates the panel's database.
      </p>
      {!manual && (
        <div class="actions">
          <Button busy={auto.busy} onClick={() => void auto.run()}>
            Set up the database automatically
          </Button>
          <Button kind="secondary" onClick={() => setManual(true)} disabled={auto.busy}>
            Enter the root password instead
          </Button>
        </div>
      )}
      {auto.error && <ErrorAlert error={auto.error} />}
      {manual && (
        <>
          <Notice kind={autoRefused ? 'warning' : 'info'}>
            {autoRefused
              ? 'The automatic set-up could not log in to MariaDB as root without a password: this host’s root account has one. Enter it below; the panel uses it for its own database as well.'
              : 'Enter the MariaDB root password: the panel uses it for its own database as well.'}
          </Notice>
          <Form onSubmit={() => void submit.run()} error={submit.error || answerError} label="Database root password">
            <Field
              label="MariaDB root password"
              type="password"
              value={password}
              onInput={setPassword}
              error={fieldError}
              autoComplete="off"
              required
            />
            <div class="actions">
              <Button type="submit" busy={submit.busy}>
                Set up the database
              </Button>
            </div>
          </Form>
        </>
      )}
    </Card>
  );
}
