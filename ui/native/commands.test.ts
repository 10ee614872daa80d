// The page's command wrappers against the command declaration that the native
// table is generated from: the committed wrappers are what the declaration
// gives, and the generated forms send what the declaration says.

import fs from "node:fs";
import { afterEach, describe, expect, it } from "vitest";

import { DECLARATION, parseDeclaration, WRAPPERS, wrappersSource } from "../scripts/page-commands.mjs";
import * as commands from "./commands";
import { FakeShell } from "./fake";
import { setShell } from "./shell";

afterEach(() => setShell(undefined));

describe("command wrappers", () => {
  it("are the ones the declaration gives", () => {
    const declaration = parseDeclaration(fs.readFileSync(DECLARATION, "utf8"));
    expect(declaration.commands).toHaveLength(54);
    expect(fs.readFileSync(WRAPPERS, "utf8")).toBe(wrappersSource(declaration));
  });

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["takes no arguments", () => commands.listThreadShares(), "list_thread_shares", {}],
    [
      "fills a default",
      () => commands.providerReadFile("a.ts", "/w"),
      "provider_read_file",
      {
        path: "a.ts",
        cwd: "/w",
        sessionPaths: [],
      },
    ],
    [
      "always sends a fixed value",
      () => commands.startGateway("grok"),
      "start_gateway",
      {
        provider: "grok",
        port: null,
        preventSystemSleep: false,
      },
    ],
    [
      "leaves out optional arguments without a value",
      () => commands.exchangePairingCode("qm", null, "auth"),
      "exchange_pairing_code",
      { value: "qm", pushAuthorization: "auth" },
    ],
    [
      "sends a required null",
      () => commands.providerRespond("codex", 7, null),
      "provider_respond",
      {
        provider: "codex",
        id: 7,
        result: null,
      },
    ],
  ])("%s", async (_, call, command, args) => {
    const shell = new FakeShell();
    setShell(shell);
    shell.handle(command, () => null);
    await call();
    expect(shell.calls).toStrictEqual([{ cmd: command, args }]);
  });
});

describe("the command declaration", () => {
  it.each([
    ["task a_b(x: texts) -> null", /:1: unknown type texts/],
    ["task a_b(x?: text, y: text) -> null", /required argument y follows an optional one/],
    ["task a_b(x: text := 1) -> null", /:1: x: only an optional argument can be fixed/],
    ["task a_b() -> null\nnow a_b() -> null", /:2: a_b is declared twice/],
    ["task A() -> null", /:1: not a command/],
  ])("refuses %j", (text, error) => {
    expect(() => wrappersSource(parseDeclaration(text))).toThrow(error);
  });
});
