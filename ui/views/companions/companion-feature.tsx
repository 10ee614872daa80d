// The companion feature shared by the settings and the floating group: the
// stored companions as the native side lists them, the image services a
// generation may use, and the operations that replace the list with the
// native side's answer.

import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

import { generationOptions, type CompanionGenerationOption } from "../../lib/companions";
import type { AppSettings } from "../../lib/settings";
import { deleteCompanion, generateCompanion, listCompanions, setCompanionEnabled } from "../../state/companions";
import { inDesktopShell } from "../../state/desktop";
import type { CompanionKind, CompanionView, PlatformInfo } from "../../state/records";

export interface GenerateInput {
  name: string;
  kind: CompanionKind;
  requirements: string;
  referenceDataUrl: string;
  serviceId: string;
}

export interface CompanionFeature {
  companions: CompanionView[];
  /** The options without their credentials. */
  generationProviders: Omit<CompanionGenerationOption, "credentials">[];
  isMobile: boolean;
  generate(input: GenerateInput): Promise<CompanionView>;
  setEnabled(id: string, enabled: boolean): Promise<void>;
  remove(id: string): Promise<void>;
}

const FeatureContext = createContext<CompanionFeature | null>(null);

export interface CompanionFeatureProviderProps {
  /** Nothing until the platform is known. */
  platform: PlatformInfo | null;
  settings: Pick<AppSettings, "connectedProviders" | "providerConfigs">;
  /** Whether the desktop shell is there; the bridge is asked when not given. */
  shellPresent?: boolean;
  children: ReactNode;
}

export function CompanionFeatureProvider({
  platform,
  settings,
  shellPresent,
  children,
}: CompanionFeatureProviderProps) {
  const [companions, setCompanions] = useState<CompanionView[]>([]);
  const isMobile = platform?.isMobile ?? false;
  const present = shellPresent ?? inDesktopShell();

  useEffect(() => {
    if (!platform || platform.isMobile || !present) return;
    let live = true;
    listCompanions().then(
      (list) => {
        if (live) setCompanions(list);
      },
      () => {
        // A failed load leaves the list empty; the settings show nothing.
      },
    );
    return () => {
      live = false;
    };
  }, [platform, present]);

  const options = useMemo(
    () => generationOptions(settings),
    [settings.connectedProviders, settings.providerConfigs], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const generate = useCallback(
    async (input: GenerateInput) => {
      const option = options.find((o) => o.id === input.serviceId);
      if (!option) throw new Error("找不到选择的图片生成 Provider");
      const created = await generateCompanion({
        name: input.name,
        kind: input.kind,
        requirements: input.requirements,
        referenceDataUrl: input.referenceDataUrl || null,
        provider: option.credentials,
      });
      setCompanions((list) => [created, ...list.filter((c) => c.id !== created.id)]);
      return created;
    },
    [options],
  );
  const setEnabled = useCallback(async (id: string, enabled: boolean) => {
    setCompanions(await setCompanionEnabled(id, enabled));
  }, []);
  const remove = useCallback(async (id: string) => {
    setCompanions(await deleteCompanion(id));
  }, []);

  const feature = useMemo<CompanionFeature>(
    () => ({
      companions,
      generationProviders: options.map(({ id, label, description }) => ({ id, label, description })),
      isMobile,
      generate,
      setEnabled,
      remove,
    }),
    [companions, options, isMobile, generate, setEnabled, remove],
  );
  return <FeatureContext.Provider value={feature}>{children}</FeatureContext.Provider>;
}

export function useCompanionFeature(): CompanionFeature {
  const feature = useContext(FeatureContext);
  if (!feature) throw new Error("CompanionFeatureProvider is missing");
  return feature;
}
