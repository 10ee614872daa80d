// A conversation's local files and pictures as the native preview command
// reads them; the viewers that show them are in previews.tsx.

import { useEffect, useState } from "react";

import { isObject, isText } from "../../lib/json";
import { readLocalFileRecord } from "../../state/files";

export interface LocalFilePreview {
  name: string;
  mimeType: string;
  size: number;
  dataUrl: string;
}

export interface ImagePreviewRequest {
  url: string;
  alt: string;
}

export function asPreview(value: unknown): LocalFilePreview {
  const record = isObject(value) ? value : {};
  return {
    name: isText(record.name) ? record.name : "",
    mimeType: isText(record.mimeType) ? record.mimeType : "application/octet-stream",
    size: typeof record.size === "number" ? record.size : 0,
    dataUrl: isText(record.dataUrl) ? record.dataUrl : "",
  };
}

export const readLocalFile = async (path: string, cwd: string, sessionPaths: readonly string[]) =>
  asPreview(await readLocalFileRecord(path, cwd, [...sessionPaths]));

/** Loads a local file for display; late answers after a change of inputs are dropped. */
export function useLocalPreview(path: string, cwd: string, sessionPaths: readonly string[]) {
  const [state, setState] = useState<{ key: string; preview: LocalFilePreview | null; error: string }>({
    key: "",
    preview: null,
    error: "",
  });
  const paths = sessionPaths.join("\n");
  const key = `${path}\u0000${cwd}\u0000${paths}`;
  useEffect(() => {
    if (!cwd || !path) return;
    let live = true;
    readLocalFile(path, cwd, paths ? paths.split("\n") : []).then(
      (preview) => live && setState({ key, preview, error: "" }),
      (failure: unknown) =>
        live && setState({ key, preview: null, error: failure instanceof Error ? failure.message : String(failure) }),
    );
    return () => {
      live = false;
    };
  }, [path, cwd, paths, key]);
  // A result of other inputs is not this one's: until the new answer, loading.
  return state.key === key ? state : { preview: null, error: "" };
}
