// The records the application's native commands take and answer, as the page
// sees them. The commands themselves are declared in src/shell/page_commands.txt;
// their wrappers are generated into command-wrappers.ts.

import type { CompanionGenerationProvider, CompanionKind } from "../lib/companions";
import type { AgentKind } from "../lib/kinds";
import type { MobilePushPreferences } from "../lib/settings";

export type { MobilePushPreferences, AgentKind };

export type ConnectionStatus = "connecting" | "connected" | "disconnected";

export interface PlatformInfo {
  os: string;
  family: string;
  isMobile: boolean;
  version: string;
}

export interface ProviderConnectConfig {
  provider: AgentKind;
  codexBinary: string | null;
  remoteConnectionId?: string | null;
  providerEnv: Record<string, string>;
  /** Page only: the transport listens to the messages of every kind. */
  listenAllProviders?: boolean;
}

export interface AgentCapabilities {
  threads: boolean;
  models: boolean;
  skills: boolean;
  approvals: boolean;
  userInput: boolean;
  steering: boolean;
  review: boolean;
  compact: boolean;
}

export interface AgentDescriptor {
  id: AgentKind;
  name: string;
  available: boolean;
  capabilities: AgentCapabilities;
  [key: string]: unknown;
}

export interface QueueSnapshot {
  revision: number;
  messages: QueuedMessageRecord[];
  unreadThreadIds?: string[];
}

/** A queued prompt as the native queue holds it (the page's `QueuedMessage`). */
export interface QueuedMessageRecord {
  id: string;
  threadId: string;
  text?: string;
  [key: string]: unknown;
}

export interface QueueSyncResult {
  snapshot: QueueSnapshot;
  claimed: QueuedMessageRecord | null;
}

export type QueueOperation = { type: string; [key: string]: unknown };

/** Where a request to the agents stands among those the page sent: its page run, and its number in that run. */
export interface RequestOrder {
  run: string;
  number: number;
}

export interface AttachmentUpload {
  name: string;
  mimeType: string;
  size: number;
  dataUrl: string;
}

export interface StagedAttachment {
  name: string;
  mimeType: string;
  size: number;
  path: string;
  dataUrl?: string | null;
  previewDataUrl?: string | null;
  [key: string]: unknown;
}

/** A local file's content for a preview, as the native side reads it. */
export interface LocalFilePreview {
  /** The file's own name (the last component of its resolved path). */
  name: string;
  /** By extension; text types end in "; charset=utf-8". */
  mimeType: string;
  size: number;
  /** "data:" + mimeType + ";base64," + the content. */
  dataUrl: string;
}

/** Which attach button opened the picker: pictures only, or any document. */
export type PickerMode = "image" | "document";

export interface GitBranch {
  name: string;
  current: boolean;
  [key: string]: unknown;
}

export interface GatewayStatus {
  running: boolean;
  [key: string]: unknown;
}

export interface ThreadShare {
  id: string;
  threadId: string;
  title: string | null;
  url: string;
  createdAt: number;
}

export interface CreatedShare {
  id: string;
  url: string;
  createdAt: number;
}

/** A saved connection to another desktop as the page sees it: where it leads and its secrets stay native. */
export interface SavedConnectionSummary {
  id: string;
  provider: AgentKind;
  name: string;
  customName: string | null;
  /** Milliseconds since the epoch of the pairing or the latest connect attempt. */
  lastUsedAt: number;
}

/** Whether a saved connection's gateway answered the probe within its time limit. */
export interface SavedConnectionProbe {
  id: string;
  available: boolean;
}

export interface StartRuntimeConfig {
  codexBinary: string | null;
}

/** Whether the shared Codex daemon and Codex itself still run, before the application exits. */
export interface CodexExitStatus {
  daemonRunning: boolean;
  codexRunning: boolean;
}

/** A model supplier's settings for reading its model list; the settings rules build it. */
export type ProviderModelsConfig = Record<string, unknown>;

export interface AppPushDevice {
  id: string;
  showTitle: boolean;
  showContent: boolean;
}

// Companions -----------------------------------------------------------------

export type { CompanionGenerationProvider, CompanionKind, CompanionState, CompanionView } from "../lib/companions";

export interface CompanionGenerationRequest {
  name: string;
  kind: CompanionKind;
  requirements: string;
  referenceDataUrl: string | null;
  provider: CompanionGenerationProvider;
}
