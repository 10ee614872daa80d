import { describe, expect, it } from "vitest";

import { modelChoice, type ModelChoiceInput } from "./model-choice";
import type { ModelEntry } from "./provider-rules";
import type { SupplierConfig } from "./settings";

const entry = (model: string, extra: Partial<ModelEntry> = {}): ModelEntry => ({
  id: `${extra.modelProvider ?? ""}:${model}`,
  model,
  displayName: model.toUpperCase(),
  description: "",
  isDefault: false,
  supportedReasoningEfforts: [],
  ...extra,
});

const ENTRIES = [
  entry("a"),
  entry("b", { modelProvider: "openai" }),
  entry("b", { modelProvider: "proxy", displayName: "Proxy · b" }),
  entry("d", { isDefault: true }),
];

const input = (patch: Partial<ModelChoiceInput>): ModelChoiceInput => ({
  thread: null,
  kind: "codex",
  entries: ENTRIES,
  configs: { codex: [{ id: "proxy", name: " My proxy " } as SupplierConfig] },
  selectedModel: "",
  selectedEffort: "",
  ...patch,
});

describe("the model button's values", () => {
  it.each([
    [
      "the current model on its own service",
      { runtimeSettings: { model: "b" }, modelProvider: "proxy" },
      "",
      "Proxy · b",
      "My proxy",
    ],
    [
      "the current model on any service when none matches",
      { runtimeSettings: { model: "b" }, modelProvider: "other" },
      "",
      "B",
      "other",
    ],
    ["a model no entry lists is shown by its name", { runtimeSettings: { model: "zz" } }, "", "zz", "Provider"],
    ["the settings' model when the conversation names none", null, "a", "A", "Provider"],
    ["the default entry when nothing is chosen", null, "", "D", "Provider"],
  ] as const)("%s", (_, thread, selectedModel, text, provider) => {
    const choice = modelChoice(input({ thread, selectedModel }));
    expect(choice.buttonText).toBe(text);
    expect(choice.providerLabel).toBe(provider);
  });

  it("without any model the button asks to choose one; a Grok conversation names its service", () => {
    expect(modelChoice(input({ entries: [] })).buttonText).toBe("选择模型");
    expect(modelChoice(input({ entries: [], kind: "grok" })).providerLabel).toBe("Grok");
  });

  it.each([
    ["the conversation's effort wins", { reasoningEffort: "xhigh" }, "low", "超高"],
    ["a conversation's null means no effort, not the settings'", { reasoningEffort: null }, "high", "默认"],
    ["without the key the settings' effort counts", {}, "medium", "中"],
    ["an unknown effort reads as it is", {}, "minimal", "minimal"],
    ["no effort at all", {}, "", "默认"],
  ] as const)("%s", (_, runtimeSettings, selectedEffort, label) => {
    expect(modelChoice(input({ thread: { runtimeSettings }, selectedEffort })).effortLabel).toBe(label);
  });
});
