// What a person opened or closed in a row outlives the row: the message list
// draws only the rows near the viewport, so a row scrolled away and back is a
// new element that reads its open state from here.

import { createContext, useCallback, useContext, useState } from "react";

/** Open states by item id, one map per shown conversation. */
export const RowMemory = createContext<Map<string, boolean> | null>(null);

/** An open state kept across the row's unmounting: null until the person toggles it. */
export function useRememberedOpen(id: string): [boolean | null, (open: boolean) => void] {
  const memory = useContext(RowMemory);
  const [open, setOpen] = useState<boolean | null>(() => memory?.get(id) ?? null);
  const remember = useCallback(
    (value: boolean) => {
      memory?.set(id, value);
      setOpen(value);
    },
    [memory, id],
  );
  return [open, remember];
}
