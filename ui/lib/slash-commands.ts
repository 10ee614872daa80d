// The composer's slash menu: its entries (built-ins, the conversation's
// skills, or a Cursor agent's own commands), the query typed after "/", the
// filtered list and which entries are disabled.

import { displayName, type AgentKind } from "./kinds";

export type SlashKind =
  "plan" | "model" | "review" | "fork" | "compact" | "copy" | "new" | "stop" | "skill" | "provider";

export interface SlashSkill {
  name: string;
  path: string;
  displayName?: string;
  shortDescription?: string;
  description?: string;
  defaultPrompt?: string;
  scope?: unknown;
}

export interface AgentCommand {
  name: string;
  description?: string;
  inputHint?: string | null;
}

export interface SlashCommand {
  id: string;
  command: string;
  title: string;
  description: string;
  kind: SlashKind;
  disabled: boolean;
  skill?: SlashSkill;
  providerCommand?: AgentCommand;
  tag: string;
}

const BUILT_INS: { kind: SlashKind; title: string; description: string }[] = [
  { kind: "plan", title: "计划模式", description: "下一条任务先分析并制定计划" },
  { kind: "model", title: "选择模型", description: "切换当前会话使用的模型" },
  { kind: "review", title: "审查改动", description: "审查当前工作区尚未提交的改动" },
  { kind: "fork", title: "分叉会话", description: "从当前会话末尾创建一个分支" },
  { kind: "compact", title: "压缩上下文", description: "压缩当前任务上下文以继续对话" },
  { kind: "copy", title: "复制回复", description: "复制最新一条 Agent 回复" },
  { kind: "new", title: "新建任务", description: "在当前项目中创建一个新任务" },
  { kind: "stop", title: "停止任务", description: "停止当前正在执行的任务" },
];
const CURSOR_BUILT_INS: SlashKind[] = ["model", "copy", "new", "stop"];

export interface SlashContext {
  kind: AgentKind;
  hasThread: boolean;
  running: boolean;
  turnInProgress: boolean;
  hasLatestAnswer: boolean;
  skills: readonly SlashSkill[];
  agentCommands: readonly AgentCommand[];
}

function builtInDisabled(kind: SlashKind, c: SlashContext): boolean {
  switch (kind) {
    case "copy":
      return !c.hasLatestAnswer;
    case "stop":
      return !c.turnInProgress;
    case "fork":
      return !c.hasThread;
    case "compact":
    case "review":
      return c.running || !c.hasThread;
    default:
      return false;
  }
}

export function slashCommands(c: SlashContext): SlashCommand[] {
  const builtIn = (kind: SlashKind, tag: string): SlashCommand => {
    const entry = BUILT_INS.find((b) => b.kind === kind)!;
    return {
      id: kind,
      command: `/${kind}`,
      title: entry.title,
      description: entry.description,
      kind,
      disabled: builtInDisabled(kind, c),
      tag,
    };
  };
  if (c.kind === "cursor") {
    const own: SlashCommand[] = c.agentCommands.map((command) => {
      const name = command.name.replace(/^\/+/, "");
      const hint = (command.inputHint ?? "").trim();
      const parts = [command.description ?? "", hint ? `参数：${hint}` : ""].filter((p) => p.trim() !== "");
      return {
        id: `cursor:${command.name}`,
        command: `/${name}`,
        title: command.name,
        description: parts.length > 0 ? parts.join(" · ") : "Cursor 快捷指令",
        kind: "provider",
        disabled: false,
        providerCommand: command,
        tag: "Cursor",
      };
    });
    const taken = new Set(own.map((o) => o.command.toLowerCase()));
    return [...own, ...CURSOR_BUILT_INS.filter((k) => !taken.has(`/${k}`)).map((k) => builtIn(k, "Quellmar"))];
  }
  const builtIns = BUILT_INS.map((b) => builtIn(b.kind, "Codex"));
  const names = new Set(BUILT_INS.map((b) => b.kind as string));
  const skills = c.skills
    .filter((skill) => !names.has(skill.name.toLowerCase()))
    .map<SlashCommand>((skill) => ({
      id: `skill:${skill.name}:${skill.path}`,
      command: `/${skill.name}`,
      title: skill.displayName || skill.name,
      description: skill.shortDescription || skill.description || "",
      kind: "skill",
      disabled: false,
      skill,
      tag: typeof skill.scope === "string" ? skill.scope : "",
    }));
  return [...builtIns, ...skills];
}

/** The query of the menu: undefined when it is closed. */
export function slashQuery(text: string, dismissed: boolean, openedByButton: boolean): string | undefined {
  if (dismissed) return undefined;
  if (openedByButton) return "";
  const match = /^\/(\S*)$/.exec(text);
  return match ? match[1].toLowerCase() : undefined;
}

export function filterSlashCommands(entries: readonly SlashCommand[], query: string): SlashCommand[] {
  const wanted = query.trim().toLowerCase();
  if (wanted === "") return [...entries];
  return entries.filter((e) =>
    [e.command.replace(/^\//, ""), e.title, e.description].join(" ").toLowerCase().includes(wanted),
  );
}

/** The next enabled entry from `from` in `step` direction, wrapping; `from` itself when none is enabled. */
export function nextEnabled(entries: readonly SlashCommand[], from: number, step: 1 | -1): number {
  const n = entries.length;
  for (let i = 1; i <= n; i++) {
    const index = (((from + step * i) % n) + n) % n;
    if (!entries[index].disabled) return index;
  }
  return from;
}

export function firstEnabled(entries: readonly SlashCommand[]): number {
  const index = entries.findIndex((e) => !e.disabled);
  return index < 0 ? 0 : index;
}

export const menuLabel = (kind: AgentKind) => `${displayName(kind)} 快捷指令`;
