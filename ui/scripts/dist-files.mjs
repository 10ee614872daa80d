// The one rule for what the page build may produce: these ten files and no
// other. The build check and the packer both apply it.

import fs from "node:fs";
import path from "node:path";

export const ROLES = [
  { role: "page", pattern: /^index\.html$/ },
  { role: "boot", pattern: /^assets\/index-[A-Za-z0-9_-]{8}\.js$/ },
  { role: "app", pattern: /^assets\/App-[A-Za-z0-9_-]{8}\.js$/ },
  { role: "screens", pattern: /^assets\/AppScreens-[A-Za-z0-9_-]{8}\.js$/ },
  { role: "share", pattern: /^assets\/share-document-[A-Za-z0-9_-]{8}\.js$/ },
  { role: "markdown", pattern: /^assets\/markdown-reader-[A-Za-z0-9_-]{8}\.js$/ },
  { role: "qr", pattern: /^assets\/pairing-qr-[A-Za-z0-9_-]{8}\.js$/ },
  { role: "dialogs", pattern: /^assets\/PageDialogs-[A-Za-z0-9_-]{8}\.js$/ },
  { role: "style", pattern: /^assets\/index-[A-Za-z0-9_-]{8}\.css$/ },
  { role: "avatar", pattern: /^assets\/quellmar-yellow-duck-avatar-[A-Za-z0-9_-]{8}\.png$/ },
];

function listFiles(dir, prefix = "") {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...listFiles(path.join(dir, entry.name), rel));
    else out.push(rel);
  }
  return out.sort();
}

/** Maps each role to its file (relative, with "/"), or throws naming every problem. */
export function classifyDist(dir) {
  const files = listFiles(dir);
  const byRole = {};
  const problems = [];
  for (const file of files) {
    const match = ROLES.find(({ pattern }) => pattern.test(file));
    if (!match) {
      problems.push(`unexpected file ${file}`);
    } else if (byRole[match.role]) {
      problems.push(`two files for ${match.role}: ${byRole[match.role]} and ${file}`);
    } else {
      byRole[match.role] = file;
    }
  }
  for (const { role } of ROLES) {
    if (!byRole[role]) problems.push(`missing the ${role} file`);
  }
  if (problems.length) throw new Error(`page build in ${dir}: ${problems.join("; ")}`);
  return byRole;
}
