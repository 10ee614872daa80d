// The React floor of the start-up bench: a page that draws the program's main
// screen (its HTML and stylesheets, taken from the program's page) with React
// alone, built from the page's own React, loaded by the bare window. Beside
// it the program's start-up shows what its own code adds to what drawing that
// screen with React costs at all.
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const benchDir = path.dirname(fileURLToPath(import.meta.url));
const uiDir = path.resolve(benchDir, "../ui");
const fromUi = createRequire(path.join(uiDir, "package.json"));

/** What the floor copies from the program's page once its main screen is drawn. */
export const captureScript = `
  const root = document.getElementById("root");
  const attributes = (element) => [...element.attributes].map((a) => [a.name, a.value]);
  const rules = [...document.styleSheets].map((sheet) => [...sheet.cssRules].map((r) => r.cssText).join("\\n"));
  const style = getComputedStyle(document.documentElement);
  return {
    html: root.innerHTML,
    htmlAttributes: attributes(document.documentElement),
    bodyAttributes: attributes(document.body),
    rootAttributes: attributes(root),
    css: rules.join("\\n"),
    fontFamily: style.fontFamily,
    fontMono: style.getPropertyValue("--font-mono").trim(),
  };`;

const escapeText = (text) => text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
const attributeText = (pairs) => pairs.map(([name, value]) => ` ${name}="${escapeText(value)}"`).join("");

/**
 * Writes the floor's page (floor.html and its script) for the captured screen
 * into a new temporary folder and returns the page's path.
 */
export async function writeReactFloor(screen) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "quellmar-react-floor-"));
  const { build } = await import(pathToFileURL(fromUi.resolve("vite")).href);
  await build({
    configFile: false,
    logLevel: "warn",
    resolve: {
      alias: [
        { find: /^react$/, replacement: fromUi.resolve("react") },
        { find: /^react-dom\/client$/, replacement: fromUi.resolve("react-dom/client") },
      ],
    },
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      outDir: dir,
      emptyOutDir: false,
      target: "es2022",
      reportCompressedSize: false,
      lib: {
        entry: path.join(benchDir, "react_floor_entry.js"),
        // A classic script: the page is a file, where module scripts are
        // not loaded.
        formats: ["iife"],
        name: "reactFloor",
        fileName: () => "floor.js",
      },
    },
  });
  // The shell's own font rule comes as a user stylesheet the page cannot
  // list; its outcome is taken instead.
  const fontRule = `:root { font-family: ${screen.fontFamily} !important; --font-mono: ${screen.fontMono || "monospace"} !important; }`;
  const page = path.join(dir, "floor.html");
  fs.writeFileSync(
    page,
    `<!doctype html><html${attributeText(screen.htmlAttributes)}><head><meta charset="utf-8"><title>React floor</title>` +
      `<style>${screen.css.replace(/<\/style/gi, "<\\/style")}\n${fontRule}</style>` +
      `<script>window.FLOOR_SCREEN = ${JSON.stringify(screen.html).replace(/</g, "\\u003c")};</script>` +
      `<script defer src="floor.js"></script></head>` +
      `<body${attributeText(screen.bodyAttributes)}><div${attributeText(screen.rootAttributes)}></div></body></html>`,
  );
  return page;
}
