// What the page benches need to know about a page build's files.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const uiDir = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  "../ui",
);
const { ROLES } = await import(
  pathToFileURL(path.join(uiDir, "scripts/dist-files.mjs")).href
);

/** The share-document chunk of a page build (of this checkout or an older one). */
export const shareChunk = (dir) => {
  const { pattern } = ROLES.find(({ role }) => role === "share");
  const chunk = fs
    .readdirSync(path.join(dir, "assets"))
    .map((name) => `assets/${name}`)
    .find((name) => pattern.test(name));
  if (!chunk) throw new Error(`no share-document chunk in ${dir}`);
  return chunk;
};
