import { describe, expect, it } from "vitest";

import { deepFreeze } from "../state/testing/freeze";
import type { AgentKind } from "./kinds";
import type { ModelEntry } from "./provider-rules";
import { defaultSettings } from "./settings";
import {
  captureKey,
  chooseModel,
  modelOptionsForDraft,
  modelsForDraft,
  rebaseDraft,
  selectOnlyKind,
  toggleConnectedKind,
  withShortcut,
  type SettingsDraft,
} from "./settings-edits";

const draft = (patch: Partial<SettingsDraft> = {}): SettingsDraft => {
  const { providerConfigs: _omitted, ...rest } = defaultSettings();
  return deepFreeze({ ...rest, model: "gpt-x", modelProvider: "proxy", ...patch });
};

describe("agent cards", () => {
  it.each([
    ["the only kind cannot be removed", ["codex"], "codex", "codex", ["codex"], "codex", "gpt-x"],
    ["adding keeps the default and the model", ["codex"], "codex", "cursor", ["codex", "cursor"], "codex", "gpt-x"],
    ["removing another kind keeps the model", ["codex", "cursor"], "codex", "cursor", ["codex"], "codex", "gpt-x"],
    ["removing the default moves it and clears the model", ["codex", "grok"], "codex", "codex", ["grok"], "grok", ""],
  ] as const)("%s", (_, connected, provider, kind, list, nextProvider, model) => {
    const next = toggleConnectedKind(draft({ connectedProviders: [...connected], provider }), kind);
    expect(next.connectedProviders).toEqual(list);
    expect(next.provider).toBe(nextProvider);
    expect(next.model).toBe(model);
    expect(next.modelProvider).toBe(model === "" ? "openai" : "proxy");
  });

  it("on the phone a card selects its kind alone", () => {
    expect(selectOnlyKind(draft({ connectedProviders: ["codex", "grok"] }), "cursor")).toMatchObject({
      connectedProviders: ["cursor"],
      provider: "cursor",
      model: "",
      modelProvider: "openai",
    });
  });
});

describe("model choice", () => {
  const entry = (model: string, provider?: AgentKind, modelProvider?: string) =>
    ({ id: model, model, displayName: model, provider, modelProvider }) as ModelEntry;
  const models = deepFreeze([entry("a", "codex", "proxy"), entry("b", "cursor"), entry("c")]);

  it("offers the default agent's models and those of no agent", () => {
    expect(modelsForDraft(models, "codex").map((m) => m.model)).toEqual(["a", "c"]);
    expect(modelsForDraft(models, "cursor").map((m) => m.model)).toEqual(["b", "c"]);
  });

  it.each([
    ["a", "proxy"],
    ["c", "openai"],
    ["", "openai"],
  ])("choosing %j sets the supplier %s", (model, modelProvider) => {
    expect(chooseModel(draft(), models, model)).toMatchObject({ model, modelProvider });
  });

  it("offers the configured model even when no list names it, and keeps its supplier when it is chosen again", () => {
    const configured = { ...draft(), provider: "codex" as const, model: "gpt-x", modelProvider: "relay" };
    expect(modelOptionsForDraft(models, configured)).toEqual([
      { value: "", label: "Provider 默认" },
      { value: "a", label: "a" },
      { value: "c", label: "c" },
      { value: "gpt-x", label: "gpt-x" },
    ]);
    expect(chooseModel(configured, models, "gpt-x")).toMatchObject({ model: "gpt-x", modelProvider: "relay" });
  });

  it("lists a model two suppliers offer once, as the entry of the draft's supplier", () => {
    const shared = [
      { ...entry("m", "codex", "openai"), displayName: "m" },
      { ...entry("m", "codex", "relay"), displayName: "Relay · m" },
    ];
    const ofRelay = { ...draft(), provider: "codex" as const, model: "m", modelProvider: "relay" };
    expect(modelOptionsForDraft(shared, ofRelay).map((o) => o.label)).toEqual(["Provider 默认", "Relay · m"]);
    expect(chooseModel(ofRelay, shared, "m").modelProvider).toBe("relay");
    const ofOpenai = { ...ofRelay, modelProvider: "openai" };
    expect(modelOptionsForDraft(shared, ofOpenai).map((o) => o.label)).toEqual(["Provider 默认", "m"]);
  });
});

describe("shortcut capture", () => {
  const key = (k: string, mods: { ctrlKey?: boolean; shiftKey?: boolean; altKey?: boolean } = {}) => ({
    key: k,
    ...mods,
  });

  it.each([
    ["Shift alone keeps capturing", key("Shift", { shiftKey: true }), { kind: "ignore" }],
    ["Escape stops", key("Escape"), { kind: "stop" }],
    ["Ctrl+Shift+K is stored", key("K", { ctrlKey: true, shiftKey: true }), { kind: "set", shortcut: "Ctrl+Shift+K" }],
    ["a letter is upper-cased", key("j", { altKey: true }), { kind: "set", shortcut: "Alt+J" }],
    [
      "the other action's shortcut is refused",
      key("Enter", { altKey: true }),
      { kind: "conflict", shortcut: "Alt+Enter", other: "sendNow" },
    ],
    ["its own shortcut again is fine", key("Tab"), { kind: "set", shortcut: "Tab" }],
  ])("%s", (_, event, outcome) => {
    expect(captureKey(draft(), "focusComposer", event)).toEqual(outcome);
  });

  it("sees a conflict with a changed shortcut of the other action", () => {
    const changed = withShortcut(draft(), "sendNow", "Ctrl+Enter");
    expect(captureKey(changed, "focusComposer", key("Enter", { altKey: true }))).toEqual({
      kind: "set",
      shortcut: "Alt+Enter",
    });
    expect(captureKey(changed, "focusComposer", key("Enter", { ctrlKey: true })).kind).toBe("conflict");
  });

  it("stores the defaults overlaid with the new shortcut", () => {
    const stored = draft({ keyboardShortcuts: { sendNow: "Ctrl+Enter" } as SettingsDraft["keyboardShortcuts"] });
    expect(withShortcut(stored, "focusComposer", "Ctrl+K").keyboardShortcuts).toEqual({
      focusComposer: "Ctrl+K",
      sendNow: "Ctrl+Enter",
    });
  });
});

describe("settings written while the working copy has edits", () => {
  const base = draft();
  it.each([
    [
      "a write of another setting keeps the edit and takes the written one",
      { workspace: "/a" },
      { effort: "low" },
      { workspace: "/a", effort: "low" },
    ],
    [
      "a write of the edited setting itself keeps the user's value",
      { workspace: "/a" },
      { workspace: "/b" },
      { workspace: "/a" },
    ],
    ["without edits the copy is what was written", {}, { effort: "low", model: "m" }, { effort: "low", model: "m" }],
    ["an edit back to the old value is no edit", { effort: base.effort }, { effort: "low" }, { effort: "low" }],
    [
      "nested records count as one setting",
      { keyboardShortcuts: { focusComposer: "Ctrl+K", sendNow: "Alt+Enter" } },
      { appPushDeviceIds: ["d1"] },
      { keyboardShortcuts: { focusComposer: "Ctrl+K", sendNow: "Alt+Enter" }, appPushDeviceIds: ["d1"] },
    ],
  ] as [string, Partial<SettingsDraft>, Partial<SettingsDraft>, Partial<SettingsDraft>][])(
    "%s",
    (_name, edits, written, expected) => {
      const next = rebaseDraft(base, draft(edits), draft(written));
      expect(next).toEqual(draft(expected));
    },
  );
});
