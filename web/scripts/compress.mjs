// Writes a .gz and a .br sibling beside every text asset of the build, so the panel can serve
// the precompressed form to browsers that accept it. Prints the first-load size: the compressed
// JavaScript and CSS that index.html pulls in.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const dir = process.argv[2] ?? 'dist';
const compressible = /\.(html|js|mjs|css|svg|json|txt|map)$/;

function* files(d) {
  for (const name of readdirSync(d)) {
    const p = join(d, name);
    if (statSync(p).isDirectory()) yield* files(p);
    else yield p;
  }
}

const sizes = new Map();
for (const f of [...files(dir)]) {
  if (!compressible.test(f)) continue;
  const data = readFileSync(f);
  const gz = gzipSync(data, { level: 9 });
  const br = brotliCompressSync(data, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: data.length },
  });
  writeFileSync(`${f}.gz`, gz);
  writeFileSync(`${f}.br`, br);
  sizes.set(relative(dir, f), { raw: data.length, gz: gz.length, br: br.length });
}

const html = readFileSync(join(dir, 'index.html'), 'utf8');
const firstLoad = [...html.matchAll(/(?:src|href)="\/([^"]+\.(?:js|css))"/g)].map((m) => m[1]);
let gz = 0;
let br = 0;
for (const f of firstLoad) {
  const s = sizes.get(f);
  if (!s) continue;
  gz += s.gz;
  br += s.br;
}
console.log(`first load (JS+CSS): ${(gz / 1024).toFixed(1)} KiB gzip, ${(br / 1024).toFixed(1)} KiB brotli (${firstLoad.join(', ')})`);
