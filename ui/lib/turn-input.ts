// The prompt the page queues or sends, and the turn input built from it.

import type { AgentKind } from "./kinds";

export interface PreparedAttachment {
  id: string;
  name: string;
  mimeType: string;
  size: number;
  kind: "image" | "file";
  path?: string;
  url?: string;
}

export interface SkillRef {
  name: string;
  path: string;
}

export interface QueuedMessage {
  id: string;
  provider: AgentKind;
  threadId: string;
  text: string;
  createdAt: number;
  attachments: PreparedAttachment[];
  skill?: SkillRef;
  collaborationMode?: "plan";
}

export type TurnInputItem =
  | { type: "skill"; name: string; path: string }
  | { type: "text"; text: string }
  | { type: "image"; url: string }
  | { type: "localImage"; path: string };

/** The block that lists attached files for the agent to read. */
export function attachmentBlock(hasText: boolean, files: readonly { name: string; path: string }[]): string {
  return [
    "<attachment-context>",
    hasText ? "附件文件：" : "请查看并处理以下附件文件：",
    ...files.map((file) => `- ${file.name}: ${file.path}`),
    "</attachment-context>",
  ].join("\n");
}

export function buildTurnInput(message: Pick<QueuedMessage, "text" | "attachments" | "skill">): TurnInputItem[] {
  const attachments = message.attachments ?? [];
  const files = attachments
    .filter((a) => a.kind === "file" && a.path)
    .map((a) => ({ name: a.name, path: a.path as string }));
  const parts = [message.text];
  if (files.length > 0) parts.push(attachmentBlock(message.text !== "", files));
  if (!parts.some((part) => part.trim() !== "") && !message.skill) parts.push("请查看并处理附件图片。");
  const text = parts.filter((part) => part.trim() !== "").join("\n\n");
  const input: TurnInputItem[] = [];
  if (message.skill) input.push({ type: "skill", name: message.skill.name, path: message.skill.path });
  if (text !== "") input.push({ type: "text", text });
  for (const attachment of attachments) {
    if (attachment.kind !== "image") continue;
    if (attachment.url) input.push({ type: "image", url: attachment.url });
    else if (attachment.path) input.push({ type: "localImage", path: attachment.path });
  }
  return input;
}
