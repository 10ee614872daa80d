// The shell's application information.

import { invoke } from "./shell";

export function getVersion(): Promise<string> {
  return invoke<string>("core:app:version");
}
