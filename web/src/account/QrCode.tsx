import { useEffect, useState } from 'preact/hooks';

const margin = 4;

/**
 * The QR code of `text` as an SVG image: black on white whatever the colour scheme, so that a
 * phone's camera reads it in dark mode too. `label` is its text alternative. The encoder is
 * loaded only here, when a key is enrolled, so the first load of the panel stays small.
 */
export function QrCode(p: { text: string; label: string; size?: number }) {
  const [drawing, setDrawing] = useState<{ d: string; units: number } | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    setDrawing(null);
    setFailed(false);
    import('./qr')
      .then(({ qrMatrix, qrPath }) => {
        const m = qrMatrix(p.text);
        if (live) setDrawing({ d: qrPath(m, margin), units: m.length + 2 * margin });
      })
      .catch(() => live && setFailed(true));
    return () => void (live = false);
  }, [p.text]);

  if (failed) return <p class="muted">The QR code could not be drawn: add the key by hand.</p>;
  if (!drawing) return <p class="muted">Drawing the QR code…</p>;
  const size = p.size ?? 200;
  return (
    <svg
      role="img"
      aria-label={p.label}
      width={size}
      height={size}
      viewBox={`0 0 ${drawing.units} ${drawing.units}`}
      shape-rendering="crispEdges"
      xmlns="http://www.w3.org/2000/svg"
    >
      <rect width={drawing.units} height={drawing.units} fill="#fff" />
      <path d={drawing.d} fill="#000" />
    </svg>
  );
}
