// How numbers, dates and ages read on screen: in the browser's own language and conventions.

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

const parse = (iso: string): number | null => {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? null : t;
};

/** A date and time in the browser's locale; text that is no date is shown as it is. */
export function formatDateTime(iso: string, locale?: string): string {
  const t = parse(iso);
  return t === null ? iso : new Date(t).toLocaleString(locale, { dateStyle: 'medium', timeStyle: 'short' });
}

/** A date in the browser's locale. */
export function formatDate(iso: string, locale?: string): string {
  const t = parse(iso);
  return t === null ? iso : new Date(t).toLocaleDateString(locale, { dateStyle: 'medium' });
}

const steps: [Intl.RelativeTimeFormatUnit, number][] = [
  ['year', 365 * 86_400_000],
  ['month', 30 * 86_400_000],
  ['day', 86_400_000],
  ['hour', 3_600_000],
  ['minute', 60_000],
];

/** How long ago or ahead a moment is, in the largest whole unit: "3 days ago", "in 2 months". */
export function relativeAge(iso: string, now: number, locale?: string): string {
  const t = parse(iso);
  if (t === null) return '';
  const diff = t - now;
  const fmt = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
  for (const [unit, ms] of steps) {
    if (Math.abs(diff) >= ms) return fmt.format(Math.trunc(diff / ms), unit);
  }
  return fmt.format(0, 'second');
}

/** How urgent a certificate's renewal is: amber under 21 days, red under 7 or once expired. */
export function expiryLevel(daysLeft: number): 'ok' | 'warn' | 'bad' {
  return daysLeft < 7 ? 'bad' : daysLeft < 21 ? 'warn' : 'ok';
}
