import { describe, expect, it } from 'vitest';
import { auditQuery, targetText, type AuditFilters } from '../src/account/api';
import { qrMatrix, qrPath } from '../src/account/qr';
import { pathSquares, readQrPath } from './qr-reader';

// The 15 format bits next to the top-left finder, unmasked: error correction level and mask.
function formatBits(m: boolean[][]): number {
  const cells: [number, number][] = [
    [8, 0], [8, 1], [8, 2], [8, 3], [8, 4], [8, 5], [8, 7], [8, 8],
    [7, 8], [5, 8], [4, 8], [3, 8], [2, 8], [1, 8], [0, 8],
  ];
  return cells.reduce((v, [r, c]) => (v << 1) | (m[r][c] ? 1 : 0), 0) ^ 0b101010000010010;
}

describe('QR code of the key', () => {
  const uris = [
    'otpauth://totp/drovanel%20email:ada%40example.com?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=drovanel%20email&algorithm=SHA1&digits=6&period=30',
    // A long address still fits and reads back.
    `otpauth://totp/drovanel%20email:${'a'.repeat(64)}%40${'b'.repeat(60)}.example?secret=${'A'.repeat(32)}&issuer=drovanel%20email&algorithm=SHA1&digits=6&period=30`,
    // Text beyond ASCII goes in as UTF-8.
    'otpauth://totp/Dröva:äda@exämple.com?secret=JBSWY3DPEHPK3PXP',
  ];

  it.each(uris)('reads back as the same text: %s', (uri) => {
    const m = qrMatrix(uri);
    expect(readQrPath(qrPath(m, 4), m.length + 8)).toBe(uri);
  });

  it('uses error correction M and a size a phone reads from a screen', () => {
    const m = qrMatrix(uris[0]);
    expect(m.every((row) => row.length === m.length)).toBe(true);
    const version = (m.length - 17) / 4;
    expect(Number.isInteger(version) && version >= 1 && version <= 10).toBe(true);
    // Level bits: L 01, M 00, Q 11, H 10.
    expect(formatBits(m) >> 13).toBe(0b00);
  });

  it('the path fills exactly the dark modules, shifted by the quiet zone', () => {
    const m = qrMatrix('otpauth://totp/x?secret=AAAA');
    const dark = new Set<string>();
    m.forEach((row, y) => row.forEach((d, x) => d && dark.add(`${x + 4},${y + 4}`)));
    expect(pathSquares(qrPath(m, 4))).toEqual(dark);
  });
});

describe('audit queries', () => {
  it.each([
    [{}, ''],
    [{ action: '', user_id: '', since: '' }, ''],
    [{ action: 'POST /api/email-servers/{id}/add-user' }, '?action=POST+%2Fapi%2Femail-servers%2F%7Bid%7D%2Fadd-user'],
    [{ user_id: '7', since: '2026-01-02', before_id: 120 }, '?user_id=7&since=2026-01-02&before_id=120'],
    [{ action: 'a&format=json', format: 'ndjson' }, '?action=a%26format%3Djson&format=ndjson'],
  ] as [AuditFilters, string][])('%j → %s', (filters, query) => {
    expect(auditQuery(filters)).toBe(query);
  });

  it('shows a target as text whatever its shape', () => {
    expect(targetText(null)).toBe('');
    expect(targetText('raw text')).toBe('raw text');
    expect(targetText({ name: 'ci <script>', id: 3 })).toBe('name=ci <script>, id=3');
    expect(targetText({ ids: [1, 2], owner: { id: 4 } })).toBe('ids=[1,2], owner={"id":4}');
  });
});
