// The dialogs a person opens, wired to the page state: the settings dialog
// and the provider settings dialog side by side, and the update offer. None
// is on the first screen, so the page loads them once it is up (see App);
// the dialogs the shell's events open are StandingDialogs. The other views a
// person opens (later-views.ts) come in the same chunk.

import { useMemo } from "react";

import { AGENT_KINDS } from "../../lib/kinds";
import { mergeProviderModels, type ModelEntry } from "../../lib/provider-rules";
import type { SupplierConfigs } from "../../lib/settings";

import type { PageState } from "../../state/page-state";
import { AvatarSettings } from "../companions/AvatarSettings";
import { CompanionSettings } from "../companions/CompanionSettings";
import { GatewaySection } from "../gateway/GatewaySection";
import { ProviderSettingsDialog } from "../settings/ProviderSettingsDialog";
import { PhoneRemoteSettings } from "../settings/PhoneRemoteSettings";
import { SettingsDialog } from "../settings/SettingsDialog";
import { settingsUi as sharedUi, useSettingsUi, type SettingsUi } from "../settings/settings-ui";
import { usePage } from "../use-page";
import { UpdateDialog } from "./UpdateDialog";

export * as laterViews from "./later-views";

/** Every agent's models with the models of its configured suppliers, each entry once. */
export function settingsModels(models: readonly ModelEntry[], configs: SupplierConfigs): ModelEntry[] {
  const seen = new Set<string>();
  const merged: ModelEntry[] = [];
  for (const kind of AGENT_KINDS) {
    for (const found of mergeProviderModels(models, configs, kind)) {
      // A supplier's own models belong to the agent the supplier is configured for.
      const entry = found.provider || models.includes(found) ? found : { ...found, provider: kind };
      const key = `${entry.provider ?? ""}\u0000${entry.modelProvider ?? ""}\u0000${entry.model}`;
      if (seen.has(key)) continue;
      seen.add(key);
      merged.push(entry);
    }
  }
  return merged;
}

export interface PageDialogsProps {
  page: PageState;
  defaultAvatar: string;
  ui?: SettingsUi;
}

export function PageDialogs({ page, defaultAvatar, ui = sharedUi }: PageDialogsProps) {
  const open = useSettingsUi(ui);
  const settings = usePage(page, (f) => f.settings);
  const runtimeSettings = usePage(page, (f) => f.runtimeSettings);
  const platform = usePage(page, (f) => f.platform);
  const models = usePage(page, (f) => f.models);
  const providers = usePage(page, (f) => f.agentCatalog);
  const savedConnections = usePage(page, (f) => f.savedConnections);
  const mergedModels = useMemo(
    () => settingsModels(models, settings.providerConfigs),
    [models, settings.providerConfigs],
  );
  const inShell = page.inShell;
  const isMobile = platform?.isMobile === true;

  return (
    <>
      <SettingsDialog
        open={open.settingsOpen}
        settings={runtimeSettings}
        models={mergedModels}
        providers={providers}
        platform={platform}
        defaultAvatar={defaultAvatar}
        onChange={(next) => page.reconnectRuntime(next)}
        onClose={ui.close}
        onOpenProviderSettings={ui.openProviderSettings}
        remote={
          isMobile
            ? ({ draft, edit, close }) => (
                <PhoneRemoteSettings
                  connections={savedConnections}
                  draft={draft}
                  edit={edit}
                  onScan={() => {
                    close();
                    void page.showPairing();
                  }}
                  onRename={(id, name) => page.renameSavedConnection(id, name)}
                  onForget={(id) => page.forgetConnection(id)}
                />
              )
            : ({ draft, edit }) => <GatewaySection page={page} draft={draft} edit={edit} os={platform?.os} />
        }
        appearance={
          <>
            <AvatarSettings customAvatar={open.customAvatar} defaultAvatar={defaultAvatar} saveAvatar={ui.saveAvatar} />
            {/* The companion feature wraps the whole page (see App), so the
                floating group sees what is generated here. */}
            {!isMobile && <CompanionSettings />}
          </>
        }
      />
      <ProviderSettingsDialog
        open={open.providerSettingsOpen}
        settings={settings}
        platform={platform}
        onClose={ui.closeProviderSettings}
        onSave={(configs, target) => page.saveProviderSettings(configs, target)}
      />
      <UpdateDialog enabled={inShell && platform !== null && !isMobile} />
    </>
  );
}
