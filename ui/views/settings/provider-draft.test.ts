import { describe, expect, it } from "vitest";

import { defaultSettings, type SupplierConfig } from "../../lib/settings";
import { openProviderDraft, providerDraftReducer, type ProviderDraftAction } from "./provider-draft";

const supplier = (id: string): SupplierConfig => ({
  id,
  name: id,
  baseUrl: "http://127.0.0.1:9/v1",
  token: "",
  hasToken: false,
  envKey: "",
  envValue: "",
  hasEnvValue: false,
  credentialMode: "env",
  organization: "",
  model: "",
  models: "",
  protocol: "openai-responses",
});

const settings = defaultSettings();
const run = (...actions: ProviderDraftAction[]) => actions.reduce(providerDraftReducer, openProviderDraft(settings));

describe("the provider dialog's draft", () => {
  it.each<[string, ProviderDraftAction[], string | null]>([
    ["Codex's own files select the supplier Codex runs with", [], "own"],
    [
      "a read that ends after the user moved to Cursor selects nothing there",
      [{ type: "chooseKind", kind: "cursor", settings }],
      null,
    ],
  ])("%s", (_name, before, chosen) => {
    const state = run(...before, {
      type: "imported",
      kind: "codex",
      configs: [supplier("other"), supplier("own")],
      activeId: "own",
    });
    expect(state.draft.codex.map((c) => c.id)).toEqual(["other", "own"]);
    expect(state.chosenSupplier).toBe(chosen);
  });

  it("a renamed supplier carries its selection and its fetch error; a removed one drops them", () => {
    const renamed = run(
      { type: "add", config: supplier("proxy") },
      { type: "fetchFailed", id: "proxy", error: "401" },
      { type: "update", id: "proxy", patch: { id: "gateway" } },
    );
    expect(renamed).toMatchObject({ chosenSupplier: "gateway", preferred: "gateway", fetchErrors: { gateway: "401" } });
    const removed = providerDraftReducer(renamed, { type: "remove", id: "gateway" });
    expect(removed).toMatchObject({ chosenSupplier: null, preferred: null });
    expect(removed.draft.codex).toEqual([]);
  });

  it("a failed save's error goes with the supplier it was about, not with another", () => {
    const failed = run(
      { type: "add", config: supplier("other") },
      { type: "add", config: supplier("draft") },
      { type: "saveFailed", error: "Provider 配置无效", kind: "codex", id: "draft" },
    );
    expect(providerDraftReducer(failed, { type: "remove", id: "other" }).saveError).toBe("Provider 配置无效");
    expect(providerDraftReducer(failed, { type: "remove", id: "draft" })).toMatchObject({
      saveError: "",
      saveErrorFor: null,
    });
  });
});
