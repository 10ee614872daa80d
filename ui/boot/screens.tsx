import { Component, type ErrorInfo, type ReactNode } from "react";

import { reportError } from "./report";
import { defaultAvatarUrl } from "../views/avatar";

/** The launch screen; index.html holds the same markup, drawn before any script runs. */
export function LaunchScreen() {
  return (
    <main className="launch-screen">
      <strong>Quellmar</strong>
      <span>正在启动…</span>
    </main>
  );
}

/** The application's own launch screen, while the platform is not yet known: the brand mark, the name and the status. */
export function AppLaunchScreen() {
  return (
    <main className="launch-screen">
      <span className="brand-mark launch-brand-mark">
        <img src={defaultAvatarUrl} alt="" />
      </span>
      <strong>Quellmar</strong>
      <span>正在启动 Quellmar…</span>
    </main>
  );
}

export function FatalScreen({ error }: { error: Error }) {
  return (
    <main className="fatal-screen" role="alert">
      <div className="fatal-mark" aria-hidden="true">
        !
      </div>
      <h1>Quellmar 无法启动</h1>
      <p>{error.message || "前端初始化发生未知错误"}</p>
      <button type="button" onClick={() => window.location.reload()}>
        重新加载
      </button>
    </main>
  );
}

interface BoundaryState {
  error: Error | null;
}

/** Wraps the whole application; a render failure replaces it with the fatal screen until reload. */
export class ErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    reportError(error, `React render error\n${info.componentStack ?? ""}`);
  }

  render() {
    if (this.state.error) return <FatalScreen error={this.state.error} />;
    return this.props.children;
  }
}
