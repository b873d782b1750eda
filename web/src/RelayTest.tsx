import { useState } from 'preact/hooks';
import { Button, check, Field, Form, Notice, useAction } from './ui';

// A test message through a relay: the recipient getting it (or the error) shows whether the
// smarthost takes the mail. `send` posts it and says where it came from.
export function RelayTest(p: { send: (to: string) => Promise<{ message: string; from: string }> }) {
  const [to, setTo] = useState('');
  const [toError, setToError] = useState('');
  const [sent, setSent] = useState('');
  const send = useAction(async () => {
    setSent('');
    const e = check.email(to);
    setToError(e);
    if (e) return;
    const r = await p.send(to.trim());
    setSent(`${r.message} to ${to.trim()} from ${r.from}, through the relay.`);
  });
  return (
    <>
      <Form onSubmit={() => void send.run()} error={send.error} label="Send a test through the relay" class="form inline">
        <Field label="Send a test to" type="email" value={to} onInput={setTo} error={toError} placeholder="you@example.net" autoComplete="email" required />
        <div class="actions">
          <Button type="submit" kind="secondary" busy={send.busy}>
            Send a test
          </Button>
        </div>
      </Form>
      {sent && <Notice>{sent}</Notice>}
    </>
  );
}
