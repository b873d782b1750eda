// Small building blocks shared by every screen: labelled fields with their error beside them,
// buttons that are disabled while their request runs, live job output, notices and tables.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { explain } from '../errors';
import { formatDate, formatDateTime, relativeAge } from '../format';

let nextId = 0;
export function useId(prefix: string): string {
  const ref = useRef<string>();
  if (!ref.current) ref.current = `${prefix}-${++nextId}`;
  return ref.current;
}

export function messageOf(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Runs one request at a time for a button or form: `busy` while it runs, `error` after a failure. */
export function useAction<A extends unknown[], R>(fn: (...args: A) => Promise<R>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);
  const run = async (...args: A): Promise<R | undefined> => {
    if (busy) return undefined;
    setBusy(true);
    setError('');
    try {
      return await fn(...args);
    } catch (e) {
      if (mounted.current) setError(messageOf(e));
      return undefined;
    } finally {
      if (mounted.current) setBusy(false);
    }
  };
  return { run, busy, error, setError };
}

interface FieldProps {
  label: string;
  value: string;
  onInput: (v: string) => void;
  type?: string;
  error?: string;
  hint?: string;
  autoComplete?: string;
  required?: boolean;
  name?: string;
  placeholder?: string;
  inputMode?: JSX.HTMLAttributes['inputMode'];
  /** Suggestions offered while typing. */
  suggestions?: string[];
}

export function Field(p: FieldProps) {
  const id = useId('f');
  const described = [p.hint ? `${id}-hint` : '', p.error ? `${id}-err` : ''].filter(Boolean).join(' ');
  return (
    <div class={`field${p.error ? ' invalid' : ''}`}>
      <label for={id}>{p.label}</label>
      <input
        id={id}
        name={p.name}
        type={p.type ?? 'text'}
        value={p.value}
        placeholder={p.placeholder}
        autoComplete={p.autoComplete}
        inputMode={p.inputMode}
        list={p.suggestions?.length ? `${id}-list` : undefined}
        required={p.required}
        aria-invalid={p.error ? 'true' : undefined}
        aria-describedby={described || undefined}
        onInput={(e) => p.onInput((e.target as HTMLInputElement).value)}
      />
      {p.suggestions && p.suggestions.length > 0 && (
        <datalist id={`${id}-list`}>
          {p.suggestions.map((v) => (
            <option value={v} />
          ))}
        </datalist>
      )}
      {p.hint && (
        <small id={`${id}-hint`} class="hint">
          {p.hint}
        </small>
      )}
      {p.error && (
        <small id={`${id}-err`} class="field-error">
          {p.error}
        </small>
      )}
    </div>
  );
}

export function Button(p: {
  busy?: boolean;
  disabled?: boolean;
  type?: 'button' | 'submit';
  kind?: 'primary' | 'secondary' | 'danger';
  onClick?: () => void;
  children: ComponentChildren;
}) {
  return (
    <button
      type={p.type ?? 'button'}
      class={`btn ${p.kind ?? 'primary'}`}
      disabled={p.busy || p.disabled}
      aria-busy={p.busy ? 'true' : undefined}
      onClick={p.onClick}
    >
      {p.children}
      {p.busy && <span class="spinner" aria-hidden="true" />}
    </button>
  );
}

/** A form that checks its input first and shows the API's error at its foot. */
export function Form(p: {
  onSubmit: () => void;
  error?: string;
  children: ComponentChildren;
  label?: string;
  class?: string;
}) {
  return (
    <form
      class={p.class ?? 'form'}
      aria-label={p.label}
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        p.onSubmit();
      }}
    >
      {p.children}
      {p.error && <ErrorAlert error={p.error} />}
    </form>
  );
}

export function Alert(p: { children: ComponentChildren }) {
  return (
    <p class="alert error" role="alert">
      {p.children}
    </p>
  );
}

/** A failure in the operator's words, with the API's own text one click away. */
export function ErrorAlert(p: { error: string }) {
  const e = explain(p.error);
  return (
    <div class="alert error" role="alert">
      <span>{e.text}</span>
      {e.detail && (
        <details class="detail">
          <summary>Technical detail</summary>
          <code>{e.detail}</code>
        </details>
      )}
    </div>
  );
}

export function Notice(p: { kind?: 'success' | 'warning' | 'info'; children: ComponentChildren }) {
  return (
    <p class={`alert ${p.kind ?? 'success'}`} role="status">
      {p.children}
    </p>
  );
}

/** A job's output as it grows, kept scrolled to its end. */
export function Output(p: { text: string; label: string; running?: boolean }) {
  const ref = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [p.text]);
  return (
    <div class="output-wrap">
      <div class="output-head">
        <span>{p.label}</span>
        {p.running && <span class="badge running">running</span>}
      </div>
      <pre ref={ref} class="output" role="log" aria-label={p.label} tabIndex={0}>
        {p.text || (p.running ? 'Waiting for output…' : 'No output.')}
      </pre>
    </div>
  );
}

/** The end state of a job: success, or the failure with its exit code. */
export function JobResult(p: { exitCode: number | null; success: string; failure: string }) {
  if (p.exitCode === null || p.exitCode === -1) return null;
  return p.exitCode === 0 ? (
    <Notice>{p.success}</Notice>
  ) : (
    <Alert>
      {p.failure} (exit code {p.exitCode})
    </Alert>
  );
}

export function Table(p: { columns: string[]; rows: ComponentChildren[][]; caption?: string }) {
  // Explicit roles keep the table a table for screen readers when a narrow screen stacks its rows.
  return (
    <div class="table-wrap" tabIndex={0} role="region" aria-label={p.caption ?? 'table'}>
      <table role="table">
        {p.caption && <caption>{p.caption}</caption>}
        <thead role="rowgroup">
          <tr role="row">
            {p.columns.map((c) => (
              <th role="columnheader" scope="col">
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody role="rowgroup">
          {p.rows.map((r) => (
            <tr role="row">
              {r.map((c, i) => (
                <td role="cell" data-label={p.columns[i]}>
                  {c}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

/** A state in a word, coloured by how it stands. */
export function Badge(p: { level: 'ok' | 'warn' | 'bad'; children: ComponentChildren }) {
  return <span class={`badge ${p.level}`}>{p.children}</span>;
}

/** A moment in the browser's locale with its age ("3 days ago"); the exact time on hover. */
export function When(p: { iso: string; now?: number; dateOnly?: boolean }) {
  const age = relativeAge(p.iso, p.now ?? Date.now());
  return (
    <time dateTime={p.iso} title={p.iso}>
      {p.dateOnly ? formatDate(p.iso) : formatDateTime(p.iso)}
      {age && <span class="muted"> ({age})</span>}
    </time>
  );
}

/** A modal question; the dialog element keeps keyboard focus inside and Escape cancels. */
export function Confirm(p: {
  open: boolean;
  title: string;
  children: ComponentChildren;
  confirmLabel: string;
  busy?: boolean;
  error?: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (p.open && !d.open) d.showModal();
    if (!p.open && d.open) d.close();
  }, [p.open]);
  const titleId = useId('dlg');
  return (
    <dialog
      ref={ref}
      class="dialog"
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        p.onCancel();
      }}
    >
      <h2 id={titleId}>{p.title}</h2>
      <div>{p.children}</div>
      {p.error && <ErrorAlert error={p.error} />}
      <div class="actions">
        <Button kind="secondary" onClick={p.onCancel} disabled={p.busy}>
          Cancel
        </Button>
        <Button kind="danger" busy={p.busy} onClick={p.onConfirm}>
          {p.confirmLabel}
        </Button>
      </div>
    </dialog>
  );
}

export function Card(p: { title?: string; children: ComponentChildren; class?: string; headingLevel?: 2 | 3 }) {
  const H = p.headingLevel === 3 ? 'h3' : 'h2';
  return (
    <section class={`card ${p.class ?? ''}`}>
      {p.title && <H>{p.title}</H>}
      {p.children}
    </section>
  );
}

// Checks shared by the forms. Each returns the message to show, or ''.
export const check = {
  required: (v: string, what: string) => (v.trim() ? '' : `${what} is required`),
  email: (v: string) =>
    !v.trim() ? 'E-mail address is required' : /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(v.trim()) ? '' : 'Enter an e-mail address like name@example.com',
  password: (v: string) => (v.length === 0 ? 'Password is required' : new TextEncoder().encode(v).length < 8 ? 'Use at least 8 characters' : new TextEncoder().encode(v).length > 72 ? 'Use at most 72 bytes' : ''),
  hostname: (v: string, what: string) =>
    !v.trim()
      ? `${what} is required`
      : /^(?=.{1,253}$)([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)(\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)+$/.test(v.trim())
        ? ''
        : `Enter a host name like mail.example.com`,
  label: (v: string) =>
    /^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$/.test(v.trim()) ? '' : 'Use letters, digits and hyphens only',
  ip: (v: string) => {
    const s = v.trim();
    if (!s) return 'Public IP address is required';
    const v4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/.test(s);
    const v6 = s.includes(':') && /^[0-9a-fA-F:.]+$/.test(s);
    return v4 || v6 ? '' : 'Enter an IPv4 or IPv6 address';
  },
};

/** The errors of a form; true when there are none. */
export function valid(errors: Record<string, string>): boolean {
  return Object.values(errors).every((e) => !e);
}
