// Reads a QR code back from the SVG path the page draws, as a camera would: the unit squares the
// path fills become black pixels on white, which jsQR decodes.
import jsQR from 'jsqr';

/** "x,y" of each unit square the path fills (the path is a list of one-unit-high rectangles). */
export function pathSquares(d: string): Set<string> {
  const squares = new Set<string>();
  for (const [, x, y, w] of d.matchAll(/M(\d+) (\d+)h(\d+)v1h-\3z/g)) {
    for (let i = 0; i < Number(w); i++) squares.add(`${Number(x) + i},${y}`);
  }
  return squares;
}

/** The text of the QR code that `d` draws in a square of `units` (quiet zone included), or null. */
export function readQrPath(d: string, units: number, scale = 4): string | null {
  const side = units * scale;
  const data = new Uint8ClampedArray(side * side * 4).fill(255);
  for (const square of pathSquares(d)) {
    const [x, y] = square.split(',').map(Number);
    for (let dy = 0; dy < scale; dy++) {
      for (let dx = 0; dx < scale; dx++) {
        const i = ((y * scale + dy) * side + x * scale + dx) * 4;
        data[i] = data[i + 1] = data[i + 2] = 0;
      }
    }
  }
  return jsQR(data, side, side)?.data ?? null;
}
