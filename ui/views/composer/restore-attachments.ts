// Attachments taken back into the composer when a queued prompt or an earlier
// user message is edited: staged files come back by their path, pictures that
// travelled as URLs are downloaded into files of the page again.

import { isObject } from "../../lib/json";
import type { ThreadItem } from "../../lib/thread-model";
import { userMessageAttachments } from "../../lib/user-message";
import { pickedFile, stagedFile, type ComposerAttachment } from "./attachments";

export const unreadableAttachmentText = (name: string) => `无法读取附件 ${name}`;
export const unrestorableAttachmentText = (name: string) => `无法回填附件 ${name}`;

const PICTURE_TYPES: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  webp: "image/webp",
  gif: "image/gif",
};

/** A picture's type by its extension, "image/*" when it has none we know. */
function pictureType(name: string): string {
  const extension = /\.([a-z0-9]+)$/i.exec(name)?.[1]?.toLowerCase() ?? "";
  return PICTURE_TYPES[extension] ?? "image/*";
}

async function download(url: string, name: string, type: (blob: Blob) => string): Promise<File> {
  let blob: Blob;
  let bytes: ArrayBuffer;
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(String(response.status));
    blob = await response.blob();
    bytes = await blob.arrayBuffer();
  } catch {
    throw new Error(unreadableAttachmentText(name));
  }
  return new File([bytes], name, { type: type(blob) });
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

type Slot = ComposerAttachment | Promise<ComposerAttachment>;

/**
 * The list at once when nothing needs downloading (the edit fills the form in
 * the same turn), else a promise of it in the same order.
 */
export type Restored = ComposerAttachment[] | Promise<ComposerAttachment[]>;

function settleSlots(slots: Slot[]): Restored {
  if (!slots.some((slot) => slot instanceof Promise)) return slots as ComposerAttachment[];
  return Promise.all(slots);
}

/** Applies `restored` now or once downloaded; a failure (thrown now or later) goes to `failed`. */
export function whenRestored(
  restore: () => Restored,
  apply: (attachments: ComposerAttachment[]) => void,
  failed: (failure: unknown) => void,
): void {
  let restored: Restored;
  try {
    restored = restore();
  } catch (failure) {
    failed(failure);
    return;
  }
  if (Array.isArray(restored)) apply(restored);
  else restored.then(apply, failed);
}

/** The attachments of a queued prompt, as its queue record keeps them (prepared attachments). */
export function restoreQueuedAttachments(list: readonly unknown[]): Restored {
  const restored: Slot[] = [];
  for (const entry of list) {
    if (!isObject(entry)) continue;
    const name = text(entry.name);
    const mimeType = text(entry.mimeType);
    const url = text(entry.url);
    const path = text(entry.path);
    if (path) {
      const size = typeof entry.size === "number" ? entry.size : 0;
      restored.push(stagedFile({ name, mimeType, size, path, ...(url ? { previewDataUrl: url } : {}) }));
    } else if (url) {
      restored.push(
        download(url, name, (blob) => mimeType || blob.type || "application/octet-stream").then(pickedFile),
      );
    } else {
      throw new Error(unrestorableAttachmentText(name));
    }
  }
  return settleSlots(restored);
}

/** The attachments of an earlier user message: its pictures and the files its text lists, once per path. */
export function restoreMessageAttachments(message: ThreadItem): Restored {
  const restored: Slot[] = [];
  const paths = new Set<string>();
  const staged = (name: string, mimeType: string, path: string) => {
    if (paths.has(path)) return;
    paths.add(path);
    restored.push(stagedFile({ name, mimeType, size: 0, path }));
  };
  const content = Array.isArray(message.content) ? message.content : [];
  for (const part of content) {
    if (!isObject(part)) continue;
    if (part.type === "localImage" && text(part.path)) {
      const path = text(part.path);
      const name = text(part.name) || path.split(/[/\\]/).filter(Boolean).at(-1) || "image";
      staged(name, pictureType(name), path);
    } else if (part.type === "image") {
      const name = text(part.name) || "image";
      const url = text(part.url);
      if (!url) throw new Error(unrestorableAttachmentText(name));
      const type = (blob: Blob) => (blob.type.startsWith("image/") ? blob.type : "image/*");
      restored.push(download(url, name, type).then(pickedFile));
    }
  }
  for (const file of userMessageAttachments(message)) staged(file.name, "application/octet-stream", file.path);
  return settleSlots(restored);
}
