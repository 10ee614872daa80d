// Packs the page build into a C++ source linked into the executable: each of
// the ten files as one brotli stream under its absolute path, the SHA-256
// hashes of the seven scripts for the content security policy, and the
// window icon.
//
//   node pack-assets.mjs --dist <dir> --icon <png> --out <file.cpp>

import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

import { classifyDist } from "./dist-files.mjs";

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const key of ["dist", "icon", "out"]) {
    if (!out[key]) throw new Error(`missing --${key}`);
  }
  return out;
}

function bytesLiteral(buffer) {
  const lines = [];
  for (let i = 0; i < buffer.length; i += 24) {
    lines.push(`    ${[...buffer.subarray(i, i + 24)].map((b) => `0x${b.toString(16).padStart(2, "0")}`).join(",")},`);
  }
  return lines.join("\n");
}

const { dist, icon, out } = args();
const roles = classifyDist(dist);
// Order of the hashes in the policy: boot script, share-document script,
// application script, then the chunks the application loads later.
const hashRoles = ["boot", "share", "app", "markdown", "qr", "dialogs", "screens"];
const order = ["page", "boot", "style", "app", "screens", "share", "markdown", "qr", "dialogs", "avatar"];

const arrays = [];
const entries = [];
order.forEach((role, index) => {
  const raw = fs.readFileSync(path.join(dist, roles[role]));
  const compressed = zlib.brotliCompressSync(raw, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  });
  arrays.push(`const unsigned char kFile${index}[] = {\n${bytesLiteral(compressed)}\n};`);
  entries.push(`    {"/${roles[role]}", {kFile${index}, sizeof kFile${index}}},`);
});
const hashes = hashRoles.map((role) => {
  const digest = crypto
    .createHash("sha256")
    .update(fs.readFileSync(path.join(dist, roles[role])))
    .digest("base64");
  return `    "'sha256-${digest}'",`;
});
const iconBytes = fs.readFileSync(icon);

const source = `// Generated at build time from the page build by ui/scripts/pack-assets.mjs.
// Do not edit.
#include "platform/embedded_assets.hpp"

namespace quellmar::platform {
namespace {

${arrays.join("\n\n")}

const shell::EmbeddedFile kFiles[] = {
${entries.join("\n")}
};

const std::string_view kScriptHashes[] = {
${hashes.join("\n")}
};

const unsigned char kWindowIcon[] = {
${bytesLiteral(iconBytes)}
};

}  // namespace

shell::AssetBundle embedded_assets() { return shell::AssetBundle{kFiles, kScriptHashes}; }

std::span<const unsigned char> window_icon_png() { return kWindowIcon; }

}  // namespace quellmar::platform
`;

fs.mkdirSync(path.dirname(out), { recursive: true });
// Rewrite only on change so an unchanged page does not relink the program.
const previous = fs.existsSync(out) ? fs.readFileSync(out, "utf8") : null;
if (previous !== source) fs.writeFileSync(out, source);
