// Rules of the companion characters: the image services a generation may go
// to, the group's mood and texts, and the geometry of the floating group.

import { AGENT_KINDS, type AgentKind } from "./kinds";
import type { AppSettings } from "./settings";

export type CompanionKind = "pet" | "digital-human";
export type CompanionState = "idle" | "working" | "attention" | "success" | "error";

/** A stored companion as the native side lists it. */
export interface CompanionView {
  id: string;
  name: string;
  kind: CompanionKind;
  requirements: string;
  /** The idle picture. */
  imageDataUrl: string;
  /** State name to picture; states without their own picture hold the idle one. */
  assets: Partial<Record<CompanionState, string>> & Record<string, string>;
  referenceDataUrl: null;
  createdAt: number;
  enabled: boolean;
  model: string;
}

/** Settings of the images service a generation goes to. */
export interface CompanionGenerationProvider {
  baseUrl: string;
  token: string;
  envValue: string;
  organization: string;
  model: string;
}

/** An image service offered by the creation form; the credentials stay in the feature. */
export interface CompanionGenerationOption {
  id: string;
  label: string;
  description: string;
  credentials: CompanionGenerationProvider;
}

export const IMAGE_MODEL = "gpt-image-2";
export const ENVIRONMENT_OPTION_ID = "openai-environment";

/** The environment's OpenAI key first, then every OpenAI-compatible supplier of a connected kind. */
export function generationOptions(
  settings: Pick<AppSettings, "connectedProviders" | "providerConfigs">,
): CompanionGenerationOption[] {
  const options: CompanionGenerationOption[] = [
    {
      id: ENVIRONMENT_OPTION_ID,
      label: `OpenAI · ${IMAGE_MODEL}`,
      description: "使用本机 OPENAI_API_KEY，生成请求不会经过前端保存密钥。",
      credentials: { baseUrl: "", token: "", envValue: "", organization: "", model: IMAGE_MODEL },
    },
  ];
  for (const kind of settings.connectedProviders) {
    if (!(AGENT_KINDS as readonly string[]).includes(kind)) continue;
    for (const config of settings.providerConfigs[kind as AgentKind] ?? []) {
      if (config.protocol === "anthropic-messages") continue;
      options.push({
        id: `${kind}:${config.id}`,
        label: `${config.name.trim() || config.id} · ${IMAGE_MODEL}`,
        description: config.baseUrl || "使用 OpenAI 兼容图片生成接口",
        credentials: {
          baseUrl: config.baseUrl,
          token: config.token,
          envValue: config.envValue,
          organization: config.organization,
          model: IMAGE_MODEL,
        },
      });
    }
  }
  return options;
}

export type CompanionMood = "idle" | "working" | "attention" | "error";

/** The group's mood from the shown conversation's status and the page's attention flag. */
export function companionMood(statusType: string | undefined, needsAttention: boolean): CompanionMood {
  if (needsAttention) return "attention";
  if (statusType === "systemError") return "error";
  if (statusType === "active") return "working";
  return "idle";
}

export const MOOD_BUBBLES: Record<CompanionMood, string> = {
  idle: "我在这里陪你",
  working: "正在一起努力",
  attention: "有事情需要你看看",
  error: "好像遇到一点问题",
};
export const CELEBRATION_BUBBLE = "任务完成啦";
export const greetingBubble = (partnerName: string) => `和 ${partnerName} 打个招呼`;

/** The picture of a state, the idle picture when the companion has none for it. */
export function companionPicture(companion: CompanionView, state: CompanionState): string {
  return companion.assets[state] || companion.imageDataUrl;
}

// Geometry of the floating group, in CSS pixels.
export const GROUP_WIDTH = 126;
export const GROUP_HEIGHT = 146;
export const COLUMN_STEP = 104;
export const ROW_STEP = 112;
export const PER_ROW = 4;
export const EDGE_MARGIN = 8;
export const DRAG_THRESHOLD = 5;
export const GREETING_PROBABILITY = 0.3;

export interface Size {
  width: number;
  height: number;
}
export interface Point {
  x: number;
  y: number;
}

export function groupSize(count: number): Size {
  const columns = Math.min(PER_ROW, Math.max(1, count));
  const rows = Math.max(1, Math.ceil(count / PER_ROW));
  return { width: GROUP_WIDTH + (columns - 1) * COLUMN_STEP, height: GROUP_HEIGHT + (rows - 1) * ROW_STEP };
}

/** Keeps the group 8 px inside the window; a window smaller than the group keeps it at 8 px from the top left. */
export function clampPosition(position: Point, group: Size, window: Size): Point {
  return {
    x: Math.min(Math.max(EDGE_MARGIN, position.x), Math.max(EDGE_MARGIN, window.width - group.width - EDGE_MARGIN)),
    y: Math.min(Math.max(EDGE_MARGIN, position.y), Math.max(EDGE_MARGIN, window.height - group.height - EDGE_MARGIN)),
  };
}

/** Offsets of the i-th companion from the group's lower right corner. */
export function companionOffset(index: number): { right: number; bottom: number } {
  return { right: (index % PER_ROW) * COLUMN_STEP, bottom: Math.floor(index / PER_ROW) * ROW_STEP };
}

/** The partner of a greeting: never the first companion itself. `random` is in [0, 1). */
export function greetingPartner(index: number, count: number, random: number): number {
  const step = 1 + Math.floor(random * (count - 1));
  return (index + step) % count;
}

/** The chance for each of n companions so that about one greeting in 0.3 cycles starts. */
export function greetingChance(count: number): number {
  return 1 - Math.pow(1 - GREETING_PROBABILITY, 1 / count);
}

/** A stored position counts only when it parses and both numbers are finite. */
export function parseStoredPosition(text: string | null): Point | null {
  if (!text) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== "object" || value === null) return null;
    const { x, y } = value as { x?: unknown; y?: unknown };
    if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) return null;
    return { x, y };
  } catch {
    return null;
  }
}
