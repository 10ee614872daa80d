// The provider dialog's state and what its controls do: the reducer of
// provider-draft.ts, the reads of the agents' own files, the model fetches and
// the save, and the derived selection the dialog draws.

import { useEffect, useMemo, useReducer, useState } from "react";

import { errorText } from "../../lib/json";
import type { AgentKind } from "../../lib/kinds";
import {
  applyFetchedModels,
  modelIdsOf,
  supplierConfigsDiffer,
  supplierGroups,
  readLocalConfigResult,
  resolveSelection,
  supplierFromPreset,
  type SupplierPreset,
} from "../../lib/provider-presets";
import type { AppSettings, SupplierConfig, SupplierConfigs } from "../../lib/settings";
import { confirm } from "../../state/desktop";
import { fetchSupplierModels, readLocalSupplierConfigs } from "../../state/provider-settings";
import { CardKeys, copyConfigs, openProviderDraft, providerDraftReducer, settingsMoved } from "./provider-draft";

export interface ProviderSaveTarget {
  kind: AgentKind;
  supplierGroupId?: string;
  supplierId: string;
}

export interface ProviderDraftOptions {
  settings: AppSettings;
  isMobile: boolean;
  onSave: (providerConfigs: SupplierConfigs, target: ProviderSaveTarget) => Promise<void>;
  onFetchModels?: (supplier: SupplierConfig, kind: AgentKind) => Promise<string[]>;
}

async function fetchThroughShell(supplier: SupplierConfig, kind: AgentKind): Promise<string[]> {
  // The command names the agent kind "client".
  return modelIdsOf(await fetchSupplierModels({ ...supplier, client: kind }));
}

async function confirmRemoval(config: SupplierConfig): Promise<boolean> {
  const name = config.name !== "" ? config.name : "这个供应商";
  try {
    return await confirm(`确定移除 ${name}？`, {
      title: "移除供应商",
      kind: "warning",
      okLabel: "移除",
      cancelLabel: "取消",
    });
  } catch {
    return false;
  }
}

export function useProviderDraft({ settings, isMobile, onSave, onFetchModels }: ProviderDraftOptions) {
  const [state, dispatch] = useReducer(providerDraftReducer, settings, openProviderDraft);
  const [cards] = useState(() => new CardKeys());
  const { kind, draft } = state;

  // The settings' agent or supplier changed while open: the selection starts again.
  if (settingsMoved(state, settings)) dispatch({ type: "settingsMoved", settings });

  const importLocal = async (kind: AgentKind) => {
    dispatch({ type: "importStarted" });
    try {
      const result = readLocalConfigResult(await readLocalSupplierConfigs(kind));
      if (result.configs.length === 0) return;
      dispatch({ type: "imported", kind, configs: result.configs, activeId: result.activeProviderId });
    } catch {
      // A failed read leaves the list as it was.
    } finally {
      dispatch({ type: "importEnded" });
    }
  };

  // The automatic import: at opening and whenever the kind tab changes.
  useEffect(() => {
    if (isMobile) return;
    void importLocal(kind);
  }, [kind, isMobile]);

  const list = draft[kind];
  const groups = useMemo(() => supplierGroups(list), [list]);
  const selection = resolveSelection({
    groups,
    groupId: state.chosenGroup,
    supplierId: state.chosenSupplier,
    candidates: [state.chosenSupplier, state.preferred, kind === "codex" ? null : settings.modelProvider],
  });
  const selectedSupplier = list.find((c) => c.id === selection.supplierId);
  const canSave =
    !state.saving &&
    selection.groupId !== null &&
    selectedSupplier !== undefined &&
    (supplierConfigsDiffer(draft, settings.providerConfigs) || selectedSupplier.id !== settings.modelProvider);

  const actions = {
    importLocal,
    chooseKind: (kind: AgentKind) => dispatch({ type: "chooseKind", kind, settings }),
    select: (config: SupplierConfig) => dispatch({ type: "select", config }),
    update: (id: string, patch: Partial<SupplierConfig>) => {
      if (patch.id !== undefined && patch.id !== id) cards.rename(kind, id, patch.id);
      dispatch({ type: "update", id, patch });
    },
    openTypeChooser: (open: boolean) => dispatch({ type: "typeChooser", open }),
    addFromPreset: (preset: SupplierPreset) =>
      dispatch({ type: "add", config: supplierFromPreset(preset, kind, Date.now()) }),
    remove: async (config: SupplierConfig) => {
      if (await confirmRemoval(config)) dispatch({ type: "remove", id: config.id });
    },
    fetchModels: async (config: SupplierConfig) => {
      if (state.fetching !== null) return;
      dispatch({ type: "fetchStarted", id: config.id });
      try {
        const ids = await (onFetchModels ?? fetchThroughShell)(config, kind);
        const updated = applyFetchedModels(config, ids);
        dispatch({ type: "fetched", kind, id: config.id, models: updated.models, model: updated.model });
      } catch (failure) {
        dispatch({ type: "fetchFailed", id: config.id, error: errorText(failure) });
      } finally {
        dispatch({ type: "fetchEnded" });
      }
    },
    save: async () => {
      if (!canSave || !selectedSupplier || selection.groupId === null) return;
      dispatch({ type: "saveStarted" });
      try {
        await onSave(copyConfigs(draft), { kind, supplierGroupId: selection.groupId, supplierId: selectedSupplier.id });
      } catch (failure) {
        dispatch({ type: "saveFailed", error: errorText(failure), kind, id: selectedSupplier.id });
      } finally {
        dispatch({ type: "saveEnded" });
      }
    },
  };

  return {
    state,
    list,
    groups,
    selection,
    canSave,
    cardKey: (kind: AgentKind, id: string) => cards.keyOf(kind, id),
    actions,
  };
}

export type ProviderDraftView = ReturnType<typeof useProviderDraft>;
