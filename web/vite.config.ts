/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';
import { readFileSync } from 'node:fs';
import { creditsPlugin } from './tools/credits.mjs';

const pkg = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));
const deploy = JSON.parse(readFileSync(new URL('./deploy.json', import.meta.url), 'utf8'));

// The interface font's Latin file is fetched with the page, not once the first
// text is laid out: the first screen paints in its own font without waiting on a
// second round of requests.
function preloadInterfaceFont() {
  return {
    name: 'oru-preload-interface-font',
    transformIndexHtml: {
      order: 'post' as const,
      handler(_html: string, ctx: { bundle?: Record<string, { fileName: string }> }) {
        const font = Object.values(ctx.bundle ?? {}).find((f) => /^assets\/manrope-latin-wght-normal-[^/]*\.woff2$/.test(f.fileName));
        if (!font) return [];
        return [{ tag: 'link', attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: '', href: `/${font.fileName}` }, injectTo: 'head-prepend' as const }];
      },
    },
  };
}

// The first screen's code (the application root and the adapter, with every
// chunk they import) is asked for by the page's entry only once the entry has
// run; the page's head names it too, so that it is fetched with the entry,
// not after it. The main window's code stays out: it loads after the first
// screen is shown.
type BundleChunk = { type: string; fileName: string; facadeModuleId?: string | null; imports?: string[]; viteMetadata?: { importedCss?: Set<string> } };
function preloadFirstScreen(roots: RegExp[]) {
  return {
    name: 'oru-preload-first-screen',
    transformIndexHtml: {
      order: 'post' as const,
      handler(html: string, ctx: { path: string; bundle?: Record<string, BundleChunk> }) {
        if (ctx.path !== '/index.html') return [];
        const bundle = ctx.bundle ?? {};
        const chunks = Object.values(bundle).filter((c) => c.type === 'chunk');
        const start = chunks.filter((c) => c.facadeModuleId && roots.some((r) => r.test(c.facadeModuleId!)));
        if (start.length < roots.length) return [];
        const seen = new Set<string>();
        const css = new Set<string>();
        const walk = (c: BundleChunk | undefined) => {
          if (!c || seen.has(c.fileName)) return;
          seen.add(c.fileName);
          for (const f of c.viteMetadata?.importedCss ?? []) css.add(f);
          for (const i of c.imports ?? []) walk(bundle[i]);
        };
        for (const c of start) walk(c);
        const named = (f: string) => html.includes(`/${f}"`);
        return [
          ...[...css].filter((f) => !named(f)).map((f) => ({ tag: 'link', attrs: { rel: 'preload', as: 'style', crossorigin: '', href: `/${f}` }, injectTo: 'head' as const })),
          ...[...seen].filter((f) => !named(f)).map((f) => ({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: '', href: `/${f}` }, injectTo: 'head' as const })),
        ];
      },
    },
  };
}

// Two pages share one runtime chunk; every file name carries a content hash
// except the pages and the classic boot script, which keep fixed names.
export default defineConfig({
  plugins: [svelte(), preloadInterfaceFont(), preloadFirstScreen([/\/src\/App\.svelte$/, /\/src\/lib\/adapter\/index\.ts$/]), creditsPlugin(fileURLToPath(new URL('.', import.meta.url)))],
  define: {
    __ORU_VERSION__: JSON.stringify(pkg.version),
    __ORU_SERVER__: JSON.stringify(String(deploy.serverOrigin ?? '').replace(/\/+$/, '')),
    __ORU_WEB__: JSON.stringify(String(deploy.serviceWebOrigin ?? '').replace(/\/+$/, '')),
    __ORU_MORIBEL__: JSON.stringify(String(deploy.moribelRepository ?? '')),
  },
  // Tests run the stores with Svelte's browser runtime so that runes react.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The engines that run the pages all support module preloads natively;
    // the polyfill would only add code.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: fileURLToPath(new URL('./index.html', import.meta.url)),
        overlay: fileURLToPath(new URL('./overlay.html', import.meta.url)),
      },
      output: {
        // The chunk both pages share (the UI runtime, the shell interface and
        // the overlay list) keeps one stem whatever module comes first in it.
        chunkFileNames: (chunk) =>
          !chunk.isDynamicEntry && chunk.moduleIds.some((id) => id.includes('/node_modules/svelte/'))
            ? 'assets/OverlayList-[hash].js'
            : 'assets/[name]-[hash].js',
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: './tests/unit/web-environment.ts',
    setupFiles: ['./tests/unit/whole-texts.ts'],
    // CI runs these beside every other suite on a small machine: a test that takes a
    // few seconds there is slow, not wrong.
    testTimeout: 30_000,
  },
});
