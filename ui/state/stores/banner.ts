// The error banner: the text of the last failure, empty when cleared.

import { errorText } from "../../lib/json";
import { Store } from "./store";

export interface BannerFields {
  error: string;
}

export class BannerStore extends Store<BannerFields> {
  constructor() {
    super({ error: "" });
  }

  show(failure: unknown): void {
    this.set({ error: errorText(failure) });
  }

  clear(): void {
    this.set({ error: "" });
  }
}
