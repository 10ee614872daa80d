import { expect, it } from "vitest";

import type { ModelEntry } from "../../lib/provider-rules";
import { emptySupplierConfigs, type SupplierConfig } from "../../lib/settings";
import { settingsModels } from "./PageDialogs";

const entry = (model: string, patch: Partial<ModelEntry> = {}) =>
  ({
    id: model,
    model,
    displayName: model,
    description: "",
    isDefault: false,
    supportedReasoningEfforts: [],
    ...patch,
  }) as ModelEntry;

it("offers every agent's models once, with each supplier's models under its own agent", () => {
  const configs = emptySupplierConfigs();
  const supplier = { id: "gw", name: "GW", models: "m1\nm2", model: "m1", protocol: "openai-chat-completions" };
  configs.cursor.push(supplier as SupplierConfig);
  const models = [entry("gpt", { modelProvider: "openai" }), entry("auto", { provider: "cursor" })];
  const merged = settingsModels(models, configs);
  expect(merged.map((m) => [m.model, m.provider ?? "", m.modelProvider ?? ""])).toEqual([
    ["gpt", "", "openai"],
    ["auto", "cursor", ""],
    ["m1", "cursor", "gw"],
    ["m2", "cursor", "gw"],
  ]);
});
