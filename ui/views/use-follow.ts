// How a view follows what the shell announces: `follow` starts listening and
// resolves to the way to stop, which runs when the view goes or `enabled`
// turns false, even when the listening was set up only after that.

import { useEffect } from "react";

import type { PageState } from "../state/page-state";

export function useFollow(page: PageState, follow: (page: PageState) => Promise<() => void>, enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    let stop: (() => void) | undefined;
    let gone = false;
    void follow(page).then((unlisten) => {
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [page, follow, enabled]);
}
