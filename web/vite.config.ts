import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The built page carries its own Content-Security-Policy, so it holds to `default-src 'self'`
// whatever server sends it (and the browser tests fail on any violation). Only for the build:
// the dev server injects styles the policy would block.
const contentSecurityPolicy: Plugin = {
  name: 'content-security-policy',
  apply: 'build',
  transformIndexHtml: () => [
    {
      tag: 'meta',
      attrs: { 'http-equiv': 'Content-Security-Policy', content: "default-src 'self'" },
      injectTo: 'head-prepend',
    },
  ],
};

// Preact's JSX through esbuild's automatic runtime: no Babel step. Everything is bundled into
// files under dist/ (no CDN, no web fonts); the panel serves them from FRONTEND_PATH.
export default defineConfig({
  plugins: [contentSecurityPolicy],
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
