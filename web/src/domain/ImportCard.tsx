import { useState } from 'preact/hooks';
import { api, type EmailServer } from '../api';
import { useJob } from '../job';
import { Button, Card, ErrorAlert, Form, JobResult, Output, useAction, useId } from '../ui';

/** Many mailboxes at once from CSV lines of username,password[,quota_mb], with the import's live output. */
export function ImportCard(p: { domain: EmailServer; onImported: () => void }) {
  const id = p.domain.id;
  const fieldId = useId('csv');
  const [csv, setCsv] = useState('');
  const [error, setError] = useState('');
  const job = useJob(
    () => api.monitorImport(id),
    (a) => a.exit_code !== -1,
  );
  const start = useAction(async () => {
    setError(csv.trim() ? '' : 'Enter at least one line');
    if (!csv.trim()) return;
    job.setAnswer(null);
    await api.importMailboxes(id, csv);
    setCsv('');
    await job.follow();
    p.onImported();
  });
  const readFile = async (file: File | undefined) => {
    if (file) setCsv(await file.text());
  };
  return (
    <Card title="Import mailboxes">
      <Form onSubmit={() => void start.run()} error={start.error} label="Import mailboxes">
        <div class={`field${error ? ' invalid' : ''}`}>
          <label for={fieldId}>CSV lines</label>
          <textarea
            id={fieldId}
            rows={6}
            value={csv}
            spellcheck={false}
            aria-invalid={error ? 'true' : undefined}
            aria-describedby={`${fieldId}-hint${error ? ` ${fieldId}-err` : ''}`}
            onInput={(e) => setCsv((e.target as HTMLTextAreaElement).value)}
          />
          <small id={`${fieldId}-hint`} class="hint">
            One mailbox per line: username,password or username,password,quota in MB. A bad line is reported by its number; the others are still imported.
          </small>
          {error && (
            <small id={`${fieldId}-err`} class="field-error">
              {error}
            </small>
          )}
        </div>
        <div class="field">
          <label for={`${fieldId}-file`}>Or read a CSV file</label>
          <input id={`${fieldId}-file`} type="file" accept=".csv,text/csv,text/plain" onChange={(e) => void readFile((e.target as HTMLInputElement).files?.[0])} />
        </div>
        <div class="actions">
          <Button type="submit" busy={start.busy || job.running}>
            Start the import
          </Button>
        </div>
      </Form>
      {job.error && <ErrorAlert error={job.error} />}
      {job.answer && <Output label="Import output" text={job.answer.output} running={job.running} />}
      {job.answer && <JobResult exitCode={job.answer.exit_code} success="All lines were imported." failure="Some lines were not imported: their numbers are in the output above" />}
    </Card>
  );
}
