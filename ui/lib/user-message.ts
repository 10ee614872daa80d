// The text format of user messages: quoted passages with remarks, attached
// files and context blocks travel inside the prompt text; reading a message
// back shows only what the user typed, with quotes and files drawn apart.

import { isNonBlank, isObject, isText, textForm } from "./json";
import { displayName, type AgentKind } from "./kinds";
import type { ThreadItem } from "./thread-model";

export interface ResponseAnnotation {
  text: string;
  comment?: string;
}

export interface AttachedFile {
  name: string;
  path: string;
}

export interface ParsedUserMessage {
  readonly text: string;
  readonly attachments: readonly AttachedFile[];
}

const OPEN_TAG = "<response-annotations>";
const CLOSE_TAG = "</response-annotations>";
const HEADING = (kind: AgentKind) => `## My request for ${displayName(kind)}:`;
const HEADING_ORDER: AgentKind[] = ["codex", "cursor", "grok"];

/** The prompt text with its quoted passages in front, or `text` alone without annotations. */
export function withResponseAnnotations(
  text: string,
  annotations: readonly ResponseAnnotation[],
  kind: AgentKind,
): string {
  if (annotations.length === 0) return text;
  const records = annotations.map((a) =>
    a.comment === undefined ? { text: a.text } : { text: a.text, comment: a.comment },
  );
  // "<" is written as its escape, so that a quoted closing tag cannot end the
  // block early when the message is read back.
  const json = JSON.stringify(records).replace(/</g, "\\u003c");
  return `${OPEN_TAG}${json}${CLOSE_TAG}\n\n${HEADING(kind)}\n${text}`;
}

export function parseResponseAnnotations(text: string): { text: string; annotations: ResponseAnnotation[] } {
  const whole = { text, annotations: [] };
  const open = text.indexOf(OPEN_TAG);
  if (open < 0) return whole;
  const close = text.indexOf(CLOSE_TAG, open + OPEN_TAG.length);
  if (close < 0) return whole;
  let value: unknown;
  try {
    value = JSON.parse(text.slice(open + OPEN_TAG.length, close).trim());
  } catch {
    return whole;
  }
  if (!Array.isArray(value)) return whole;
  const annotations: ResponseAnnotation[] = [];
  for (const entry of value) {
    if (!isObject(entry) || !isText(entry.text)) continue;
    annotations.push(
      isNonBlank(entry.comment) ? { text: entry.text, comment: entry.comment.trim() } : { text: entry.text },
    );
  }
  const rest = text.slice(close + CLOSE_TAG.length);
  for (const kind of HEADING_ORDER) {
    const at = rest.indexOf(HEADING(kind));
    if (at >= 0) return { text: rest.slice(at + HEADING(kind).length).trim(), annotations };
  }
  return { text: rest.trim(), annotations };
}

// A file line: a dash, blanks, a name, a colon, blanks and a path that is
// absolute (drive letter or "/") or explicitly relative ("./", "../"). The
// greedy name takes the longest prefix that still leaves such a path.
const FILE_LINE = /^-[ \t]+(.+):[ \t]+((?:[A-Za-z]:[\\/]|\/|\.\.?[\\/]).*)$/;

function filesOfLines(block: string): AttachedFile[] {
  const lines = block
    .split(/\r?\n/)
    .map((line) => line.replace(/\r$/, "").trimStart())
    .filter((line) => line.startsWith("-"));
  const files: AttachedFile[] = [];
  for (const line of lines) {
    const match = FILE_LINE.exec(line.trimEnd());
    if (!match) return [];
    files.push({ name: match[1].trim(), path: match[2].trim() });
  }
  return files;
}

const ATTACHMENT_BLOCK = /<attachment-context\b[^>]*>([\s\S]*?)<\/attachment-context>/gi;
const TRAILING_LIST = /(^|\n[ \t]*\r?\n)(?:附件文件：|请查看并处理以下附件文件：)[ \t]*((?:\r?\n[ \t]*-[^\n]*)+)\s*$/;
const CONTEXT_BLOCK = /<(in-app-browser-context|app-context|environment_context)\b[^>]*>[\s\S]*?<\/\1\s*>/gi;
const CONTEXT_START = /^<(in-app-browser-context|app-context|environment_context)/i;
const FILES_MENTIONED = /^#{1,6}\s*Files mentioned by the user\s*:/i;

/** The text parts of a user message, joined by line feeds. */
export function joinedText(message: ThreadItem): string {
  const content = Array.isArray(message.content) ? message.content : [];
  return content
    .filter((part) => isObject(part) && part.type === "text")
    .map((part) => textForm((part as { text?: unknown }).text))
    .join("\n");
}

// A message's reading, kept while its record lives: records are replaced,
// never changed, and a prompt is read by every row, outline entry and
// display that draws it.
const parsedMessages = new WeakMap<ThreadItem, ParsedUserMessage>();

export function parseUserMessage(message: ThreadItem): ParsedUserMessage {
  let parsed = parsedMessages.get(message);
  if (!parsed) parsedMessages.set(message, (parsed = readUserMessage(message)));
  return parsed;
}

function readUserMessage(message: ThreadItem): ParsedUserMessage {
  let text = parseResponseAnnotations(joinedText(message)).text;
  const attachments: AttachedFile[] = [];
  text = text.replace(ATTACHMENT_BLOCK, (_, body: string) => {
    attachments.push(...filesOfLines(body));
    return "";
  });
  if (attachments.length === 0) {
    const trailing = TRAILING_LIST.exec(text);
    if (trailing) {
      const files = filesOfLines(trailing[2]);
      if (files.length > 0) {
        attachments.push(...files);
        text = text.slice(0, trailing.index).replace(/\s+$/, "");
      }
    }
  }
  text = text.replace(CONTEXT_BLOCK, "").trim();
  return { text, attachments };
}

export function visibleUserText(message: ThreadItem): string {
  const { text } = parseUserMessage(message);
  if (CONTEXT_START.test(text) || FILES_MENTIONED.test(text)) return "";
  return text;
}

export function userMessageAttachments(message: ThreadItem): readonly AttachedFile[] {
  return parseUserMessage(message).attachments;
}

export function hasVisibleContent(message: ThreadItem): boolean {
  if (visibleUserText(message) !== "") return true;
  if (userMessageAttachments(message).length > 0) return true;
  const content = Array.isArray(message.content) ? message.content : [];
  return content.some((part) => !(isObject(part) && part.type === "text"));
}

/** The visible text with its quoted passages written back in front, for a shared copy. */
export function shareableUserText(message: ThreadItem, kind: AgentKind): string {
  const { annotations } = parseResponseAnnotations(joinedText(message));
  return withResponseAnnotations(visibleUserText(message), annotations, kind);
}
