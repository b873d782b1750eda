import { useMemo } from 'preact/hooks';
import { qrMatrix, qrPath } from './qr';

const margin = 4;

/**
 * The QR code of `text` as an SVG image: black on white whatever the colour scheme, so that a
 * phone's camera reads it in dark mode too. `label` is its text alternative.
 */
export function QrCode(p: { text: string; label: string; size?: number }) {
  const { d, units } = useMemo(() => {
    const m = qrMatrix(p.text);
    return { d: qrPath(m, margin), units: m.length + 2 * margin };
  }, [p.text]);
  const size = p.size ?? 200;
  return (
    <svg
      role="img"
      aria-label={p.label}
      width={size}
      height={size}
      viewBox={`0 0 ${units} ${units}`}
      shape-rendering="crispEdges"
      xmlns="http://www.w3.org/2000/svg"
    >
      <rect width={units} height={units} fill="#fff" />
      <path d={d} fill="#000" />
    </svg>
  );
}
