// Small drawn logos of the three kinds (60 × 60), as data addresses so the
// page needs no extra asset files.

import type { AgentKind } from "../../lib/kinds";

const svg = (background: string, foreground: string, letter: string) =>
  "data:image/svg+xml;charset=utf-8," +
  encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" width="60" height="60" viewBox="0 0 60 60">` +
      `<rect width="60" height="60" rx="14" fill="${background}"/>` +
      `<text x="30" y="40" text-anchor="middle" font-family="system-ui, sans-serif" font-size="28" ` +
      `font-weight="700" fill="${foreground}">${letter}</text></svg>`,
  );

const LOGOS: Record<AgentKind, string> = {
  codex: svg("#1f2a24", "#f5f7f3", "C"),
  cursor: svg("#e9ecef", "#1d2125", "▲"),
  grok: svg("#111214", "#ffffff", "G"),
};

export const kindLogo = (kind: AgentKind) => LOGOS[kind];
