import { defineConfig, type Plugin } from 'vitest/config';

// The page's first script is small and sends the first reads, then imports the
// main script; this asks for the main script (and its own imports) from the
// document, so that it is fetched while the first script runs.
function preloadMain(): Plugin {
  return {
    name: 'clipwren-preload-main',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const chunks = Object.values(ctx.bundle ?? {}).filter((c) => c.type === 'chunk');
        const main = chunks.find((c) => c.facadeModuleId?.endsWith('/src/main.tsx'));
        if (main === undefined) throw new Error('the main script is missing from the bundle');
        const entry = chunks.find((c) => c.isEntry)?.fileName;
        return [main.fileName, ...main.imports]
          .filter((file) => file !== entry)
          .map((file) => ({
            tag: 'link',
            attrs: { rel: 'modulepreload', crossorigin: true, href: `/${file}` },
            injectTo: 'head' as const,
          }));
      },
    },
  };
}

export default defineConfig({
  plugins: [preloadMain()],
  // The page is written against React's API; `react` and `react-dom` are Preact's
  // React layer (see package.json), whose runtime is a third of React DOM's size
  // and compiles in a fraction of the time at the window's start.
  oxc: { jsx: { runtime: 'automatic', importSource: 'react' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The bundle is embedded into the program; no source maps, nothing inlined as data.
    sourcemap: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      // The query library marks its modules "use client" for server rendering,
      // which this page has none of.
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE' && warning.message.includes('"use client"')) return;
        warn(warning);
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
