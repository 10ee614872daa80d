// The views of dialogs/later-views.ts stand in the page as components of
// their own: drawn at once when the dialogs' chunk that carries them is in,
// and otherwise as soon as it lands. A view opened before then opens a
// moment later, in the state its opener gave it; the page's stylesheet
// already holds its rules.

import { useEffect, useSyncExternalStore, type ComponentProps, type ComponentType } from "react";

import { lazyValue } from "./lazy-value";

type DialogsChunk = typeof import("../dialogs/PageDialogs");
type LaterViews = DialogsChunk["laterViews"];

const chunk = lazyValue<DialogsChunk>(() => import("../dialogs/PageDialogs"));

/** Loads the dialogs' chunk; a failed load is tried again by the next call. */
export const loadDialogsChunk = (): Promise<DialogsChunk> => chunk.load();

/** Loads the chunk of the later views; a failed load is tried again by the next call. */
export const loadLaterViews = (): Promise<LaterViews> => loadDialogsChunk().then((loaded) => loaded.laterViews);

/** The dialogs' chunk, which carries the later views, once it is in (null until then). */
export const useDialogsChunk = (): DialogsChunk | null => useSyncExternalStore(chunk.subscribe, chunk.current);

/** The later view `name`, drawn once its chunk is in (nothing until then). */
export function later<Name extends keyof LaterViews>(name: Name) {
  type Props = ComponentProps<LaterViews[Name]>;
  function Later(props: Props) {
    const loaded = useDialogsChunk();
    useEffect(() => {
      if (!loaded) loadLaterViews().catch((failure: unknown) => console.error("Later views load error", failure));
    }, [loaded]);
    if (!loaded) return null;
    // Props is the view's own props type, which TypeScript cannot relate back to the union of all views.
    const View = loaded.laterViews[name] as ComponentType<object>;
    return <View {...(props as object)} />;
  }
  Later.displayName = `Later(${name})`;
  return Later;
}
