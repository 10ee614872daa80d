// The share pages the desktop serves.

import type { ThreadShare } from "../../native/commands";
import { Store } from "./store";

export interface SharesFields {
  threadShares: ThreadShare[];
}

export class SharesStore extends Store<SharesFields> {
  /** Stops following the desktop's share changes. */
  stopWatching: (() => void) | undefined;

  constructor() {
    super({ threadShares: [] });
  }
}
