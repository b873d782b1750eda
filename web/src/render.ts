// Turns the JSON documents of the agent (mailboxes, certificates, health check) into tables.
// Their shape is the agent's choice, so nothing here relies on particular keys: lists of records
// become one table, maps become key/value tables or one row per key, and a document of no known
// shape is still shown, as text.

export interface Section {
  title?: string;
  columns: string[];
  rows: string[][];
}

export type Rendered =
  | { kind: 'empty' }
  | { kind: 'text'; text: string }
  | { kind: 'tables'; sections: Section[] };

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isPlain = (v: unknown): boolean => v === null || ['string', 'number', 'boolean'].includes(typeof v);

/** A heading from a JSON key: "days_left" reads "Days left". */
export function heading(key: string): string {
  // Byte counts are shown in units, so their key's "bytes" would mislead.
  const words = key
    .replace(/[_-]?bytes$/i, '')
    .replace(/[_-]+/g, ' ')
    .replace(/([a-z])([A-Z])/g, '$1 $2')
    .trim();
  return words ? words[0].toUpperCase() + words.slice(1).toLowerCase() : key;
}

/** One cell's text: plain values as they are, small lists and maps inline, the rest as JSON. */
export function cellText(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (typeof v === 'boolean') return v ? 'yes' : 'no';
  if (typeof v === 'string' || typeof v === 'number') return String(v);
  if (Array.isArray(v) && v.length === 0) return '—';
  if (Array.isArray(v) && v.every(isPlain)) return v.map(cellText).join(', ');
  if (isObj(v) && Object.values(v).every(isPlain)) {
    return Object.entries(v)
      .map(([k, x]) => `${k}: ${cellText(x)}`)
      .join(', ');
  }
  return JSON.stringify(v);
}

// Keys that name a row come first, whatever order the document's keys arrive in.
const leadingKeys = ['name', 'address', 'domain', 'user', 'host', 'port'];

function keysOf(records: Obj[]): string[] {
  const keys: string[] = [];
  for (const r of records) for (const k of Object.keys(r)) if (!keys.includes(k)) keys.push(k);
  const rank = (k: string) => {
    const i = leadingKeys.indexOf(k);
    return i < 0 ? leadingKeys.length : i;
  };
  return keys.map((k, i) => [k, i] as const).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([k]) => k);
}

/** A byte count as people read it: 21474836480 → "20.0 GiB". */
export function formatBytes(n: number): string {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  let v = n;
  while (Math.abs(v) >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} B` : `${v.toFixed(1)} ${units[i]}`;
}

/** A value under its key: byte counts (keys ending in "bytes") in readable units. */
function keyedText(key: string, v: unknown): string {
  return typeof v === 'number' && /bytes$/i.test(key) ? formatBytes(v) : cellText(v);
}

/** One table for a list or a map, or null when the value is not tabular. */
export function tableOf(value: unknown, title?: string): Section | null {
  if (Array.isArray(value)) {
    if (value.length === 0) return null;
    if (value.every(isObj)) {
      const keys = keysOf(value as Obj[]);
      return { title, columns: keys.map(heading), rows: (value as Obj[]).map((r) => keys.map((k) => keyedText(k, r[k]))) };
    }
    if (value.every(isPlain)) return { title, columns: ['Value'], rows: value.map((v) => [cellText(v)]) };
    return null;
  }
  if (isObj(value)) {
    const entries = Object.entries(value);
    if (entries.length === 0) return null;
    if (entries.every(([, v]) => isObj(v))) {
      const keys = keysOf(entries.map(([, v]) => v as Obj));
      return {
        title,
        columns: ['Name', ...keys.map(heading)],
        rows: entries.map(([name, v]) => [name, ...keys.map((k) => keyedText(k, (v as Obj)[k]))]),
      };
    }
    return { title, columns: ['Name', 'Value'], rows: entries.map(([k, v]) => [heading(k), keyedText(k, v)]) };
  }
  return null;
}

/** The whole document as tables, or as text when it has no tabular shape. */
export function renderDocument(value: unknown): Rendered {
  if (value === null || value === undefined || value === '') return { kind: 'empty' };
  if (typeof value === 'string') return value.trim() ? { kind: 'text', text: value } : { kind: 'empty' };
  if (Array.isArray(value)) {
    if (value.length === 0) return { kind: 'empty' };
    const t = tableOf(value);
    return t ? { kind: 'tables', sections: [t] } : { kind: 'text', text: JSON.stringify(value, null, 2) };
  }
  if (!isObj(value)) return { kind: 'text', text: String(value) };
  const entries = Object.entries(value);
  if (entries.length === 0) return { kind: 'empty' };
  // A document holding one list under one key ({"mailboxes": [...]}) is that list.
  if (entries.length === 1 && Array.isArray(entries[0][1])) {
    const inner = renderDocument(entries[0][1]);
    if (inner.kind === 'tables') inner.sections[0].title = heading(entries[0][0]);
    return inner;
  }
  const simple = entries.filter(([, v]) => isPlain(v) || (Array.isArray(v) && v.every(isPlain)));
  const nested = entries.filter(([, v]) => !(isPlain(v) || (Array.isArray(v) && v.every(isPlain))));
  if (nested.length === 0 || simple.length === 0) {
    const t = tableOf(value);
    if (t && (nested.length === 0 || entries.every(([, v]) => isObj(v)))) return { kind: 'tables', sections: [t] };
  }
  const sections: Section[] = [];
  if (simple.length) sections.push({ columns: ['Name', 'Value'], rows: simple.map(([k, v]) => [heading(k), keyedText(k, v)]) });
  for (const [k, v] of nested) {
    const t = tableOf(v, heading(k));
    sections.push(t ?? { title: heading(k), columns: ['Value'], rows: [[cellText(v)]] });
  }
  return { kind: 'tables', sections };
}

const expiryKeys = ['not_after', 'expires', 'expires_at', 'expiry', 'valid_until', 'notafter', 'not_valid_after'];

/**
 * Adds a "Days left" column to certificate tables that carry an expiry date but no count of
 * their own. `now` is passed in so the count is testable.
 */
export function withDaysLeft(r: Rendered, now: number): Rendered {
  if (r.kind !== 'tables') return r;
  const sections = r.sections.map((s) => {
    const lower = s.columns.map((c) => c.toLowerCase().replace(/ /g, '_'));
    if (lower.some((c) => c.includes('days'))) return s;
    const i = lower.findIndex((c) => expiryKeys.includes(c));
    if (i < 0) return s;
    const rows = s.rows.map((row) => {
      const t = Date.parse(row[i]);
      return [...row, Number.isNaN(t) ? '' : String(Math.floor((t - now) / 86_400_000))];
    });
    return { ...s, columns: [...s.columns, 'Days left'], rows };
  });
  return { kind: 'tables', sections };
}
