// The shell's records that the views show, named here so that views read
// them from the page state's layer and never from the shell bridge itself.

export type {
  CompanionKind,
  CompanionView,
  ConnectionStatus,
  GatewayStatus,
  GitBranch,
  PickerMode,
  PlatformInfo,
  AgentDescriptor,
  QueuedMessageRecord,
  SavedConnectionSummary,
  StagedAttachment,
  ThreadShare,
} from "../native/commands";
export type { BrowserBounds } from "../native/mobile";
export type { SpeechMessage } from "../native/addons";
