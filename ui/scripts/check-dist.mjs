// Fails the page build when its output is not exactly the ten expected files
// or when they do not refer to one another as the shell expects.

import fs from "node:fs";
import path from "node:path";

import { classifyDist } from "./dist-files.mjs";

const dir = path.resolve(process.env.QUELLMAR_UI_OUT_DIR || "dist");
const files = classifyDist(dir);
const read = (role) => fs.readFileSync(path.join(dir, files[role]), "utf8");
const problems = [];

const page = read("page");
const base = (role) => path.posix.basename(files[role]);
if (!page.includes(`src="./assets/${base("boot")}"`)) problems.push("the page does not load the boot script");
if (!page.includes(`href="./assets/${base("style")}"`)) problems.push("the page does not load the stylesheet");
for (const [role, name] of [
  ["app", "application"],
  ["screens", "screens"],
]) {
  if (!page.includes(`<link rel="modulepreload" crossorigin href="./assets/${base(role)}">`))
    problems.push(`the page does not preload the ${name} chunk`);
}
// The main screen waits for the platform: the boot script asks for it.
if (!read("boot").includes("get_platform_info")) problems.push("the boot script does not ask for the platform");
if (!page.includes('nonce="__QUELLMAR_STYLE_NONCE__"')) problems.push("the page lost its style nonce placeholder");
if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(page)) problems.push("the page has an inline script");
if (!read("boot").includes(`./${base("app")}`)) problems.push("the boot script does not import the application chunk");
if (!read("app").includes(`./${base("screens")}`))
  problems.push("the application chunk does not import the screens chunk");
if (!read("screens").includes(`./${base("share")}`))
  problems.push("the screens chunk does not import the share-document chunk");
for (const later of ["markdown", "dialogs"]) {
  if (!read("screens").includes(`./${base(later)}`))
    problems.push(`the screens chunk does not import the ${later} chunk`);
}
if (!read("dialogs").includes(`./${base("qr")}`)) problems.push("the dialogs chunk does not import the qr chunk");
for (const role of ["app", "screens"]) {
  if (read(role).includes("micromarkExtensions")) problems.push(`the Markdown parser is in the ${role} chunk`);
  if (read(role).includes("settings-tab-")) problems.push(`the settings dialog is in the ${role} chunk`);
  // The views a person opens come with the dialogs, after the first screen.
  for (const [marker, view] of [
    ["in-app-browser-toolbar", "in-app browser"],
    ["external-link-menu", "link menu"],
    ["share-dialog", "share dialog"],
    ["fork-dialog", "fork dialog"],
  ]) {
    if (read(role).includes(marker)) problems.push(`the ${view} is in the ${role} chunk`);
  }
}
// The root chunk holds the page state only: the views come with the screens.
if (read("app").includes("app-shell")) problems.push("the application shell is in the application chunk");
if (!read("share").includes(`./${base("markdown")}`))
  problems.push("the share-document chunk does not import the markdown chunk");
// The launch screen's brand mark is the avatar: the boot script holds its address, the screens share it.
if (!read("boot").includes(base("avatar"))) problems.push("the boot script does not refer to the avatar");

if (problems.length) {
  console.error(`page build in ${dir}: ${problems.join("; ")}`);
  process.exit(1);
}
console.log(`page build ok: ${Object.values(files).join(", ")}`);
