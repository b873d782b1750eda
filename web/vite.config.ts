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
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
  },
});
