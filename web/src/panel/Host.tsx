import { useEffect, useState } from 'preact/hooks';
import { api, type Server } from '../api';
import { Button, Card, check, ErrorAlert, Field, Form, Notice, useAction, valid, When } from '../ui';

// The host record: the name and public address of the machine this panel manages.
export function Host() {
  const [server, setServer] = useState<Server | null | undefined>(undefined);
  const [name, setName] = useState('');
  const [ip, setIP] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [saved, setSaved] = useState(false);

  const load = useAction(async () => {
    const r = await api.getServer();
    setServer(r.server);
    setName(r.server?.name ?? '');
    setIP(r.server?.public_ip ?? '');
  });
  useEffect(() => void load.run(), []);

  const save = useAction(async () => {
    setSaved(false);
    const e = { name: check.hostname(name, 'Server name'), ip: check.ip(ip) };
    setErrors(e);
    if (!valid(e)) return;
    setServer(await api.saveServer(name.trim(), ip.trim()));
    setSaved(true);
  });

  return (
    <>
      <h1>Host</h1>
      {load.error && <ErrorAlert error={load.error} />}
      <Card title="This mail server">
        {server === null && <p class="muted">No host record yet: save the name and address below.</p>}
        {server && (
          <dl class="facts">
            <dt>Setup</dt>
            <dd>{server.setup_status}</dd>
            <dt>Last change</dt>
            <dd>
              <When iso={server.updated_at} />
            </dd>
          </dl>
        )}
        {server === undefined && !load.error && <p class="muted">Loading…</p>}
        {server !== undefined && (
        <Form onSubmit={() => void save.run()} error={save.error} label="Host record">
          <Field label="Server name" value={name} onInput={setName} error={errors.name} placeholder="mail.example.com" autoComplete="off" required />
          <Field label="Public IP address" value={ip} onInput={setIP} error={errors.ip} autoComplete="off" required />
          <div class="actions">
            <Button type="submit" busy={save.busy}>
              Save
            </Button>
          </div>
        </Form>
        )}
        {saved && <Notice>The host record was saved.</Notice>}
      </Card>
    </>
  );
}
