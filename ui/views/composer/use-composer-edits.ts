// The two edits that reuse the input form: a queued prompt and an earlier
// user message. What the user had typed is saved before an edit fills the
// form and comes back when the edit is cancelled; a send while an edit is
// open updates the queued prompt or asks the edited message again.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";

import { errorText } from "../../lib/json";
import type { SlashSkill } from "../../lib/slash-commands";
import type { ThreadItem, ThreadState } from "../../lib/thread-model";
import { parseResponseAnnotations, visibleUserText } from "../../lib/user-message";
import type { PageState } from "../../state/page-state";
import type { QueuedMessageRecord } from "../../state/records";
import { EMPTY_CONTENTS, type ComposerContents, type ComposerHandle, type SendRequest } from "./Composer";
import {
  restoreMessageAttachments,
  restoreQueuedAttachments,
  whenRestored,
  type Restored,
} from "./restore-attachments";

/** An earlier user message taken back into the input form. */
export interface UserMessageEdit {
  threadId: string;
  itemId: string;
  turnId: string;
}

export interface ComposerEditsOptions {
  page: PageState;
  composer: RefObject<ComposerHandle | null>;
  thread: ThreadState | null;
  /** The user message being edited, set by the conversation's edit buttons. */
  userEdit: { edit: UserMessageEdit; item: ThreadItem } | null;
  onEndUserEdit: () => void;
  /** The open conversation's queued prompts. */
  queued: readonly QueuedMessageRecord[];
  skills: readonly SlashSkill[];
  /** A queued prompt is not taken into the form while this holds. */
  blocked: boolean;
  running: boolean;
}

export function useComposerEdits(options: ComposerEditsOptions) {
  const { page, composer, thread, userEdit, onEndUserEdit, queued, skills, running } = options;
  const saved = useRef<ComposerContents | null>(null);
  const [editingQueuedId, setEditingQueuedId] = useState<string | null>(null);
  const editLoads = useRef(0);
  // The edit whose attachments are still being read back, before it fills the form.
  const loading = useRef<"user" | "queued" | null>(null);

  const restore = useCallback(() => {
    composer.current?.load(saved.current ?? EMPTY_CONTENTS);
    saved.current = null;
  }, [composer]);

  // Fills the form with an edit's contents once its attachments are back (a late answer of an older edit is dropped).
  const take = (
    kind: "user" | "queued",
    restoring: () => Restored,
    contents: (attachments: ComposerContents["attachments"]) => ComposerContents,
    taken: () => void,
    failed: (failure: unknown) => void,
  ) => {
    const load = ++editLoads.current;
    loading.current = kind;
    whenRestored(
      restoring,
      (attachments) => {
        if (load !== editLoads.current) return;
        loading.current = null;
        if (!saved.current) saved.current = composer.current?.contents() ?? null;
        composer.current?.load(contents(attachments));
        taken();
        composer.current?.focus();
      },
      (failure) => {
        if (load !== editLoads.current) return;
        loading.current = null;
        failed(failure);
      },
    );
  };

  /**
   * A send starts while an edit still reads its attachments back: the form
   * holds what the user typed, which goes as it is, and the edit never fills
   * the form afterwards. A user message's edit that never reached the form
   * ends; true when it was one.
   */
  const dropLoadingEdit = (): boolean => {
    const kind = loading.current;
    if (!kind) return false;
    loading.current = null;
    editLoads.current += 1;
    if (kind === "user") onEndUserEdit();
    return kind === "user";
  };

  // The edited queued prompt left the queue (sent, removed, another conversation): the edit ends.
  useEffect(() => {
    if (editingQueuedId && !queued.some((m) => m.id === editingQueuedId)) {
      saved.current = null;
      composer.current?.load(EMPTY_CONTENTS);
      // The queue is an outside store: its snapshot ended the edit.
      // eslint-disable-next-line react-hooks/set-state-in-effect
      setEditingQueuedId(null);
    }
  }, [editingQueuedId, queued, composer]);

  // An earlier user message taken into the form, with its attachments (pictures
  // that went as URLs are downloaded first).
  const userEditKey = userEdit ? `${userEdit.edit.threadId}:${userEdit.edit.itemId}` : "";
  useEffect(() => {
    if (!userEdit) return;
    const item = userEdit.item;
    take(
      "user",
      () => restoreMessageAttachments(item),
      (attachments) => {
        const parsed = parseResponseAnnotations(visibleUserText(item));
        return { text: parsed.text, attachments, annotations: parsed.annotations, skill: null, planMode: false };
      },
      // A user-message edit ends a queued-prompt edit.
      () => setEditingQueuedId(null),
      (failure) => {
        composer.current?.showError(errorText(failure));
        onEndUserEdit();
      },
    );
    // Loaded once per edit.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userEditKey]);

  const editQueued = (message: QueuedMessageRecord) => {
    if (editingQueuedId || userEdit || options.blocked) return;
    take(
      "queued",
      () => restoreQueuedAttachments(Array.isArray(message.attachments) ? message.attachments : []),
      (attachments) => {
        const parsed = parseResponseAnnotations(typeof message.text === "string" ? message.text : "");
        const skillRef = message.skill as { name?: string; path?: string } | undefined;
        const skill = skillRef?.name
          ? (skills.find((s) => s.name === skillRef.name && s.path === skillRef.path) ?? {
              name: skillRef.name,
              path: skillRef.path ?? "",
              description: "",
              scope: "user",
            })
          : null;
        const planMode = message.collaborationMode === "plan";
        return { text: parsed.text, attachments, annotations: parsed.annotations, skill, planMode };
      },
      () => setEditingQueuedId(message.id),
      (failure) => composer.current?.showError(errorText(failure)),
    );
  };

  // Cancelling either edit gives back what was typed before it.
  const cancel = (end: () => void) => {
    // An edit still reading its attachments back has not taken the form: what is typed there stays.
    if (loading.current) {
      loading.current = null;
      editLoads.current += 1;
    } else {
      restore();
    }
    composer.current?.showError("");
    end();
    composer.current?.focus();
  };

  const send = async ({ text, attachments, options, onNotStarted }: SendRequest): Promise<boolean> => {
    const userEditDropped = dropLoadingEdit();
    if (editingQueuedId) {
      const { delivery: _ignored, ...rest } = options;
      const accepted = await page.updateQueuedMessage(editingQueuedId, text, attachments, rest);
      if (accepted) {
        saved.current = null;
        setEditingQueuedId(null);
      }
      return accepted;
    }
    if (userEdit && !userEditDropped && thread && userEdit.edit.threadId === thread.id) {
      const index = thread.turns.findIndex((t) => t.id === userEdit.edit.turnId);
      if (index < 0) return false;
      if (running) await page.interrupt();
      const current = page.state.activeThread ?? thread;
      const from = current.turns.findIndex((t) => t.id === userEdit.edit.turnId);
      if (from < 0 || !(await page.rollbackThread(current.turns.length - from))) return false;
      const accepted = await page.sendMessage(text, attachments, { ...options, onNotStarted });
      if (accepted) {
        saved.current = null;
        onEndUserEdit();
      }
      return accepted;
    }
    const accepted = await page.sendMessage(text, attachments, { ...options, onNotStarted });
    if (accepted) saved.current = null;
    return accepted;
  };

  return {
    editingQueuedId,
    editQueued,
    cancelQueuedEdit: () => cancel(() => setEditingQueuedId(null)),
    cancelUserEdit: () => cancel(onEndUserEdit),
    send,
  };
}
