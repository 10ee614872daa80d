// The boot sequence: start screen at once, then the application bundle
// loaded lazily inside the error boundary, or the fatal screen when it fails.

import type { ComponentType } from "react";
import { createRoot } from "react-dom/client";

import { reportError, toError } from "./report";
import { ErrorBoundary, FatalScreen, LaunchScreen } from "./screens";

/**
 * The browser's notice that resize observations were put off to the next
 * frame (a layout that a size change changes again, as the phone's panes do
 * while they settle). Nothing failed: it carries no error object.
 */
function isResizeLoopNotice(event: ErrorEvent): boolean {
  return !event.error && /^ResizeObserver loop/.test(event.message);
}

export type AppLoader = () => Promise<{ default: ComponentType }>;

export async function boot(loadApp: AppLoader, doc: Document = document): Promise<void> {
  const container = doc.getElementById("root");
  if (!container) throw new Error("缺少应用挂载节点");

  const root = createRoot(container);
  // The page's HTML draws the launch screen before any script runs; it is
  // drawn here only where the mount point came empty. The application's
  // first drawing replaces either.
  if (!container.hasChildNodes()) root.render(<LaunchScreen />);

  const view = doc.defaultView ?? window;
  view.addEventListener("error", (event) => {
    if (isResizeLoopNotice(event)) return;
    reportError(event.error ?? event.message, "Unhandled window error");
  });
  view.addEventListener("unhandledrejection", (event) => {
    reportError(event.reason, "Unhandled promise rejection");
  });

  let App: ComponentType;
  try {
    App = (await loadApp()).default;
  } catch (failure) {
    const error = toError(failure);
    reportError(error, "Application module load error");
    root.render(<FatalScreen error={error} />);
    return;
  }
  root.render(
    <ErrorBoundary>
      <App />
    </ErrorBoundary>,
  );
}
