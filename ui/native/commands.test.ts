// The page's command wrappers against the native command table: every
// wrapper names a command that exists and passes exactly the argument keys
// the table declares (all required ones, no unknown ones).

import fs from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";

import * as commands from "./commands";
import { FakeShell } from "./fake";
import { setShell } from "./shell";

interface TableEntry {
  required: string[];
  optional: string[];
}

function readTable(): Map<string, TableEntry> {
  const source = fs.readFileSync(path.resolve(__dirname, "../../src/shell/command_table.cpp"), "utf8");
  const table = new Map<string, TableEntry>();
  // One entry per line: now("name", …, {req("key", …), opt("key", …)}) or {"name", …}.
  const lines = source.split("\n");
  for (let i = 0; i < lines.length; i++) {
    let line = lines[i];
    // An entry whose argument list goes on below ends its first line with ",".
    while (/^\s*task\("[a-z_]+", (?:true|false),$/.test(line) && i + 1 < lines.length) line += lines[++i];
    const entry = /^\s*(?:now|task)\("([a-z_]+)"|^\s*\{"([a-z_]+)"/.exec(line);
    if (!entry) continue;
    const name = entry[1] ?? entry[2];
    const keys = (kind: string) => [...line.matchAll(new RegExp(`${kind}\\("([A-Za-z]+)"`, "g"))].map((m) => m[1]);
    table.set(name, { required: keys("req"), optional: keys("opt") });
  }
  // The start configuration is declared once and used by several lines.
  for (const name of ["inspect_codex_exit_cleanup", "cleanup_codex_daemon_for_exit"]) {
    table.get(name)?.required.push("config");
  }
  return table;
}

afterEach(() => setShell(undefined));

describe("command wrappers", () => {
  const table = readTable();

  it("the table is read whole", () => {
    expect(table.size).toBe(54);
  });

  const wrappers = Object.entries(commands).filter(([, value]) => typeof value === "function") as [
    string,
    (...args: unknown[]) => Promise<unknown>,
  ][];

  it.each(wrappers.filter(([name]) => !name.endsWith("Event")))(
    "%s invokes a declared command with its keys",
    async (_, wrapper) => {
      const shell = new FakeShell();
      setShell(shell);
      const recorded = new Promise<{ cmd: string; args: unknown }>((resolve) => {
        const original = shell.invoke.bind(shell);
        shell.invoke = ((cmd: string, args?: Record<string, unknown>) => {
          resolve({ cmd, args });
          return original(cmd, args).catch(() => null);
        }) as typeof shell.invoke;
      });
      void wrapper("a", "b", "c").catch(() => undefined);
      const { cmd, args } = await recorded;
      const entry = table.get(cmd);
      expect(entry, `${cmd} is not in the native command table`).toBeDefined();
      const keys = Object.keys((args as Record<string, unknown>) ?? {});
      for (const key of entry!.required) expect(keys).toContain(key);
      for (const key of keys) expect([...entry!.required, ...entry!.optional]).toContain(key);
    },
  );
});
