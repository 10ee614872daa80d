// Reads the page's command declaration (src/shell/page_commands.txt) and
// writes what follows from it: the dispatcher's command table and the typed
// argument records of the bindings (C++, at build time), and the page's
// wrappers (ui/native/command-wrappers.ts, kept in the repository and checked).
//
//   node page-commands.mjs --table out.cpp --records out.hpp --check-wrappers ui/native/command-wrappers.ts
//   node page-commands.mjs --write-wrappers ui/native/command-wrappers.ts
//
// Plain Node, no packages: CMake runs it before the page's packages exist.

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const DECLARATION = path.resolve(here, "../../src/shell/page_commands.txt");
export const WRAPPERS = path.resolve(here, "../native/command-wrappers.ts");
const ORIGIN = "src/shell/page_commands.txt by ui/scripts/page-commands.mjs";

const BUILTIN_TYPES = {
  text: { cpp: "std::string", header: null, ts: "string" },
  boolean: { cpp: "bool", header: null, ts: "boolean" },
  number: { cpp: "double", header: null, ts: "number" },
  value: { cpp: "Json", header: null, ts: "unknown" },
};

const COMMAND = /^(now|task)\s+([a-z][a-z_]*)\((.*)\)((?:\s+(?:state|unanswered))*)\s*->\s*(.+?)(?:\s+phone\s+(\S+))?$/;
const ARGUMENT = /^([A-Za-z][A-Za-z0-9]*)(\?)?:\s*([A-Za-z][A-Za-z0-9-]*)(\[\])?(?:\s*(:=|=)\s*(.+))?$/;

/** The declaration as records; throws naming the line of the first problem. */
export function parseDeclaration(text) {
  const types = { ...BUILTIN_TYPES };
  const commands = [];
  text.split("\n").forEach((raw, index) => {
    const line = raw.trim();
    const fail = (why) => {
      throw new Error(`page_commands.txt:${index + 1}: ${why}: ${line}`);
    };
    if (line === "" || line.startsWith("#")) return;
    if (line.startsWith("type ")) {
      const [, name, cpp, header, ...ts] = line.split(/\s+/);
      if (!name || !cpp || !header || ts.length === 0)
        fail("a type needs a name, a C++ type, a header and a page type");
      if (types[name]) fail(`type ${name} is declared twice`);
      types[name] = { cpp, header: header === "-" ? null : header, ts: ts.join(" ") };
      return;
    }
    const match = COMMAND.exec(line);
    if (!match) fail("not a command");
    const [, runs, name, argText, flagText, result, phone] = match;
    if (commands.some((c) => c.name === name)) fail(`${name} is declared twice`);
    const flags = flagText.trim().split(/\s+/).filter(Boolean);
    const args = argText.trim() === "" ? [] : argText.split(",").map((part) => parseArgument(part.trim(), fail));
    for (const arg of args) {
      if (!types[arg.type]) fail(`unknown type ${arg.type}`);
      if (arg.fixed !== undefined && !arg.optional) fail(`${arg.key}: only an optional argument can be fixed`);
    }
    commands.push({
      name,
      sync: runs === "now",
      state: flags.includes("state"),
      answers: !flags.includes("unanswered"),
      args,
      result,
      phone: phone ?? null,
    });
  });
  return { types, commands };
}

function parseArgument(text, fail) {
  const match = ARGUMENT.exec(text);
  if (!match) fail(`not an argument: "${text}"`);
  const [, key, optional, type, list, assign, expr] = match;
  return {
    key,
    optional: optional === "?",
    type,
    list: list === "[]",
    fallback: assign === "=" ? expr : undefined,
    fixed: assign === ":=" ? expr : undefined,
  };
}

const snake = (key) => key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
const pascal = (name) => camel(name).replace(/^[a-z]/, (c) => c.toUpperCase());

function cppType(decl, arg) {
  const base = decl.types[arg.type].cpp;
  const value = arg.list ? `std::vector<${base}>` : base;
  return arg.optional ? `std::optional<${value}>` : value;
}

function tsType(decl, arg) {
  const base = decl.types[arg.type].ts;
  if (!arg.list) return base;
  return /[\s|]/.test(base) ? `(${base})[]` : `${base}[]`;
}

// ---- C++ ------------------------------------------------------------------

/** The dispatcher's table: src/shell's command_table() over every declared command. */
export function commandTableSource(decl) {
  const out = [`// Generated from ${ORIGIN}; edit the declaration instead.`, ""];
  out.push('#include "shell/command_table.hpp"', "", "namespace quellmar::shell {", "", "namespace {", "");
  for (const c of decl.commands) {
    if (c.args.length === 0) continue;
    const specs = c.args.map((a) => `{"${a.key}", ${a.optional ? "false" : "true"}}`).join(", ");
    out.push(`constexpr ArgSpec k${pascal(c.name)}[] = {${specs}};`);
  }
  out.push("", "constexpr CommandSpec kCommands[] = {");
  for (const c of decl.commands) {
    const args = c.args.length === 0 ? "{}" : `k${pascal(c.name)}`;
    const phone = c.phone ? `"${c.phone}"` : "{}";
    out.push(`    {"${c.name}", ${c.sync}, ${c.state}, ${c.answers}, ${args}, ${phone}},`);
  }
  out.push("};", "", "}  // namespace", "");
  out.push("std::span<const CommandSpec> command_table() { return kCommands; }", "");
  out.push("}  // namespace quellmar::shell", "");
  return out.join("\n");
}

/** The typed argument records of src/app's bindings, one per command. */
export function argumentRecordsSource(decl) {
  const headers = new Set(["core/json.hpp"]);
  for (const c of decl.commands) for (const a of c.args) headers.add(decl.types[a.type].header ?? "core/json.hpp");
  const out = [
    `// Generated from ${ORIGIN}; edit the declaration instead.`,
    "#pragma once",
    "// The arguments of each page command as one record: a field per declared",
    "// argument (std::optional for an optional one), filled by the dispatcher in",
    "// the declared order before the body runs (Dispatcher::bind).",
    "",
    "#include <cstdint>",
    "#include <optional>",
    "#include <string>",
    "#include <string_view>",
    "#include <vector>",
    "",
    ...[...headers].sort().map((h) => `#include "${h}"`),
    "",
    "namespace quellmar::app {",
  ];
  for (const c of decl.commands) {
    const record = `${pascal(c.name)}Args`;
    out.push("", `struct ${record} {`, `  static constexpr std::string_view command = "${c.name}";`);
    for (const a of c.args) out.push(`  ${cppType(decl, a)} ${snake(a.key)}{};`);
    out.push("", "  template <class Read>");
    if (c.args.length === 0) {
      out.push(`  static bool fields(${record}&, Read&&) {`, "    return true;");
    } else {
      const reads = c.args.map((a) => `read(args.${snake(a.key)})`).join(" && ");
      out.push(`  static bool fields(${record}& args, Read&& read) {`, `    return ${reads};`);
    }
    out.push("  }", "};");
  }
  out.push("", "}  // namespace quellmar::app", "");
  return out.join("\n");
}

// ---- the page's wrappers ----------------------------------------------------

const TS_BUILTINS = new Set(["Record", "Partial", "Promise", "Array"]);

function wrapperSource(decl, c, imports) {
  const params = [];
  const sent = [];
  const leftOutWhenAbsent = [];
  let optionalSeen = false;
  for (const a of c.args) {
    const type = tsType(decl, a);
    for (const name of type.match(/\b[A-Z][A-Za-z0-9]*\b/g) ?? []) if (!TS_BUILTINS.has(name)) imports.add(name);
    if (a.fixed !== undefined) {
      sent.push(`${a.key}: ${a.fixed}`);
    } else if (a.fallback !== undefined) {
      params.push(`${a.key}: ${type} = ${a.fallback}`);
      sent.push(a.key);
    } else if (a.optional) {
      params.push(`${a.key}?: ${type} | null`);
      leftOutWhenAbsent.push(a.key);
      optionalSeen = true;
    } else {
      if (optionalSeen) throw new Error(`${c.name}: required argument ${a.key} follows an optional one`);
      params.push(`${a.key}: ${type}`);
      sent.push(a.key);
    }
  }
  for (const name of c.result.match(/\b[A-Z][A-Za-z0-9]*\b/g) ?? []) if (!TS_BUILTINS.has(name)) imports.add(name);
  let object = null;
  if (leftOutWhenAbsent.length > 0) {
    const optional = `...present({ ${leftOutWhenAbsent.join(", ")} })`;
    object = sent.length > 0 ? `{ ${sent.join(", ")}, ${optional} }` : `present({ ${leftOutWhenAbsent.join(", ")} })`;
  } else if (sent.length > 0) {
    object = `{ ${sent.join(", ")} }`;
  }
  const call = object === null ? `"${c.name}"` : `"${c.name}", ${object}`;
  return [`export const ${camel(c.name)} = (${params.join(", ")}) =>`, `  invoke<${c.result}>(${call});`];
}

/** ui/native/command-wrappers.ts: one typed wrapper per command, named in camelCase. */
export function wrappersSource(decl) {
  const imports = new Set();
  const body = [];
  for (const c of decl.commands) body.push(...wrapperSource(decl, c, imports));
  const usesPresent = body.some((line) => line.includes("present("));
  const out = [
    `// Generated from ${ORIGIN}; edit the declaration and run`,
    "// `node ui/scripts/page-commands.mjs --write-wrappers ui/native/command-wrappers.ts`.",
    "// Each wrapper invokes one command with the arguments it declares and returns",
    "// its result as it comes; a failure rejects with the command's error text.",
    "",
    `import type { ${[...imports].sort().join(", ")} } from "./command-types";`,
    'import { invoke } from "./shell";',
    "",
  ];
  if (usesPresent) {
    out.push(
      "/** The optional arguments that have a value: null and undefined are left out. */",
      "function present(args: Record<string, unknown>): Record<string, unknown> {",
      "  return Object.fromEntries(Object.entries(args).filter(([, value]) => value !== null && value !== undefined));",
      "}",
      "",
    );
  }
  out.push(...body, "");
  out.push("/** The gateway method a paired phone calls for the same work as a command. */");
  out.push("export const PHONE_METHODS = {");
  for (const c of decl.commands) if (c.phone) out.push(`  ${c.name}: "${c.phone}",`);
  out.push("} as const;", "");
  return out.join("\n");
}

// ---- command line -------------------------------------------------------------

function main(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) options[argv[i].replace(/^--/, "")] = argv[i + 1];
  const decl = parseDeclaration(fs.readFileSync(options.declaration ?? DECLARATION, "utf8"));
  const write = (file, text) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  };
  if (options["check-wrappers"]) {
    const file = options["check-wrappers"];
    if (!fs.existsSync(file) || fs.readFileSync(file, "utf8") !== wrappersSource(decl)) {
      console.error(
        `${file} does not follow the command declaration; run ` +
          "`node ui/scripts/page-commands.mjs --write-wrappers ui/native/command-wrappers.ts`",
      );
      process.exit(1);
    }
  }
  if (options["write-wrappers"]) write(options["write-wrappers"], wrappersSource(decl));
  if (options.table) write(options.table, commandTableSource(decl));
  if (options.records) write(options.records, argumentRecordsSource(decl));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    console.error(error instanceof Error ? error.message : error);
    process.exit(1);
  }
}
