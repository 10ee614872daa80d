import react from "@vitejs/plugin-react";
import { availableParallelism } from "node:os";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The boot script shows the launch screen and then imports the application
// chunk, whose root imports the screens' chunk once it has mounted. Named in
// the page as modules to preload, both are fetched while the boot script
// still runs, not one after the other behind it.
function preloadApplicationChunk(): Plugin {
  return {
    name: "quellmar-preload-application-chunk",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, { bundle }) {
        const chunk = (name: string) => {
          const found = Object.values(bundle ?? {}).find(
            (output) => output.type === "chunk" && output.facadeModuleId?.endsWith(name),
          );
          if (!found) throw new Error(`the page build has no chunk ${name} to preload`);
          return {
            tag: "link",
            attrs: { rel: "modulepreload", crossorigin: true, href: `./${found.fileName}` },
            injectTo: "head" as const,
          };
        };
        return [chunk("/boot/App.tsx"), chunk("/boot/AppScreens.tsx")];
      },
    },
  };
}

// The embedded page is exactly ten files (see scripts/dist-files.mjs): the
// page, the boot script, the application chunk (the root and the page
// state), the chunks it loads later (the screens with their views, share
// document, Markdown reader, pairing QR drawer, the dialogs a person opens),
// one stylesheet and the avatar picture. The options below keep it so.
export default defineConfig({
  base: "./",
  plugins: [react(), preloadApplicationChunk()],
  build: {
    outDir: process.env.QUELLMAR_UI_OUT_DIR || "dist",
    emptyOutDir: true,
    // Small pictures would otherwise be inlined as data: URLs; the avatar
    // is a file of its own.
    assetsInlineLimit: 0,
    // One stylesheet for the whole page, loaded by index.html.
    cssCodeSplit: false,
    // The web view is a current WebKit; no legacy output.
    target: "es2022",
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    // The share-document chunk carries the static renderer, the Markdown
    // renderer and the whole stylesheet; it loads only when a share is made.
    chunkSizeWarningLimit: 800,
    rolldownOptions: {
      output: {
        // The single stylesheet carries the page's name, like the boot script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  test: {
    // Several checkouts often test at once on one machine; at most three
    // workers keep a run quick without starving the others.
    // QUELLMAR_TEST_WORKERS overrides.
    maxWorkers: Number(process.env.QUELLMAR_TEST_WORKERS) || Math.min(3, Math.max(1, availableParallelism() - 1)),
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "jsdom",
          // jsdom tests of whole dialogs take seconds on a loaded two-core
          // machine; this bound only stops a test that hangs.
          testTimeout: 30_000,
          expect: { poll: { timeout: 15_000 } },
          // The share page embeds the stylesheet; its tests read it whole.
          css: { include: [/styles\/index\.css/] },
          include: ["**/*.test.{ts,tsx}"],
          exclude: ["node_modules/**", "tests/browser/**"],
        },
      },
      {
        // The built page in Chromium: one browser per file, files in parallel.
        extends: true,
        test: {
          name: "browser",
          environment: "node",
          include: ["tests/browser/**/*.test.ts"],
          globalSetup: ["tests/browser/setup.ts"],
          // Starting Chromium on a loaded two-core machine takes a while;
          // these bounds only stop a browser that hangs.
          hookTimeout: 60_000,
          testTimeout: 60_000,
          // A polled expectation waits as long as a loaded machine needs; a
          // wrong value still fails, only later.
          expect: { poll: { timeout: 15_000 } },
        },
      },
    ],
  },
});
