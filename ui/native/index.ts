export { errorText, hasNativeBridge, invoke, listen, setShell, shell, type Shell, type UnlistenFn } from "./shell";
export * as dialog from "./dialog";
export * as opener from "./opener";
export * as updater from "./updater";
export * as app from "./app";
