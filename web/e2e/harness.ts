import { appendFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from '@playwright/test';

const here = dirname(fileURLToPath(import.meta.url));

export interface Harness {
  url: string;
  port: number;
  domain: string;
  publicIP: string;
  cloudflareToken: string;
  agentDir: string;
  agentLog: string;
  toolsLog: string;
  panelLog: string;
  /** Append "name<TAB>value" lines: the harness's DNS server answers them as TXT records. */
  dnsRecords: string;
}

export const harness: Harness = JSON.parse(process.env.DROVANEL_HARNESS ?? '{}');

/** Makes the fake agent answer `fn` with this exit status and standard error until cleared. */
export function agentFails(fn: string, exit: number, stderr: string): () => void {
  const files = [join(harness.agentDir, `${fn}.exit`), join(harness.agentDir, `${fn}.stderr`)];
  writeFileSync(files[0], String(exit));
  writeFileSync(files[1], stderr);
  return () => files.forEach((f) => rmSync(f, { force: true }));
}

/** Publishes a TXT record in the DNS the panel asks, as a provider does once it is live. */
export function publishTXT(name: string, value: string): void {
  appendFileSync(harness.dnsRecords, `${name}\t${value}\n`);
}

const shots = resolve(here, '../../docs/screenshots');

/** With DROVANEL_SCREENSHOTS set, saves the page as docs/screenshots/<name>.png. */
export async function shot(page: Page, name: string): Promise<void> {
  if (!process.env.DROVANEL_SCREENSHOTS) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true, animations: 'disabled' });
}

/** Makes the fake agent print `stdout` for `fn` until restored to what it printed before. */
export function agentAnswers(fn: string, stdout: string): () => void {
  const file = join(harness.agentDir, `${fn}.stdout`);
  let before: string | null = null;
  try {
    before = readFileSync(file, 'utf8');
  } catch {
    before = null;
  }
  writeFileSync(file, stdout);
  return () => (before === null ? rmSync(file, { force: true }) : writeFileSync(file, before));
}

const axeSource = readFileSync(resolve(here, '../node_modules/axe-core/axe.min.js'), 'utf8');

/**
 * The accessibility violations axe finds on the page as it is, of every impact and every rule
 * axe runs by default (best practices included), as "rule: target" lines. axe is evaluated
 * through the browser's debugging protocol, so the page's Content-Security-Policy stays strict.
 */
export async function axeViolations(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (c: Document, o: object) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
  });
}
