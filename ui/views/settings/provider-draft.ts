// The provider dialog's working state as one reducer: the draft of every
// kind's suppliers, the kind shown, which supplier is chosen, and the
// progress of the reads, fetches and the save the dialog starts.

import type { AgentKind } from "../../lib/kinds";
import { groupIdOf, mergeLocalConfigs } from "../../lib/provider-presets";
import type { AppSettings, SupplierConfig, SupplierConfigs } from "../../lib/settings";

export interface ProviderDraft {
  draft: SupplierConfigs;
  /** The agent kind whose suppliers are shown. */
  kind: AgentKind;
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
  /** The kind and supplier the failed save was about: the error goes with that supplier. */
  saveErrorFor: { kind: AgentKind; id: string } | null;
  /** The settings' agent and supplier the selection was started from. */
  seen: { provider: AppSettings["provider"]; modelProvider: string };
}

export type ProviderDraftAction =
  | { type: "settingsMoved"; settings: AppSettings }
  | { type: "chooseKind"; kind: AgentKind; settings: AppSettings }
  | { type: "select"; config: SupplierConfig }
  | { type: "update"; id: string; patch: Partial<SupplierConfig> }
  | { type: "add"; config: SupplierConfig }
  | { type: "remove"; id: string }
  | { type: "typeChooser"; open: boolean }
  | { type: "importStarted" }
  | { type: "imported"; kind: AgentKind; configs: SupplierConfig[]; activeId: string | null }
  | { type: "importEnded" }
  | { type: "fetchStarted"; id: string }
  | { type: "fetched"; kind: AgentKind; id: string; models: string; model: string }
  | { type: "fetchFailed"; id: string; error: string }
  | { type: "fetchEnded" }
  | { type: "saveStarted" }
  | { type: "saveFailed"; error: string; kind: AgentKind; id: string }
  | { type: "saveEnded" };

const copyConfigs = (configs: SupplierConfigs): SupplierConfigs => JSON.parse(JSON.stringify(configs));

/** The kind the dialog opens on: the settings' agent when it has suppliers of its own, else Codex. */
export const initialKind = (settings: AppSettings): AgentKind =>
  settings.provider === "cursor" || settings.provider === "grok" ? settings.provider : "codex";

// Codex reads its chosen supplier from its own files; the others from the settings.
const preferredFor = (kind: AgentKind, settings: AppSettings) => (kind === "codex" ? null : settings.modelProvider);

export function openProviderDraft(settings: AppSettings): ProviderDraft {
  const kind = initialKind(settings);
  return {
    draft: copyConfigs(settings.providerConfigs),
    kind,
    chosenGroup: null,
    chosenSupplier: null,
    preferred: preferredFor(kind, settings),
    fetching: null,
    fetchErrors: {},
    importing: false,
    typeChooser: false,
    saving: false,
    saveError: "",
    saveErrorFor: null,
    seen: { provider: settings.provider, modelProvider: settings.modelProvider },
  };
}

/** True when the settings' agent or supplier changed since the selection started. */
export const settingsMoved = (state: ProviderDraft, settings: AppSettings) =>
  state.seen.provider !== settings.provider || state.seen.modelProvider !== settings.modelProvider;

const selecting = (state: ProviderDraft, config: SupplierConfig): ProviderDraft => ({
  ...state,
  preferred: config.id,
  chosenSupplier: config.id,
  chosenGroup: groupIdOf(config),
});

const withSuppliers = (state: ProviderDraft, kind: AgentKind, list: SupplierConfig[]): ProviderDraft => ({
  ...state,
  draft: { ...state.draft, [kind]: list },
});

// An edit of one supplier; a changed id carries the selection and its fetch error along.
function updateSupplier(state: ProviderDraft, id: string, patch: Partial<SupplierConfig>): ProviderDraft {
  const list = state.draft[state.kind];
  const next = withSuppliers(
    state,
    state.kind,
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
      const kind = initialKind(settings);
      return {
        ...state,
        seen: { provider: settings.provider, modelProvider: settings.modelProvider },
        kind,
        preferred: preferredFor(kind, settings),
        chosenGroup: null,
        chosenSupplier: null,
        fetchErrors: {},
        saveError: "",
        saveErrorFor: null,
        typeChooser: false,
      };
    }
    case "chooseKind":
      return {
        ...state,
        kind: action.kind,
        preferred: preferredFor(action.kind, action.settings),
        chosenGroup: null,
        chosenSupplier: null,
      };
    case "select":
      return selecting(state, action.config);
    case "update":
      return updateSupplier(state, action.id, action.patch);
    case "add":
      return {
        ...selecting(withSuppliers(state, state.kind, [action.config, ...state.draft[state.kind]]), action.config),
        typeChooser: false,
      };
    case "remove": {
      const failed = state.saveErrorFor;
      const cause = failed !== null && failed.kind === state.kind && failed.id === action.id;
      return {
        ...withSuppliers(
          state,
          state.kind,
          state.draft[state.kind].filter((c) => c.id !== action.id),
        ),
        chosenSupplier: state.chosenSupplier === action.id ? null : state.chosenSupplier,
        preferred: state.preferred === action.id ? null : state.preferred,
        ...(cause ? { saveError: "", saveErrorFor: null } : {}),
      };
    }
    case "typeChooser":
      return { ...state, typeChooser: action.open };
    case "importStarted":
      return { ...state, importing: true };
    case "imported": {
      const merged = withSuppliers(state, action.kind, mergeLocalConfigs(state.draft[action.kind], action.configs));
      const found = action.activeId ? action.configs.find((c) => c.id === action.activeId) : undefined;
      // The supplier Codex runs with is selected, unless the user has moved to another kind meanwhile.
      return action.kind === "codex" && found && state.kind === action.kind ? selecting(merged, found) : merged;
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
        action.kind,
        state.draft[action.kind].map((c) =>
          c.id === action.id ? { ...c, models: action.models, model: action.model } : c,
        ),
      );
    case "fetchFailed":
      return { ...state, fetchErrors: { ...state.fetchErrors, [action.id]: action.error } };
    case "fetchEnded":
      return { ...state, fetching: null };
    case "saveStarted":
      return { ...state, saving: true, saveError: "", saveErrorFor: null };
    case "saveFailed":
      return { ...state, saveError: action.error, saveErrorFor: { kind: action.kind, id: action.id } };
    case "saveEnded":
      return { ...state, saving: false };
  }
}

export { copyConfigs };

/** Stable card identities per kind and supplier id, so a renamed supplier keeps its card. */
export class CardKeys {
  private readonly keys = new Map<string, string>();
  private next = 0;

  keyOf(kind: AgentKind, id: string): string {
    const key = `${kind}\u0000${id}`;
    let value = this.keys.get(key);
    if (!value) {
      this.next += 1;
      value = `provider-config-${this.next}`;
      this.keys.set(key, value);
    }
    return value;
  }

  rename(kind: AgentKind, from: string, to: string): void {
    const card = this.keys.get(`${kind}\u0000${from}`);
    if (!card) return;
    this.keys.delete(`${kind}\u0000${from}`);
    this.keys.set(`${kind}\u0000${to}`, card);
  }
}
