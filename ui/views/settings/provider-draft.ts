// The provider dialog's working state as one reducer: the draft of every
// client's suppliers, the client shown, which supplier is chosen, and the
// progress of the reads, fetches and the save the dialog starts.

import type { ProviderKind } from "../../lib/kinds";
import { groupIdOf, mergeLocalConfigs } from "../../lib/provider-presets";
import type { AppSettings, ProviderConfig, ProviderConfigs } from "../../lib/settings";

export interface ProviderDraft {
  draft: ProviderConfigs;
  /** The agent kind whose suppliers are shown. */
  client: ProviderKind;
  chosenGroup: string | null;
  chosenSupplier: string | null;
  /** The supplier to select when nothing is chosen. */
  preferred: string | null;
  /** The supplier whose models are being fetched. */
  fetching: string | null;
  fetchErrors: Record<string, string>;
  importing: boolean;
  typeChooser: boolean;
  saving: boolean;
  saveError: string;
  /** The settings' agent and supplier the selection was started from. */
  seen: { provider: AppSettings["provider"]; modelProvider: string };
}

export type ProviderDraftAction =
  | { type: "settingsMoved"; settings: AppSettings }
  | { type: "chooseClient"; client: ProviderKind; settings: AppSettings }
  | { type: "select"; config: ProviderConfig }
  | { type: "update"; id: string; patch: Partial<ProviderConfig> }
  | { type: "add"; config: ProviderConfig }
  | { type: "remove"; id: string }
  | { type: "typeChooser"; open: boolean }
  | { type: "importStarted" }
  | { type: "imported"; client: ProviderKind; configs: ProviderConfig[]; activeId: string | null }
  | { type: "importEnded" }
  | { type: "fetchStarted"; id: string }
  | { type: "fetched"; client: ProviderKind; id: string; models: string; model: string }
  | { type: "fetchFailed"; id: string; error: string }
  | { type: "fetchEnded" }
  | { type: "saveStarted" }
  | { type: "saveFailed"; error: string }
  | { type: "saveEnded" };

const copyConfigs = (configs: ProviderConfigs): ProviderConfigs => JSON.parse(JSON.stringify(configs));

/** The client the dialog opens on: the settings' agent when it has suppliers of its own, else Codex. */
export const initialClient = (settings: AppSettings): ProviderKind =>
  settings.provider === "cursor" || settings.provider === "grok" ? settings.provider : "codex";

// Codex reads its chosen supplier from its own files; the others from the settings.
const preferredFor = (client: ProviderKind, settings: AppSettings) =>
  client === "codex" ? null : settings.modelProvider;

export function openProviderDraft(settings: AppSettings): ProviderDraft {
  const client = initialClient(settings);
  return {
    draft: copyConfigs(settings.providerConfigs),
    client,
    chosenGroup: null,
    chosenSupplier: null,
    preferred: preferredFor(client, settings),
    fetching: null,
    fetchErrors: {},
    importing: false,
    typeChooser: false,
    saving: false,
    saveError: "",
    seen: { provider: settings.provider, modelProvider: settings.modelProvider },
  };
}

/** True when the settings' agent or supplier changed since the selection started. */
export const settingsMoved = (state: ProviderDraft, settings: AppSettings) =>
  state.seen.provider !== settings.provider || state.seen.modelProvider !== settings.modelProvider;

const selecting = (state: ProviderDraft, config: ProviderConfig): ProviderDraft => ({
  ...state,
  preferred: config.id,
  chosenSupplier: config.id,
  chosenGroup: groupIdOf(config),
});

const withSuppliers = (state: ProviderDraft, client: ProviderKind, list: ProviderConfig[]): ProviderDraft => ({
  ...state,
  draft: { ...state.draft, [client]: list },
});

// An edit of one supplier; a changed id carries the selection and its fetch error along.
function updateSupplier(state: ProviderDraft, id: string, patch: Partial<ProviderConfig>): ProviderDraft {
  const list = state.draft[state.client];
  const next = withSuppliers(
    state,
    state.client,
    list.map((c) => (c.id === id ? { ...c, ...patch } : c)),
  );
  const newId = patch.id;
  if (newId === undefined || newId === id) return next;
  const move = (value: string | null) => (value === id ? newId : value);
  const config = list.find((c) => c.id === id);
  // A supplier without a type is a group of its own, named by its id.
  const chosenGroup = config && !config.type && state.chosenGroup === id ? newId : state.chosenGroup;
  let fetchErrors = state.fetchErrors;
  if (id in fetchErrors) {
    const { [id]: moved, ...rest } = fetchErrors;
    fetchErrors = { ...rest, [newId]: moved };
  }
  return {
    ...next,
    preferred: move(state.preferred),
    chosenSupplier: move(state.chosenSupplier),
    chosenGroup,
    fetchErrors,
  };
}

export function providerDraftReducer(state: ProviderDraft, action: ProviderDraftAction): ProviderDraft {
  switch (action.type) {
    case "settingsMoved": {
      const { settings } = action;
      const client = initialClient(settings);
      return {
        ...state,
        seen: { provider: settings.provider, modelProvider: settings.modelProvider },
        client,
        preferred: preferredFor(client, settings),
        chosenGroup: null,
        chosenSupplier: null,
        fetchErrors: {},
        saveError: "",
        typeChooser: false,
      };
    }
    case "chooseClient":
      return {
        ...state,
        client: action.client,
        preferred: preferredFor(action.client, action.settings),
        chosenGroup: null,
        chosenSupplier: null,
      };
    case "select":
      return selecting(state, action.config);
    case "update":
      return updateSupplier(state, action.id, action.patch);
    case "add":
      return {
        ...selecting(withSuppliers(state, state.client, [action.config, ...state.draft[state.client]]), action.config),
        typeChooser: false,
      };
    case "remove":
      return {
        ...withSuppliers(
          state,
          state.client,
          state.draft[state.client].filter((c) => c.id !== action.id),
        ),
        chosenSupplier: state.chosenSupplier === action.id ? null : state.chosenSupplier,
        preferred: state.preferred === action.id ? null : state.preferred,
      };
    case "typeChooser":
      return { ...state, typeChooser: action.open };
    case "importStarted":
      return { ...state, importing: true };
    case "imported": {
      const merged = withSuppliers(state, action.client, mergeLocalConfigs(state.draft[action.client], action.configs));
      const found = action.activeId ? action.configs.find((c) => c.id === action.activeId) : undefined;
      // The supplier Codex runs with is selected, unless the user has moved to another client meanwhile.
      return action.client === "codex" && found && state.client === action.client ? selecting(merged, found) : merged;
    }
    case "importEnded":
      return { ...state, importing: false };
    case "fetchStarted": {
      const { [action.id]: _cleared, ...rest } = state.fetchErrors;
      return { ...state, fetching: action.id, fetchErrors: rest };
    }
    case "fetched":
      return withSuppliers(
        state,
        action.client,
        state.draft[action.client].map((c) =>
          c.id === action.id ? { ...c, models: action.models, model: action.model } : c,
        ),
      );
    case "fetchFailed":
      return { ...state, fetchErrors: { ...state.fetchErrors, [action.id]: action.error } };
    case "fetchEnded":
      return { ...state, fetching: null };
    case "saveStarted":
      return { ...state, saving: true, saveError: "" };
    case "saveFailed":
      return { ...state, saveError: action.error };
    case "saveEnded":
      return { ...state, saving: false };
  }
}

export { copyConfigs };

/** Stable card identities per client and supplier id, so a renamed supplier keeps its card. */
export class CardKeys {
  private readonly keys = new Map<string, string>();
  private next = 0;

  keyOf(kind: ProviderKind, id: string): string {
    const key = `${kind}\u0000${id}`;
    let value = this.keys.get(key);
    if (!value) {
      this.next += 1;
      value = `provider-config-${this.next}`;
      this.keys.set(key, value);
    }
    return value;
  }

  rename(kind: ProviderKind, from: string, to: string): void {
    const card = this.keys.get(`${kind}\u0000${from}`);
    if (!card) return;
    this.keys.delete(`${kind}\u0000${from}`);
    this.keys.set(`${kind}\u0000${to}`, card);
  }
}
