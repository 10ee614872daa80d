// What the task pane lists: the search text and the chosen agent and project
// filters, and the conversations, options and project groups that follow
// from them. Choices that no longer match an option are dropped.

import { useCallback, useMemo, useState } from "react";

import type { AgentKind } from "../../lib/kinds";
import type { AppSettings } from "../../lib/settings";
import { filterThreads, projectGroups, projectOptions, providerOptions, visibleThreads } from "../../lib/task-list";
import type { ThreadState } from "../../lib/thread-model";
import type { OpenFilter } from "./TaskActions";

export function useTaskFilters(threads: readonly ThreadState[], settings: AppSettings, severalKinds: boolean) {
  const [search, setSearch] = useState("");
  const [kindFilter, setKindFilter] = useState<ReadonlySet<string>>(new Set());
  const [projectFilter, setProjectFilter] = useState<ReadonlySet<string>>(new Set());
  const [openFilter, setOpenFilter] = useState<OpenFilter>(null);
  const supplierName = useCallback(
    (kind: AgentKind, id: string) => settings.providerConfigs[kind]?.find((c) => c.id === id)?.name,
    [settings.providerConfigs],
  );
  const kindChoices = useMemo(
    () => providerOptions(threads, settings.provider, supplierName, severalKinds),
    [threads, settings.provider, supplierName, severalKinds],
  );
  const projectChoices = useMemo(() => projectOptions(threads), [threads]);
  const kindsChosen = useMemo(
    () => new Set([...kindFilter].filter((key) => kindChoices.some((o) => o.key === key))),
    [kindFilter, kindChoices],
  );
  const projectsChosen = useMemo(
    () => new Set([...projectFilter].filter((key) => projectChoices.some((o) => o.key === key))),
    [projectFilter, projectChoices],
  );
  const filtered = useMemo(
    () => filterThreads(threads, settings.provider, kindsChosen, projectsChosen),
    [threads, settings.provider, kindsChosen, projectsChosen],
  );
  const visible = useMemo(
    () => visibleThreads(filtered, search, settings.provider),
    [filtered, search, settings.provider],
  );
  const groups = useMemo(() => projectGroups(visible), [visible]);
  return {
    /** What the pane's head shows and changes. */
    controls: {
      search,
      onSearch: setSearch,
      kindChoices,
      kindsChosen,
      onKindsChosen: setKindFilter,
      projectChoices,
      projectsChosen,
      onProjectsChosen: setProjectFilter,
      openFilter,
      onOpenFilter: setOpenFilter,
    },
    /** The conversations the filters let through, before the search. */
    filtered,
    visible,
    groups,
    filtering: search.trim() !== "" || kindsChosen.size > 0 || projectsChosen.size > 0,
  };
}
