// Whether the window is as narrow as a phone's (820 px or less): the width at
// which the stylesheet turns the side panes into drawers and dialogs into
// sheets.

import { useEffect, useState } from "react";

const NARROW = "(max-width: 820px)";

export function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia(NARROW).matches);
  useEffect(() => {
    const list = window.matchMedia(NARROW);
    const update = () => setNarrow(list.matches);
    update();
    list.addEventListener("change", update);
    return () => list.removeEventListener("change", update);
  }, []);
  return narrow;
}
