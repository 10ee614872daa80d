// What goes with the prompt besides its text: plan mode, the chosen skill and
// the quoted passages, each with its button to take it off again.

import { Quote, X } from "lucide-react";

import type { SlashSkill } from "../../lib/slash-commands";
import type { ResponseAnnotation } from "../../lib/user-message";

export function ComposerChips({
  planMode,
  skill,
  annotations,
  onEndPlan,
  onRemoveSkill,
  onRemoveAnnotation,
}: {
  planMode: boolean;
  skill: SlashSkill | null;
  annotations: readonly ResponseAnnotation[];
  onEndPlan: () => void;
  onRemoveSkill: () => void;
  onRemoveAnnotation: (index: number) => void;
}) {
  return (
    <>
      {(planMode || skill) && (
        <div className="composer-shortcut-chips">
          {planMode && (
            <span>
              <strong>计划模式</strong>
              <button type="button" title="退出计划模式" aria-label="退出计划模式" onClick={onEndPlan}>
                <X size={12} aria-hidden="true" />
              </button>
            </span>
          )}
          {skill && (
            <span>
              <strong>${skill.name}</strong>
              <button type="button" title="移除技能" aria-label={`移除技能 ${skill.name}`} onClick={onRemoveSkill}>
                <X size={12} aria-hidden="true" />
              </button>
            </span>
          )}
        </div>
      )}
      {annotations.length > 0 && (
        <ul className="composer-annotations" aria-label="待发送引用">
          {annotations.map((annotation, index) => (
            <li className="composer-annotation" key={index}>
              <Quote size={12} aria-hidden="true" />
              <span title={annotation.text}>{annotation.text}</span>
              <button
                type="button"
                title="移除引用"
                aria-label={`移除引用 ${index + 1}`}
                onClick={() => onRemoveAnnotation(index)}
              >
                <X size={12} aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
