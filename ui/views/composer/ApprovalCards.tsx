// The cards in which the user decides an agent's request: an approval
// (command, file change, more rights, tool, MCP server with its form) and a
// question. The decision goes to the page state, which answers the agent
// kind that asked.

import {
  Check,
  Eye,
  FileCode,
  LoaderCircle,
  MessageCircleQuestion,
  ServerCog,
  ShieldCheck,
  Terminal,
  X,
} from "lucide-react";
import { useMemo, useState } from "react";

import { isObject, isText } from "../../lib/json";
import { displayName, type AgentKind } from "../../lib/kinds";
import { elicitationFields, formContent, formValid, initialValues, type ElicitationField } from "../../lib/mcp-form";
import type { Approval, InputRequest } from "../../state/approvals";
import { isAutoAcceptable } from "../../state/approvals";
import { Modal } from "../common/Modal";

export type Decision = "accept" | "decline" | "acceptAndAutoApprove";

const KIND_ICONS = {
  command: Terminal,
  "file-change": FileCode,
  permissions: ShieldCheck,
  mcp: ServerCog,
  tool: ShieldCheck,
} as const;

const present = (value: unknown): value is string => isText(value) && value !== "";

function networkText(context: Approval["networkApprovalContext"]): string {
  if (!context || !present(context.host)) return "";
  return present(context.protocol) ? `${context.protocol}://${context.host}` : context.host;
}

function Detail({ label, value }: { label: string; value: string }) {
  return (
    <div className="approval-detail">
      <small>{label}</small>
      <code className="approval-command">{value}</code>
    </div>
  );
}

function McpField({
  field,
  value,
  onChange,
}: {
  field: ElicitationField;
  value: unknown;
  onChange: (value: unknown) => void;
}) {
  let control;
  if (field.type === "boolean") {
    control = (
      <label className="mcp-boolean-field">
        <input type="checkbox" checked={value === true} onChange={(e) => onChange(e.target.checked)} />
        <span>{field.title}</span>
      </label>
    );
  } else if (field.type === "array" && field.options.length > 0) {
    const list = Array.isArray(value) ? (value as string[]) : [];
    control = (
      <div className="question-options">
        {field.options.map((option) => (
          <label key={option.value}>
            <input
              type="checkbox"
              checked={list.includes(option.value)}
              onChange={(e) =>
                onChange(e.target.checked ? [...list, option.value] : list.filter((v) => v !== option.value))
              }
            />
            <span>{option.label}</span>
          </label>
        ))}
      </div>
    );
  } else if (field.options.length > 0) {
    control = (
      <select className="question-text-input" value={String(value ?? "")} onChange={(e) => onChange(e.target.value)}>
        <option value="">请选择</option>
        {field.options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    );
  } else {
    control = (
      <input
        className="question-text-input"
        type={field.type === "number" || field.type === "integer" ? "number" : "text"}
        value={String(value ?? "")}
        aria-label={field.title}
        onChange={(e) => onChange(e.target.value)}
      />
    );
  }
  return (
    <fieldset>
      <legend>
        {field.title}
        {field.required ? " *" : ""}
      </legend>
      {field.description && <p>{field.description}</p>}
      {control}
    </fieldset>
  );
}

export function ApprovalCard({
  approval,
  onDecision,
}: {
  approval: Approval;
  onDecision: (approval: Approval, decision: Decision, content?: unknown) => void;
}) {
  const Icon = KIND_ICONS[approval.kind] ?? ShieldCheck;
  const mcp = approval.kind === "mcp" ? approval.mcpRequest : undefined;
  const fields = useMemo(() => elicitationFields(mcp?.requestedSchema), [mcp?.requestedSchema]);
  const [values, setValues] = useState<Record<string, unknown>>(() => initialValues(fields));
  const permissions = isObject(approval.permissions) ? JSON.stringify(approval.permissions, null, 2) : "";
  const network = networkText(approval.networkApprovalContext);
  const valid = !mcp || formValid(fields, values);
  return (
    <section className="approval-card" aria-label={approval.title}>
      <div className="approval-heading">
        <span className="approval-symbol">
          <Icon size={15} aria-hidden="true" />
        </span>
        <div>
          <strong>{approval.title}</strong>
          <small>等待你的决定</small>
        </div>
      </div>
      {present(approval.command) && <Detail label="命令" value={approval.command} />}
      {present(approval.cwd) && <Detail label="工作目录" value={approval.cwd} />}
      {present(approval.grantRoot) && <Detail label="授权目录" value={approval.grantRoot} />}
      {permissions && <Detail label="权限" value={permissions} />}
      {network && <Detail label="网络地址" value={network} />}
      {present(approval.reason) && <p>{approval.reason}</p>}
      {mcp && (
        <div className="mcp-approval-details">
          <p>来自 {mcp.serverName}</p>
          {mcp.url && <code className="approval-command">{mcp.url}</code>}
          {fields.length > 0 && (
            <div className="question-list">
              {fields.map((field) => (
                <McpField
                  key={field.id}
                  field={field}
                  value={values[field.id]}
                  onChange={(value) => setValues({ ...values, [field.id]: value })}
                />
              ))}
            </div>
          )}
        </div>
      )}
      <div className="approval-actions">
        <button type="button" className="button-secondary" onClick={() => onDecision(approval, "decline")}>
          <X size={14} aria-hidden="true" />
          拒绝
        </button>
        {isAutoAcceptable(approval) && (
          <button
            type="button"
            className="button-secondary"
            onClick={() => onDecision(approval, "acceptAndAutoApprove")}
          >
            本次会话自动允许
          </button>
        )}
        <button
          type="button"
          className="button-primary"
          disabled={!valid}
          onClick={() => onDecision(approval, "accept", mcp ? formContent(fields, values) : undefined)}
        >
          <Check size={14} aria-hidden="true" />
          允许
        </button>
      </div>
    </section>
  );
}

/** The one code line of the other-session dialog: the first detail present, unless it only repeats the reason. */
export function otherSessionDetail(approval: Approval): string {
  const reason = present(approval.reason) ? approval.reason : "";
  const candidates = [approval.command, approval.networkApprovalContext?.host, approval.grantRoot];
  if (approval.kind === "mcp") candidates.push(approval.mcpRequest?.serverName);
  candidates.push(reason);
  const detail = candidates.find(present) ?? "";
  return detail === reason ? "" : detail;
}

/**
 * An approval asked in a conversation other than the one on screen, as a
 * dialog over the page. No automatic approval and no MCP form here: an MCP
 * request accepted from it answers with empty content.
 */
export function OtherSessionApprovalDialog({
  approval,
  sessionTitle,
  onDecision,
  onView,
}: {
  approval: Approval;
  sessionTitle: string;
  onDecision: (approval: Approval, decision: Decision) => Promise<void>;
  onView: () => void;
}) {
  const Icon = KIND_ICONS[approval.kind] ?? ShieldCheck;
  const [busy, setBusy] = useState<Decision | null>(null);
  const detail = otherSessionDetail(approval);
  const decide = async (decision: Decision) => {
    setBusy(decision);
    try {
      await onDecision(approval, decision);
    } finally {
      setBusy(null);
    }
  };
  return (
    <Modal
      backdropClassName="modal-backdrop session-approval-backdrop"
      className="session-approval-dialog"
      as="section"
      labelledBy="session-approval-title"
    >
      <header className="session-approval-header">
        <span className="session-approval-symbol">
          <Icon size={17} aria-hidden="true" />
        </span>
        <div>
          <p>其他会话</p>
          <h2 id="session-approval-title">{approval.title}</h2>
        </div>
      </header>
      <div className="session-approval-body">
        <div className="session-approval-session">
          <small>会话</small>
          <strong>{sessionTitle}</strong>
        </div>
        {present(approval.reason) && <p className="session-approval-reason">{approval.reason}</p>}
        {detail && <code className="session-approval-detail">{detail}</code>}
      </div>
      <footer className="session-approval-actions">
        <button
          type="button"
          className="button-secondary"
          disabled={busy !== null}
          onClick={() => void decide("decline")}
        >
          <X size={14} aria-hidden="true" />
          拒绝
        </button>
        <button type="button" className="button-primary" disabled={busy !== null} onClick={() => void decide("accept")}>
          {busy === "accept" ? (
            <LoaderCircle className="spin" size={14} aria-hidden="true" />
          ) : (
            <Check size={14} aria-hidden="true" />
          )}
          允许
        </button>
        <button type="button" className="button-secondary" disabled={busy !== null} onClick={onView}>
          <Eye size={14} aria-hidden="true" />
          查看
        </button>
      </footer>
    </Modal>
  );
}

export function ApprovalList({
  approvals,
  onDecision,
}: {
  approvals: readonly Approval[];
  onDecision: (approval: Approval, decision: Decision, content?: unknown) => void;
}) {
  return (
    <>
      {approvals.map((approval) => (
        <ApprovalCard
          key={`${approval.provider ?? ""}:${String(approval.id)}`}
          approval={approval}
          onDecision={onDecision}
        />
      ))}
    </>
  );
}

interface Question {
  id: string;
  header: string;
  question: string;
  options?: { label: string; description: string }[];
  isSecret: boolean;
}

function questionsOf(request: InputRequest): Question[] {
  return request.questions.filter(isObject).map((q) => ({
    id: isText(q.id) ? q.id : "",
    header: isText(q.header) ? q.header : "",
    question: isText(q.question) ? q.question : "",
    options: Array.isArray(q.options)
      ? q.options.filter(isObject).map((o) => ({
          label: isText(o.label) ? o.label : "",
          description: isText(o.description) ? o.description : "",
        }))
      : undefined,
    isSecret: q.isSecret === true,
  }));
}

export function InputRequestCard({
  request,
  provider,
  onAnswer,
}: {
  request: InputRequest;
  provider: AgentKind;
  onAnswer: (request: InputRequest, answers: Record<string, string[]>) => void;
}) {
  const questions = useMemo(() => questionsOf(request), [request]);
  const [answers, setAnswers] = useState<Record<string, string>>({});
  const complete = questions.every((q) => (answers[q.id] ?? "").trim() !== "");
  const set = (id: string, value: string) => setAnswers({ ...answers, [id]: value });
  return (
    <section className="input-request-card" aria-label={`${displayName(provider)} 需要确认`}>
      <div className="approval-heading">
        <span className="approval-symbol question-symbol">
          <MessageCircleQuestion size={15} aria-hidden="true" />
        </span>
        <div>
          <strong>{displayName(provider)} 需要确认</strong>
          <small>{questions.length} 个问题</small>
        </div>
      </div>
      <div className="question-list">
        {questions.map((q) => (
          <fieldset key={q.id}>
            <legend>{q.header}</legend>
            <p>{q.question}</p>
            {q.options ? (
              <div className="question-options">
                {q.options.map((option) => (
                  <label key={option.label}>
                    <input
                      type="radio"
                      name={`${String(request.id)}-${q.id}`}
                      checked={answers[q.id] === option.label}
                      onChange={() => set(q.id, option.label)}
                    />
                    <span>
                      <strong>{option.label}</strong>
                      {option.description && <small>{option.description}</small>}
                    </span>
                  </label>
                ))}
              </div>
            ) : (
              <input
                className="question-text-input"
                type={q.isSecret ? "password" : "text"}
                aria-label={q.header || q.question}
                value={answers[q.id] ?? ""}
                onChange={(e) => set(q.id, e.target.value)}
              />
            )}
          </fieldset>
        ))}
      </div>
      <div className="approval-actions">
        <button
          type="button"
          className="button-primary"
          disabled={!complete}
          onClick={() =>
            onAnswer(
              request,
              Object.fromEntries(
                questions.filter((q) => answers[q.id] !== undefined).map((q) => [q.id, [answers[q.id]]]),
              ),
            )
          }
        >
          <Check size={14} aria-hidden="true" />
          提交
        </button>
      </div>
    </section>
  );
}
