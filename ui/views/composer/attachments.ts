// What the composer holds as attachments before a prompt is sent: files the
// page picked itself (file inputs, paste, drop) and files the native picker
// already staged. Sizes and counts are checked by the page state on sending.

import type { StagedAttachment } from "../../state/records";
import type { AttachmentSource } from "../../state/sending";

export type ComposerAttachment = { source: "page"; file: File } | { source: "native"; staged: StagedAttachment };

export const pickedFile = (file: File): ComposerAttachment => ({ source: "page", file });
export const stagedFile = (staged: StagedAttachment): ComposerAttachment => ({ source: "native", staged });

export const attachmentName = (a: ComposerAttachment) => (a.source === "page" ? a.file.name : a.staged.name);
export const attachmentSize = (a: ComposerAttachment) => (a.source === "page" ? a.file.size : a.staged.size);
export const attachmentType = (a: ComposerAttachment) => (a.source === "page" ? a.file.type : a.staged.mimeType);

/**
 * The picture a chip shows: a temporary object URL of a picked picture (the
 * caller releases it), the native preview of a staged file, else none.
 */
export function previewUrl(a: ComposerAttachment, createUrl: (file: File) => string): string | undefined {
  if (a.source === "native") return a.staged.previewDataUrl || undefined;
  return a.file.type.startsWith("image/") ? createUrl(a.file) : undefined;
}

/** The attachment as the page state's sending takes it. */
export function toSendSource(a: ComposerAttachment): AttachmentSource {
  if (a.source === "page") return { name: a.file.name, mimeType: a.file.type, size: a.file.size, file: a.file };
  const { name, mimeType, size, path, dataUrl, previewDataUrl } = a.staged;
  return {
    name,
    mimeType,
    size,
    path,
    ...(dataUrl ? { dataUrl } : {}),
    ...(previewDataUrl ? { previewDataUrl } : {}),
  };
}

/** The files a paste carries: the clipboard's files, else its items of kind "file". */
export function pastedFiles(data: DataTransfer | null): File[] {
  if (!data) return [];
  const files = Array.from(data.files ?? []);
  if (files.length > 0) return files;
  return Array.from(data.items ?? [])
    .filter((item) => item.kind === "file")
    .map((item) => item.getAsFile())
    .filter((file): file is File => file !== null);
}

/** True for a drag that carries files (text and links pass by). */
export const carriesFiles = (data: DataTransfer | null) => !!data && Array.from(data.types ?? []).includes("Files");
