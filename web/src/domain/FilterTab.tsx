import { useEffect, useState } from 'preact/hooks';
import { api, type EmailServer, type FilterSettings, type FilterVerdict, type SendLimitHit } from '../api';
import { LimitHitNotices } from './FilterLimitHits';
import { Badge, Button, Card, ErrorAlert, Field, Form, Notice, Table, useAction, When } from '../ui';

type Draft = { add_header: string; junk: string; reject: string; send_limit: string; greylist: boolean };

const toDraft = (s: FilterSettings): Draft => ({
  add_header: String(s.add_header),
  junk: String(s.junk),
  reject: String(s.reject),
  send_limit: String(s.send_limit),
  greylist: s.greylist,
});

// The form's values as settings, or what is wrong with each: the reject score is the highest.
function check(d: Draft): { errors: Partial<Record<keyof Draft, string>>; settings?: FilterSettings } {
  const errors: Partial<Record<keyof Draft, string>> = {};
  const score = (k: 'add_header' | 'junk' | 'reject') => {
    const v = Number(d[k]);
    if (d[k].trim() === '' || !Number.isFinite(v) || v < 0 || v > 1000) errors[k] = 'Enter a score from 0 to 1000';
    return v;
  };
  const add_header = score('add_header');
  const junk = score('junk');
  const reject = score('reject');
  const limit = Number(d.send_limit);
  if (!Number.isInteger(limit) || limit < 1 || limit > 100000) errors.send_limit = 'Enter a whole number from 1 to 100000';
  if (!errors.reject && !errors.add_header && !errors.junk && (reject < add_header || reject < junk)) {
    errors.reject = 'The reject score must not be below the header or the Junk score';
  }
  if (Object.keys(errors).length) return { errors };
  return { errors, settings: { add_header, junk, reject, greylist: d.greylist, send_limit: limit } };
}

const actionLevel = (a: string): 'ok' | 'warn' | 'bad' =>
  a === 'no action' ? 'ok' : a === 'reject' ? 'bad' : 'warn';

// The domain's spam filter: its scores, greylisting, the send limit and the last verdicts.
export function FilterTab(p: { domain: EmailServer }) {
  const id = p.domain.id;
  const [draft, setDraft] = useState<Draft | null>(null);
  const [errors, setErrors] = useState<Partial<Record<keyof Draft, string>>>({});
  const [saved, setSaved] = useState('');
  const [verdicts, setVerdicts] = useState<FilterVerdict[] | null>(null);

  const load = useAction(async () => {
    const r = await api.filterSettings(id);
    setDraft(toDraft(r.settings));
  });
  const history = useAction(async () => setVerdicts((await api.filterHistory(id)).verdicts));
  const [hits, setHits] = useState<SendLimitHit[] | null>(null);
  const limitHits = useAction(async () => setHits((await api.filterLimitHits(id)).hits));
  useEffect(() => {
    void load.run();
    void history.run();
    void limitHits.run();
  }, [id]);

  const save = useAction(async () => {
    if (!draft) return;
    setSaved('');
    const c = check(draft);
    setErrors(c.errors);
    if (!c.settings) return;
    const r = await api.saveFilterSettings(id, c.settings);
    setDraft(toDraft(r.settings));
    setSaved(r.message ?? 'Filter settings saved');
  });
  const set = (k: keyof Draft) => (v: string) => draft && setDraft({ ...draft, [k]: v });

  return (
    <>
      <Card title="Spam filter">
        <p>
          Every message to this domain gets a spam score. From the header score it is marked as spam, from the Junk score
          it goes into the recipient's Junk folder, from the reject score it is refused. Moving a message into or out of
          Junk teaches the filter.
        </p>
        {load.error && <ErrorAlert error={load.error} />}
        {!draft && !load.error && <p class="muted">Loading…</p>}
        {draft && (
          <Form onSubmit={() => void save.run()} error={save.error} label="Spam filter">
            <Field label="Spam header from score" value={draft.add_header} onInput={set('add_header')} error={errors.add_header} inputMode="decimal" required />
            <Field label="Junk folder from score" value={draft.junk} onInput={set('junk')} error={errors.junk} inputMode="decimal" required />
            <Field label="Reject from score" value={draft.reject} onInput={set('reject')} error={errors.reject} inputMode="decimal" required />
            <Field
              label="Messages a mailbox may send per hour"
              value={draft.send_limit}
              onInput={set('send_limit')}
              error={errors.send_limit}
              hint="More than this in one hour are held back until the next hour: a stolen password cannot send thousands."
              inputMode="numeric"
              required
            />
            <div class="field">
              <label>
                <input type="checkbox" checked={draft.greylist} onChange={(e) => setDraft({ ...draft, greylist: (e.target as HTMLInputElement).checked })} />{' '}
                Greylisting: suspicious senders must try again a few minutes later
              </label>
            </div>
            <div class="actions">
              <Button type="submit" busy={save.busy}>
                Save and apply
              </Button>
            </div>
          </Form>
        )}
        {saved && <Notice>{saved}</Notice>}
      </Card>
      <Card title="Send limit">
        {limitHits.error && <ErrorAlert error={limitHits.error} />}
        {hits === null && !limitHits.error && <p class="muted">Loading…</p>}
        {hits?.length === 0 && <p class="muted">No mailbox of this domain has reached its send limit.</p>}
        {hits && hits.length > 0 && <LimitHitNotices hits={hits} />}
      </Card>
      <Card title="Last verdicts">
        {history.error && <ErrorAlert error={history.error} />}
        {verdicts === null && !history.error && <p class="muted">Loading…</p>}
        {verdicts?.length === 0 && <p class="muted">No message of this domain has been scored yet.</p>}
        {verdicts && verdicts.length > 0 && (
          <Table
            caption="The filter's last verdicts"
            columns={['Time', 'Sender', 'Recipient', 'Score', 'Action']}
            rows={verdicts.map((v) => [
              <When iso={v.time} />,
              v.sender || '(none)',
              v.recipient,
              v.score.toFixed(2),
              <Badge level={actionLevel(v.action)}>{v.action}</Badge>,
            ])}
          />
        )}
        <div class="actions">
          <Button kind="secondary" busy={history.busy} onClick={() => void history.run()}>
            Refresh
          </Button>
        </div>
      </Card>
    </>
  );
}
