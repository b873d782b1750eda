import { useState } from 'preact/hooks';
import { api, type EmailServer } from '../api';
import { useJob } from '../job';
import { Button, Card, ErrorAlert, Form, JobResult, Notice, Output, useAction, useId } from '../ui';

/**
 * The lines of `csv` that the import's output reports by number as not imported ("line 3: ..."
 * without "added"), in their order; '' when it names none.
 */
export function linesNotImported(csv: string, output: string): string {
  const lines = csv.split('\n');
  const failed = new Set<number>();
  for (const m of output.matchAll(/^line (\d+): (.*)$/gm)) {
    if (!m[2].startsWith('added ')) failed.add(Number(m[1]));
  }
  return [...failed]
    .filter((n) => n >= 1 && n <= lines.length)
    .sort((a, b) => a - b)
    .map((n) => lines[n - 1].replace(/\r$/, ''))
    .join('\n');
}

/** Many mailboxes at once from CSV lines of username,password[,quota_mb], with the import's live output. */
export function ImportCard(p: { domain: EmailServer; onImported: () => void }) {
  const id = p.domain.id;
  const fieldId = useId('csv');
  const [csv, setCsv] = useState('');
  const [error, setError] = useState('');
  const [kept, setKept] = useState(false);
  const job = useJob(
    () => api.monitorImport(id),
    (a) => a.exit_code !== -1,
  );
  const start = useAction(async () => {
    setError(csv.trim() ? '' : 'Enter at least one line');
    if (!csv.trim()) return;
    job.setAnswer(null);
    setKept(false);
    const sent = csv;
    await api.importMailboxes(id, sent);
    const end = await job.follow();
    // What was imported leaves the box; the lines that were not stay in it to be corrected. When
    // the output names no line (the whole import failed), everything stays.
    if (end && end.exit_code === 0) {
      setCsv('');
    } else if (end) {
      const left = linesNotImported(sent, end.output);
      if (left) {
        setCsv(left);
        setKept(true);
      }
    }
    p.onImported();
  });
  const readFile = async (file: File | undefined) => {
    if (!file) return;
    setCsv(await file.text());
    setError('');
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
            readOnly={start.busy || job.running}
            spellcheck={false}
            aria-invalid={error ? 'true' : undefined}
            aria-describedby={`${fieldId}-hint${error ? ` ${fieldId}-err` : ''}`}
            onInput={(e) => {
              setCsv((e.target as HTMLTextAreaElement).value);
              setError('');
            }}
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
      {kept && !job.running && <Notice kind="info">The lines that were not imported are left in the box above: correct them and start the import again.</Notice>}
    </Card>
  );
}
