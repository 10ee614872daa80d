// The skills the agents offer for the open conversation's folder.

import { isObject, isText, type JsonObject } from "../lib/json";
import type { Page } from "./page";
import type { Skill } from "./stores/connection";

export type { Skill } from "./stores/connection";

function skillOf(entry: JsonObject): Skill {
  const face = isObject(entry.interface) ? entry.interface : {};
  const text = (value: unknown) => (isText(value) ? value : undefined);
  return {
    name: text(entry.name) ?? "",
    path: text(entry.path) ?? "",
    description: text(entry.description) ?? "",
    scope: entry.scope,
    displayName: text(face.displayName),
    shortDescription: text(face.shortDescription) ?? text(entry.shortDescription) ?? text(entry.description),
    defaultPrompt: text(face.defaultPrompt),
  };
}

export async function loadSkills(page: Page, cwd?: string): Promise<void> {
  const client = page.connection.client;
  if (!client) return;
  try {
    const answer = await client.request("skills/list", { cwds: cwd ? [cwd] : [], forceReload: false });
    if (!page.isCurrent(client)) return;
    const byKey = new Map<string, Skill>();
    const entries = isObject(answer) && Array.isArray(answer.data) ? answer.data : [];
    for (const entry of entries) {
      const skills = isObject(entry) && Array.isArray(entry.skills) ? entry.skills : [];
      for (const skill of skills) {
        if (!isObject(skill) || skill.enabled === false) continue;
        const record = skillOf(skill);
        byKey.set(`${record.name}\u0000${record.path}`, record);
      }
    }
    const label = (skill: Skill) => skill.displayName ?? skill.name;
    page.connection.set({ skills: [...byKey.values()].sort((a, b) => label(a).localeCompare(label(b))) });
  } catch {
    if (page.isCurrent(client)) page.connection.set({ skills: [] });
  }
}

/** The folder skills are listed for: the open conversation's, else the default workspace. */
export function skillsFolder(page: Page): string | undefined {
  return page.threads.state.activeThread?.cwd || page.settings.state.settings.workspace || undefined;
}
