// The QR code an authenticator app scans, drawn in the page: nothing is sent anywhere to draw it.
import qrcode from 'qrcode-generator';

/** The dark modules of the QR code of `text` (UTF-8, byte mode, error correction M), row by row. */
export function qrMatrix(text: string): boolean[][] {
  // The encoder takes one character per byte, so the text goes in as its UTF-8 bytes.
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  const qr = qrcode(0, 'M');
  qr.addData(binary, 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  return Array.from({ length: n }, (_, row) => Array.from({ length: n }, (_, col) => qr.isDark(row, col)));
}

/**
 * An SVG path that fills the dark modules, one unit square each, shifted by `margin` units (the
 * quiet zone a scanner needs around the code). Runs of dark modules in a row are one rectangle.
 */
export function qrPath(matrix: boolean[][], margin = 4): string {
  let d = '';
  matrix.forEach((row, y) => {
    for (let x = 0; x < row.length; ) {
      if (!row[x]) {
        x++;
        continue;
      }
      let run = 1;
      while (x + run < row.length && row[x + run]) run++;
      d += `M${x + margin} ${y + margin}h${run}v1h-${run}z`;
      x += run;
    }
  });
  return d;
}
