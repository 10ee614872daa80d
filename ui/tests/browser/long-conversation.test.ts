// A long conversation in Chromium: only the rows near the viewport are in the
// document, yet the reader's place is kept when rows above change height, the
// list follows a streaming answer until the reader scrolls up, the activity
// pane jumps to a far prompt, and a selection across rows survives scrolling.

import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";

import { longConversation, longConversationPrompt } from "../../state/fixtures/long-conversation";
import { builtPageBrowser, connectedDesktopShell, PageShell } from "./harness";

const openPage = builtPageBrowser();

const TURNS = 300;
const THREAD = "long";
const conversation = longConversation(TURNS, { id: THREAD });

function shellWithConversation(): PageShell {
  const shell = connectedDesktopShell();
  shell.commands
    .handle("git_list_branches", () => [{ name: "main", current: true }])
    .handle("provider_request", (args) => {
      const { method, params } = args as { method: string; params: { sortDirection?: string } };
      if (method === "thread/list") return { data: [{ ...conversation, turns: [] }], nextCursor: null };
      if (method === "thread/resume" || method === "thread/read") return { thread: conversation };
      if (method === "thread/turns/list") {
        // Agents list newest first when asked to.
        const data =
          params.sortDirection === "desc" ? [...(conversation.turns as unknown[])].reverse() : conversation.turns;
        return { data, nextCursor: null };
      }
      return { data: [] };
    });
  return shell;
}

async function open(): Promise<{ page: Page; shell: PageShell }> {
  const shell = shellWithConversation();
  const page = await openPage({ width: 1360, height: 900, shell });
  await page.waitForSelector(`#thread-item-a-${TURNS - 1}`);
  await settle(page);
  return { page, shell };
}

/** Two animation frames: whatever a scroll or a new height set off is drawn. */
const settle = (page: Page) =>
  page.evaluate(
    () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 30)))),
  );

const scrollState = (page: Page) =>
  page.evaluate(() => {
    const area = document.getElementById("conversation-scroll")!;
    return {
      top: area.scrollTop,
      fromBottom: area.scrollHeight - area.scrollTop - area.clientHeight,
      rows: document.querySelectorAll(".message-list-row").length,
    };
  });

/** The row at the viewport's top: its key and its top relative to the viewport. */
const topRow = (page: Page) =>
  page.evaluate(() => {
    const area = document.getElementById("conversation-scroll")!.getBoundingClientRect();
    const rows = [...document.querySelectorAll<HTMLElement>(".message-list-row")];
    const row = rows.find((r) => r.getBoundingClientRect().bottom > area.top + 1)!;
    return { key: row.dataset.rowKey!, top: row.getBoundingClientRect().top - area.top };
  });

const rowTop = (page: Page, key: string) =>
  page.evaluate((key) => {
    const area = document.getElementById("conversation-scroll")!.getBoundingClientRect();
    const row = document.querySelector(`.message-list-row[data-row-key="${key}"]`);
    return row ? row.getBoundingClientRect().top - area.top : null;
  }, key);

/** Where the outline's group of `prompt` stands inside the outline's viewport (null when it has none). */
function outlinePlace(page: Page, prompt: string): Promise<{ top: number; bottom: number } | null> {
  return page.evaluate((prompt) => {
    const area = document.getElementById("activity-question-details")!.getBoundingClientRect();
    const groups = [...document.querySelectorAll<HTMLElement>(".question-outline-group")];
    const box = groups.find((g) => g.innerText.includes(prompt))?.getBoundingClientRect();
    return box ? { top: box.top - area.top, bottom: area.bottom - box.bottom } : null;
  }, prompt);
}

async function wheel(page: Page, dy: number) {
  await page.mouse.move(600, 450);
  await page.mouse.wheel(0, dy);
  await settle(page);
}

/** A turn of the long conversation starts, with an answer that streams in as `delta`s. */
async function startAnswer(shell: PageShell, event: string) {
  await shell.emit(event, {
    method: "turn/started",
    params: { threadId: THREAD, turn: { id: "live", status: "inProgress", items: [], error: null } },
  });
  await shell.emit(event, {
    method: "item/started",
    params: { threadId: THREAD, turnId: "live", item: { type: "agentMessage", id: "live-answer", text: "" } },
  });
}

const delta = (threadId: string, delta: string) => ({
  method: "item/agentMessage/delta",
  params: { threadId, turnId: "live", itemId: "live-answer", delta },
});

/**
 * A connected shell listing the long conversation and `other`, whose agent
 * answers the long one's turns a page at a time, newest first; `onPage` runs
 * before each page of older turns is answered, with how far back it reaches.
 */
function shellPagingOlderTurns(
  other: ReturnType<typeof longConversation>,
  onPage?: (end: number) => Promise<void>,
  long: ReturnType<typeof longConversation> = conversation,
): PageShell {
  const shell = connectedDesktopShell();
  shell.commands
    .handle("git_list_branches", () => [{ name: "main", current: true }])
    .handle("provider_request", async (args) => {
      const { method, params } = args as {
        method: string;
        params: { threadId?: string; cursor?: string; limit: number; excludeTurns?: boolean };
      };
      const listed = [
        { ...other, turns: [], updatedAt: 2_000_000_000 },
        { ...long, turns: [] },
      ];
      if (method === "thread/list") return { data: listed, nextCursor: null };
      const thread = params.threadId === THREAD ? long : other;
      if (method === "thread/resume" || method === "thread/read")
        return { thread: params.excludeTurns ? { ...thread, turns: [] } : thread };
      if (method !== "thread/turns/list") return { data: [] };
      const turns = thread.turns as unknown[];
      const from = Number(params.cursor ?? 0);
      if (from > 0) await onPage?.(Math.min(turns.length, from + params.limit));
      const data = [...turns].reverse().slice(from, from + params.limit);
      return { data, nextCursor: from + data.length < turns.length ? String(from + data.length) : null };
    });
  return shell;
}

/**
 * The long conversation opened from the task list (the page opens the newest
 * conversation at start): its newest turns at once, each page of older turns
 * once `release` is called (`onPage` runs then).
 */
async function openWithOlderTurnsHeld(onPage?: (end: number) => void) {
  let release!: () => void;
  const held = new Promise<void>((done) => (release = done));
  const shell = shellPagingOlderTurns(longConversation(1, { id: "other" }), async (end) => {
    await held;
    onPage?.(end);
  });
  const page = await openPage({ width: 1360, height: 900, shell });
  await page.locator(`.task-item[data-thread-id="${THREAD}"] .task-item-main`).click();
  await page.waitForSelector(`#thread-item-a-${TURNS - 1}`);
  return { page, shell, release };
}

/** How many turns the open conversation holds. */
const turnsHeld = (page: Page) =>
  page.evaluate(
    () =>
      (window as unknown as { __quellmarPage: { state: { activeThread?: { turns: unknown[] } } } }).__quellmarPage.state
        .activeThread?.turns.length,
  );

describe("a long conversation", () => {
  it("opens at its end with only the rows near the viewport, and keeps the reader's place as rows above change", async () => {
    const { page } = await open();
    const opened = await scrollState(page);
    expect(opened.fromBottom).toBeLessThanOrEqual(2);
    // About three entries a turn; only a few screens of them are drawn.
    expect(opened.rows).toBeGreaterThan(3);
    expect(opened.rows).toBeLessThan(60);

    // Jump into the middle and scroll up, or to the top and scroll down: rows
    // drawn for the first time, above the reader or below, are measured, yet
    // the content moves by the scrolled distance only.
    for (const [start, dy] of [
      [0.5, -400],
      [0, 400],
    ]) {
      await page.evaluate((start) => {
        const area = document.getElementById("conversation-scroll")!;
        area.scrollTop = area.scrollHeight * start;
      }, start);
      await settle(page);
      await settle(page);
      if (start === 0.5) {
        // The rows beyond the view come a few a frame: soon a screen of them above and below.
        const beyond = () =>
          page.evaluate(() => {
            const box = document.getElementById("conversation-scroll")!.getBoundingClientRect();
            const rows = [...document.querySelectorAll(".message-list-row")].map((r) => r.getBoundingClientRect());
            return Math.min(
              box.top - Math.min(...rows.map((r) => r.top)),
              Math.max(...rows.map((r) => r.bottom)) - box.bottom,
            );
          });
        await expect.poll(beyond, { timeout: 10_000 }).toBeGreaterThan(700);
      }
      for (let step = 0; step < 4; step++) {
        const before = await topRow(page);
        await wheel(page, dy);
        const after = await rowTop(page, before.key);
        expect(after, `${start} ${step}`).not.toBeNull();
        expect(Math.abs(after! - (before.top - dy)), `${start} ${step}`).toBeLessThanOrEqual(2);
      }
    }

    // A row above the viewport opens its action card: what is in view stays put.
    const anchor = await topRow(page);
    const grew = await page.evaluate((key) => {
      const rows = [...document.querySelectorAll<HTMLElement>(".message-list-row")];
      const above = rows
        .slice(
          0,
          rows.findIndex((r) => r.dataset.rowKey === key),
        )
        .reverse();
      const card = above.flatMap((r) => [
        ...r.querySelectorAll<HTMLDetailsElement>("details.conversation-action:not([open])"),
      ])[0];
      if (!card) return false;
      card.open = true;
      return true;
    }, anchor.key);
    if (!grew) {
      // No closed card drawn above: open the process block above instead.
      await page.evaluate(() => {
        const block = [
          ...document.querySelectorAll<HTMLElement>(".process-block.is-collapsed .process-block-header"),
        ][0];
        block.click();
      });
    }
    await settle(page);
    expect(Math.abs((await rowTop(page, anchor.key))! - anchor.top)).toBeLessThanOrEqual(2);
    await page.context().close();
  });

  it("keeps the reader's place in the conversation and in the outline while older turns come in above", async () => {
    // How far back the pages answered reach, newest first.
    let answeredTo = 0;
    const { page, release } = await openWithOlderTurnsHeld((end) => (answeredTo = Math.max(answeredTo, end)));
    await settle(page);
    await wheel(page, -700);
    const reading = await topRow(page);
    // The outline's prompt at its top, or where prompt `key` now is.
    const outlineAt = (key?: string) =>
      page.evaluate((key) => {
        const area = document.getElementById("activity-question-details")!;
        const box = area.getBoundingClientRect();
        const groups = [...area.querySelectorAll<HTMLElement>(".question-outline-group")];
        const group = key
          ? groups.find((g) => g.dataset.rowKey === key)!
          : groups.find((g) => g.getBoundingClientRect().top >= box.top)!;
        return {
          key: group.dataset.rowKey!,
          top: group.getBoundingClientRect().top - box.top,
          height: area.scrollHeight,
        };
      }, key);
    const outlined = await outlineAt();
    const { height } = await page.evaluate(() => ({
      height: document.getElementById("conversation-scroll")!.scrollHeight,
    }));

    release();
    await expect.poll(() => answeredTo).toBe(TURNS);
    await settle(page);
    await settle(page);
    // Both grew above the reader, who still sees what they saw.
    expect(await page.evaluate(() => document.getElementById("conversation-scroll")!.scrollHeight)).toBeGreaterThan(
      height * 5,
    );
    // Within a pixel: the scroll position is whole pixels, the rows' heights
    // are not, but what that leaves over must not add up page after page.
    expect(Math.abs((await rowTop(page, reading.key))! - reading.top)).toBeLessThan(1);
    const outlinedNow = await outlineAt(outlined.key);
    expect(outlinedNow.height).toBeGreaterThan(outlined.height * 5);
    expect(Math.abs(outlinedNow.top - outlined.top)).toBeLessThanOrEqual(2);
    const state = await scrollState(page);
    expect(state.fromBottom).toBeGreaterThan(500);
    expect(state.rows).toBeLessThan(60);
    await page.context().close();
  });

  it("counts a scroll the reader makes while rows just came in above from where the list was, not from the rows that came in", async () => {
    // The reader scrolls both lists up after a page of older turns is in the
    // document and before the lists have laid it out and put themselves back:
    // as a wheel or a key does when its scroll is handled first. Each list
    // ends up the scrolled distance above its bottom, not a page further up.
    const { page, release } = await openWithOlderTurnsHeld();
    await settle(page);
    await settle(page);
    const fromBottom = () =>
      page.evaluate(() =>
        ["conversation-scroll", "activity-question-details"].map((id) => {
          const area = document.getElementById(id)!;
          return area.scrollHeight - area.scrollTop - area.clientHeight;
        }),
      );
    expect((await fromBottom()).every((d) => d <= 2)).toBe(true);
    await page.evaluate((up) => {
      const lists = [".message-list", ".question-outline"].map((s) => document.querySelector(s)!);
      const open = () =>
        (window as unknown as { __quellmarPage: { state: { activeThread?: { turns: unknown[] } } } }).__quellmarPage
          .state.activeThread;
      const shown = open()!.turns.length;
      const observer = new MutationObserver(() => {
        // Once the page of older turns is drawn.
        if (open()!.turns.length === shown) return;
        observer.disconnect();
        for (const id of ["conversation-scroll", "activity-question-details"])
          document.getElementById(id)!.scrollTop -= up;
      });
      for (const list of lists) observer.observe(list, { childList: true, subtree: true, attributes: true });
    }, 150);
    release();
    await expect
      .poll(() => page.evaluate(() => document.querySelectorAll(`[id^="thread-item-u-"]`).length))
      .toBeGreaterThan(0);
    await settle(page);
    await settle(page);
    const [conversation, outline] = await fromBottom();
    expect(Math.abs(conversation - 150), `conversation ${conversation}`).toBeLessThanOrEqual(2);
    expect(Math.abs(outline - 150), `outline ${outline}`).toBeLessThanOrEqual(2);
    await page.context().close();
  });

  it("stays at its newest turn, and the outline at its last prompt, while older turns come in as fast as they are answered", async () => {
    // Each page of older turns is answered in a task of its own, as the
    // shell's answers come: it is drawn between the frame that put the list
    // back after the page before and the scroll event that move makes.
    const other = longConversation(1, { id: "other" });
    const shell = shellPagingOlderTurns(other);
    const page = await openPage({ width: 1360, height: 900, shell });
    const task = page.locator(`.task-item[data-thread-id="${THREAD}"] .task-item-main`);
    await task.waitFor();
    await page.evaluate(
      ({ id, turns }) => {
        type Request = (method: string, params?: Record<string, unknown>, kind?: unknown) => Promise<unknown>;
        const { client } = (window as unknown as { __quellmarPage: { connection: { client: { request: Request } } } })
          .__quellmarPage.connection;
        const request = client.request.bind(client);
        const newestFirst = [...turns].reverse();
        client.request = async (method, params, kind) => {
          if (method !== "thread/turns/list" || params?.threadId !== id || params.cursor === undefined)
            return request(method, params, kind);
          await new Promise((answered) => setTimeout(answered, 0));
          const from = Number(params.cursor);
          const data = newestFirst.slice(from, from + Number(params.limit));
          return { data, nextCursor: from + data.length < turns.length ? String(from + data.length) : null };
        };
      },
      { id: THREAD, turns: conversation.turns as unknown[] },
    );
    await task.click();
    await expect
      .poll(() =>
        page.evaluate(
          () =>
            (window as unknown as { __quellmarPage: { state: { activeThread?: { turns: unknown[] } } } }).__quellmarPage
              .state.activeThread?.turns.length,
        ),
      )
      .toBe(TURNS);
    await settle(page);
    await settle(page);

    const state = await scrollState(page);
    expect(state.fromBottom).toBeLessThanOrEqual(2);
    expect(await page.locator(`#thread-item-a-${TURNS - 1}`).count()).toBe(1);
    expect(await page.getByRole("button", { name: "滚动到最新消息" }).count()).toBe(0);
    // The outline opened at its last prompts, beside the newest turn, and is still there.
    const outlined = await outlinePlace(page, longConversationPrompt(TURNS - 1));
    expect(outlined).not.toBeNull();
    expect(outlined!.top).toBeGreaterThanOrEqual(0);
    expect(outlined!.bottom).toBeGreaterThanOrEqual(0);
    await page.context().close();
  });

  it("stays at its newest turn, and the outline at its last prompt, when the reader types while 5,000 turns come in", async () => {
    const turns = 5_000;
    const long = longConversation(turns, { id: THREAD });
    const shell = shellPagingOlderTurns(longConversation(1, { id: "other" }), undefined, long);
    const page = await openPage({ width: 1360, height: 900, shell });
    const task = page.locator(`.task-item[data-thread-id="${THREAD}"] .task-item-main`);
    await task.waitFor();
    await task.click();
    await page.waitForSelector(`#thread-item-a-${turns - 1}`);
    // Typing at once, while the older turns are read and folded in above.
    const composer = page.locator(".composer textarea");
    await composer.click();
    for (let i = 0; i < 12; i++) await composer.pressSequentially("继续改 ", { delay: 5 });
    await expect.poll(() => turnsHeld(page), { timeout: 60_000 }).toBe(turns);
    await settle(page);
    await settle(page);

    const state = await scrollState(page);
    expect(state.fromBottom).toBeLessThanOrEqual(2);
    expect(await page.locator(`#thread-item-a-${turns - 1}`).count()).toBe(1);
    const outlined = await outlinePlace(page, longConversationPrompt(turns - 1));
    // The outline's own bottom too, not only its last prompt somewhere in view.
    expect(
      await page.evaluate(() => {
        const outline = document.getElementById("activity-question-details")!;
        return outline.scrollHeight - outline.scrollTop - outline.clientHeight;
      }),
    ).toBeLessThanOrEqual(2);
    expect(outlined).not.toBeNull();
    expect(outlined!.top).toBeGreaterThanOrEqual(0);
    expect(outlined!.bottom).toBeGreaterThanOrEqual(0);
    await page.context().close();
  }, 150_000);

  it("follows a streaming answer at the bottom, and stops following once the reader scrolls up", async () => {
    const { page, shell } = await open();
    const event = "provider-message-codex";
    await startAnswer(shell, event);
    for (let i = 0; i < 6; i++) {
      await shell.emit(event, delta(THREAD, `第 ${i} 段：正在写的回答，足够长以便换行。`.repeat(4) + "\n\n"));
      await settle(page);
      expect((await scrollState(page)).fromBottom).toBeLessThanOrEqual(2);
    }
    expect(await page.locator("#thread-item-live-answer").innerText()).toContain("第 5 段");

    await wheel(page, -600);
    const reading = await topRow(page);
    for (let i = 6; i < 10; i++) {
      await shell.emit(event, delta(THREAD, `第 ${i} 段：读者在上面时写下的内容。`.repeat(4) + "\n\n"));
      await settle(page);
    }
    expect(Math.abs((await rowTop(page, reading.key))! - reading.top)).toBeLessThanOrEqual(2);
    expect((await scrollState(page)).fromBottom).toBeGreaterThan(100);

    await page.getByRole("button", { name: "滚动到最新消息" }).click();
    await expect.poll(async () => (await scrollState(page)).fromBottom, { timeout: 10_000 }).toBeLessThanOrEqual(2);
    await page.context().close();
  }, 150_000);

  it("holds the older turns back while an answer streams to a reader at its newest turn, and brings them in once the reader scrolls up", async () => {
    const { page, shell, release } = await openWithOlderTurnsHeld();
    const shown = () => turnsHeld(page);
    const opened = (await shown())!;
    expect(opened).toBeLessThan(TURNS);
    const event = "provider-message-codex";
    await startAnswer(shell, event);
    const write = async (pieces: number) => {
      for (let i = 0; i < pieces; i++) {
        await shell.emit(event, delta(THREAD, `第 ${i} 句，接着写。`));
        await page.waitForTimeout(100);
      }
    };
    // The page the agent was asked for comes while the answer streams: it
    // waits, for longer than a reader who has scrolled up would wait.
    release();
    await write(30);
    expect(await shown()).toBe(opened + 1);
    expect((await scrollState(page)).fromBottom).toBeLessThanOrEqual(2);

    await wheel(page, -600);
    await write(10);
    expect(await shown()).toBeGreaterThan(opened + 1);
    await page.context().close();
  }, 150_000);

  it("jumps to a far prompt from the activity pane", async () => {
    const { page } = await open();
    const target = 2;
    // The outline opens at its last prompts: the first ones are at its top.
    await page.evaluate(() => {
      document.getElementById("activity-question-details")!.scrollTop = 0;
    });
    await settle(page);
    await page
      .locator(".question-outline-button")
      .filter({ hasText: longConversationPrompt(target) })
      .click();
    await expect
      .poll(() =>
        page.evaluate((id) => {
          const element = document.getElementById(id);
          const area = document.getElementById("conversation-scroll")!.getBoundingClientRect();
          return element ? Math.round(element.getBoundingClientRect().top - area.top) : null;
        }, `thread-item-u-${target}`),
      )
      .toBe(18);
    // It stays there while the rows around it are measured.
    await settle(page);
    const top = await page.evaluate(() => {
      const area = document.getElementById("conversation-scroll")!.getBoundingClientRect();
      return Math.round(document.getElementById("thread-item-u-2")!.getBoundingClientRect().top - area.top);
    });
    expect(top).toBe(18);
    await page.context().close();
  });

  it("draws only the outline's prompts near its viewport, keeps its place as one above opens, and jumps from its far end", async () => {
    const { page } = await open();
    const outline = () =>
      page.evaluate(() => {
        const area = document.getElementById("activity-question-details")!;
        const box = area.getBoundingClientRect();
        const groups = [...area.querySelectorAll<HTMLElement>(".question-outline-group")];
        const first = groups.find((g) => g.getBoundingClientRect().bottom > box.top + 1);
        return {
          drawn: groups.length,
          scrollHeight: area.scrollHeight,
          firstKey: first?.dataset.rowKey ?? null,
          firstTop: first ? first.getBoundingClientRect().top - box.top : null,
        };
      });
    const start = await outline();
    expect(start.drawn).toBeLessThan(60);
    // The space of the undrawn prompts is there: the outline scrolls to its last prompt.
    expect(start.scrollHeight).toBeGreaterThan(TURNS * 40);
    await page.evaluate(() => {
      const area = document.getElementById("activity-question-details")!;
      area.scrollTop = area.scrollHeight;
    });
    await settle(page);
    await page.evaluate(() => {
      const area = document.getElementById("activity-question-details")!;
      area.scrollTop = area.scrollHeight;
    });
    await settle(page);
    const last = page.locator(".question-outline-button").filter({ hasText: longConversationPrompt(TURNS - 5) });
    await expect.poll(() => last.count()).toBe(1);

    // Opening a prompt above the one at the top leaves the top one where it was.
    await page.evaluate(() => {
      const area = document.getElementById("activity-question-details")!;
      area.scrollTop = area.scrollHeight / 2;
    });
    await settle(page);
    const before = await outline();
    const above = page.locator(".question-outline-group", { has: page.locator(".question-outline-toggle") }).first();
    await above.evaluate((group) => {
      // The first drawn prompt sits above the viewport, in the overscan.
      const area = document.getElementById("activity-question-details")!;
      if (group.getBoundingClientRect().bottom > area.getBoundingClientRect().top)
        throw new Error("the first drawn prompt is in view");
      group.querySelector<HTMLButtonElement>(".question-outline-toggle")!.click();
    });
    await settle(page);
    const after = await page.evaluate((key) => {
      const area = document.getElementById("activity-question-details")!;
      const group = area.querySelector(`.question-outline-group[data-row-key="${key}"]`);
      return group ? group.getBoundingClientRect().top - area.getBoundingClientRect().top : null;
    }, before.firstKey);
    expect(after).not.toBeNull();
    expect(Math.abs(after! - before.firstTop!)).toBeLessThanOrEqual(2);

    await page.evaluate(() => {
      const area = document.getElementById("activity-question-details")!;
      area.scrollTop = area.scrollHeight;
    });
    await settle(page);
    await last.click();
    await expect
      .poll(() =>
        page.evaluate(
          (id) => {
            const element = document.getElementById(id);
            const area = document.getElementById("conversation-scroll")!.getBoundingClientRect();
            return element ? Math.round(element.getBoundingClientRect().top - area.top) : null;
          },
          `thread-item-u-${TURNS - 5}`,
        ),
      )
      .toBe(18);
    await page.context().close();
  });

  it("keeps a selection across rows, with the rows between its ends, while the reader scrolls far away", async () => {
    const { page } = await open();
    const last = TURNS - 1;
    const selected = await page.evaluate((last) => {
      const from = document.querySelector(`#thread-item-u-${last} .message-selectable-content`)!;
      const to = document.querySelector(`#thread-item-a-${last} .message-selectable-content`)!;
      const range = document.createRange();
      range.setStart(from.firstChild ?? from, 0);
      range.setEndAfter(to.lastChild ?? to);
      const selection = document.getSelection()!;
      selection.removeAllRanges();
      selection.addRange(range);
      return selection.toString();
    }, last);
    expect(selected).toContain(longConversationPrompt(last));
    expect(selected).toContain("如果还有别的地方需要同样的处理");

    await page.evaluate(() => {
      document.getElementById("conversation-scroll")!.scrollTop = 0;
    });
    await settle(page);
    await settle(page);
    expect(await page.locator("#thread-item-u-0").count()).toBe(1);
    // The selected rows are still in the document, and so is the selection.
    expect(await page.evaluate(() => document.getSelection()!.toString())).toBe(selected);
    await page.context().close();
  });
});
