import { defineConfig } from 'vitest/config';

// Preact's JSX through esbuild's automatic runtime: no Babel step. Everything is bundled into
// files under dist/ (no CDN, no web fonts); the panel serves them from FRONTEND_PATH.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'es2020',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  // `npm run dev`: the API of a running panel (DROVANEL_PANEL, default the local one) behind the
  // dev server, so the page and the API share one origin as in production.
  server: { proxy: { '/api': process.env.DROVANEL_PANEL ?? 'http://127.0.0.1:8080' } },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
  },
});
