// Builds the page once for every browser test file, into a directory of its
// own so a test run never touches dist/ or the desktop build's copy.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { build } from "vite";
import type { TestProject } from "vitest/node";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

declare module "vitest" {
  export interface ProvidedContext {
    pageDist: string;
  }
}

export default async function setup(project: TestProject) {
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), "quellmar-page-"));
  await build({
    configFile: path.join(uiDir, "vite.config.ts"),
    root: uiDir,
    logLevel: "warn",
    build: { outDir, emptyOutDir: true },
  });
  project.provide("pageDist", outDir);
  return () => fs.rmSync(outDir, { recursive: true, force: true });
}
