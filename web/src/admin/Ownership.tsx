import { useState } from 'preact/hooks';
import { api, ApiError, type EmailServer, type OwnershipCheck } from '../api';
import { Button, Card, Notice, useAction } from '../ui';

// The record an unverified domain's owner publishes to prove control of the name, and the
// button that checks it. Until then the domain stays off the mail stack.
export function Ownership(p: { domain: EmailServer; onVerified: () => void }) {
  const v = p.domain.verification;
  const [seen, setSeen] = useState<OwnershipCheck | null>(null);
  const verify = useAction(async () => {
    setSeen(null);
    try {
      await api.verifyOwnership(p.domain.id);
      p.onVerified();
    } catch (e) {
      if (e instanceof ApiError && e.status === 409 && e.body && typeof e.body === 'object') {
        setSeen(e.body as OwnershipCheck);
      }
      throw e;
    }
  });
  if (!v) return null;
  return (
    <Card title="Prove that this domain is yours">
      <p>
        Publish this TXT record at your DNS provider (or save a Cloudflare token on the DNS tab), then check. Until
        then the domain is not set up on the mail server.
      </p>
      <dl class="facts">
        <dt>Name</dt>
        <dd>
          <code>{v.txt_name}</code>
        </dd>
        <dt>Value</dt>
        <dd>
          <code>{v.txt_value}</code>
        </dd>
      </dl>
      <div class="actions">
        <Button busy={verify.busy} onClick={() => void verify.run()}>
          Check
        </Button>
      </div>
      {verify.error && (
        <Notice kind="warning">
          {verify.error}
          {seen && seen.txt.found.length > 0 && ` — found: ${seen.txt.found.join(', ')}`}
          {seen && seen.txt.found.length === 0 && ' — no TXT record found yet'}
        </Notice>
      )}
    </Card>
  );
}
