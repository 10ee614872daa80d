// Installs the page's npm packages exactly as the lock file says, unless the
// installed tree is already at least as new as the lock file.

import { execFileSync } from "node:child_process";
import fs from "node:fs";

const mtime = (file) => (fs.existsSync(file) ? fs.statSync(file).mtimeMs : -1);
if (mtime("node_modules/.package-lock.json") < mtime("package-lock.json")) {
  execFileSync("npm", ["ci", "--no-audit", "--no-fund", "--loglevel=error"], { stdio: "inherit" });
}
