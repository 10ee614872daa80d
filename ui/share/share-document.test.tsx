import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";

import { normaliseThread, type ThreadItem, type TurnState } from "../lib/thread-model";
import { withResponseAnnotations } from "../lib/user-message";
import { longConversation } from "../state/fixtures/long-conversation";
import { provideMarkdownReader } from "../views/conversation/Markdown";
import { readMarkdown } from "../views/conversation/markdown-reader";
import { ThreadItemView } from "../views/conversation/ThreadItemView";
import { drawn } from "./drawn-markup";
import { readShareAnswers, renderShareDocument, type ShareSnapshot } from "./share-document";

const user = (id: string, text: string, extra: Record<string, unknown>[] = []): ThreadItem => ({
  type: "userMessage",
  id,
  content: [{ type: "text", text }, ...extra],
});
const agent = (id: string, text: string): ThreadItem => ({ type: "agentMessage", id, text });
const turn = (id: string, items: ThreadItem[]): TurnState => ({ id, items, status: "completed", error: null });

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, "text/html");
}

const snapshot = (extra: Partial<ShareSnapshot> = {}): ShareSnapshot => ({
  name: "修复登录",
  preview: "修复登录",
  provider: "codex",
  turns: [
    turn("t1", [
      user("u1", "为什么登录失败？"),
      { type: "reasoning", id: "r1", summary: ["想一想"], content: [] },
      agent("a1", "因为 **令牌** 过期了。"),
    ]),
    turn("t2", [user("u/2", "再试一次"), agent("a2", "- [x] 已完成\n- [ ] 待办")]),
  ],
  ...extra,
});

afterEach(() => vi.useRealTimers());

describe("renderShareDocument", () => {
  it("writes a self-contained page: heading, facts, one row per message and the stylesheet inside", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 11, 14, 21, 5, 0));
    const html = renderShareDocument(snapshot());
    expect(html.startsWith("<!doctype html><html")).toBe(true);
    expect(html.toLowerCase()).not.toContain("<script");

    const doc = parse(html);
    expect(doc.documentElement.className).toBe("share-document");
    expect(doc.documentElement.lang).toBe("zh-CN");
    expect(doc.title).toBe("修复登录 · Quellmar");
    expect(doc.querySelectorAll("style")).toHaveLength(1);
    expect(doc.querySelector("style")!.textContent).toContain(".share-page-heading");
    expect(doc.querySelectorAll("link, script, iframe, object, base")).toHaveLength(0);

    const heading = doc.querySelector("header.share-page-heading")!;
    expect(heading.querySelector("p")!.textContent).toBe("QUELLMAR · READ ONLY");
    expect(heading.querySelector("h1")!.textContent).toBe("修复登录");
    expect([...heading.querySelectorAll("div > span")].map((s) => s.textContent)).toEqual([
      "4 条历史消息",
      "Provider：codex",
      "分享于 2026/12/14 21:05:00",
    ]);
    expect(doc.querySelector("section.share-conversation")!.getAttribute("aria-label")).toBe("会话正文");
    expect(doc.querySelector("footer.share-page-footer")!.textContent).toBe("由 Quellmar 在局域网内分享");

    const rows = [...doc.querySelectorAll(".message-list > .message-row")];
    expect(rows.map((r) => [r.id, r.getAttribute("data-thread-item-id"), r.className])).toEqual([
      ["thread-item-u1", "u1", "message-row message-row-user"],
      ["thread-item-a1", "a1", "message-row message-row-agent"],
      ["thread-item-u%2F2", "u/2", "message-row message-row-user"],
      ["thread-item-a2", "a2", "message-row message-row-agent"],
    ]);
    expect(rows[1].querySelector(".agent-message")!.getAttribute("data-turn-id")).toBe("t1");
    expect(rows[1].querySelector("strong")!.textContent).toBe("令牌");
    expect(rows[3].querySelectorAll(".task-list-item input[type=checkbox]")).toHaveLength(2);
    // Each answer has its avatar, drawn by the stylesheet; no edit button on
    // a read-only page.
    expect(rows.map((r) => r.querySelectorAll(".agent-avatar").length)).toEqual([0, 1, 0, 1]);
    expect(doc.querySelectorAll("img")).toHaveLength(0);
    expect(doc.querySelector(".user-message-edit")).toBeNull();
  });

  it("embeds the avatar picture once, however many answers show it", () => {
    const turns = Array.from({ length: 40 }, (_, i) => turn(`t${i}`, [user(`u${i}`, "问"), agent(`a${i}`, "答")]));
    const html = renderShareDocument({ name: "长对话", turns });
    expect(html.split("data:image/png;base64,")).toHaveLength(2);
    const doc = parse(html);
    expect(doc.querySelectorAll(".message-row-agent .agent-avatar")).toHaveLength(40);
    expect(doc.querySelector("style")!.textContent).toMatch(
      /\.share-document \.agent-avatar\{background:#ffffff url\("data:image\/png;base64,[A-Za-z0-9+/=]+"\)/,
    );
  });

  it.each([
    { case: "no provider", extra: { provider: undefined }, title: "修复登录", facts: 2 },
    { case: "empty name, preview as title", extra: { name: "", preview: "预览" }, title: "预览", facts: 3 },
    { case: "neither name nor preview", extra: { name: null, preview: "" }, title: "Quellmar 会话", facts: 3 },
  ])("heading with $case", ({ extra, title, facts }) => {
    const doc = parse(renderShareDocument(snapshot(extra as Partial<ShareSnapshot>)));
    expect(doc.querySelector("h1")!.textContent).toBe(title);
    expect(doc.title).toBe(`${title} · Quellmar`);
    expect(doc.querySelectorAll(".share-page-heading > div > span")).toHaveLength(facts);
    expect(doc.body.textContent).toContain("4 条历史消息");
  });

  it("draws quoted passages, plain text with its line breaks, and attachment chips without pictures", () => {
    const text = withResponseAnnotations("第一行\n第二行", [{ text: "旧答案", comment: "不对" }], "codex");
    const item = user("u1", text, [
      { type: "image", name: "截图.png" },
      { type: "localImage", name: "本地.png" },
      { type: "mention" },
    ]);
    const doc = parse(renderShareDocument({ name: "x", turns: [turn("t1", [item])] }));
    const bubble = doc.querySelector(".user-message")!;
    expect(bubble.querySelector(".response-annotation-label")!.textContent).toBe("引用 1");
    expect(bubble.querySelector("blockquote")!.textContent).toBe("旧答案");
    expect(bubble.querySelector(".response-annotation-comment")!.textContent).toBe("批注不对");
    expect(bubble.textContent).toContain("第一行\n第二行");
    expect([...bubble.querySelectorAll(".user-message-file")].map((c) => c.getAttribute("title"))).toEqual([
      "截图.png",
      "本地.png",
      "mention",
    ]);
    expect(doc.querySelectorAll("img")).toHaveLength(0);
  });
});

describe("answers drawn from their text", () => {
  // The view draws with its full reader at hand, as it does once loaded.
  provideMarkdownReader(readMarkdown);

  it("give the rows the conversation view draws, for every form of Markdown", () => {
    const mixed = [
      "## 标题\n\n带 [链接](https://example.com) 的段落，和 **粗体**。\n\n| a | b |\n| - | - |\n| 1 | 2 |",
      '<b>原样的 HTML</b> 后面是 `代码` 和 _强调_\n\n```go\nfunc main() {\n\tprintln("tab")\n}\n```',
      "- [ ] 待办\n- 普通\n\n> 引用 www.example.com\n\n1. 一\n2. 二",
      // Local files, by path with a line and as file: addresses; schemes the view empties.
      "[本地](/work/app/src/渲染.ts:12) [文件](file:///work/a.md) [坏](vbscript:x) ![图](javascript:x)",
      // Task lists nested, loose and ordered, beside lists without tasks.
      "- 外层\n  - [x] 里层\n  - 普通\n\n3. [ ] 第三\n\n   段落\n4. [x] 第四\n\n- 无任务",
      "说明 <https://example.com/a?b=1&c=2> 和 ~~删去~~",
      "quellmaranswerbody",
      "",
    ];
    const { turns } = normaliseThread(longConversation(12, { answers: "realistic" }));
    const snapshot: ShareSnapshot = {
      name: "长对话",
      turns: [
        ...turns,
        // Ids with every character the markup escapes or the element id encodes.
        turn(`t"'<&>/混`, [
          // A prompt that reads like the start of a row stays text.
          user("u-row", '<div class="message-row message-row-user">'),
          // A prompt with quoted passages and a picture is drawn by the renderer.
          user("u-quoted", withResponseAnnotations("第一行\n第二行", [{ text: "旧答案", comment: "不对" }], "codex"), [
            { type: "image", name: "截图.png" },
          ]),
          ...mixed.map((text, i) => agent(`a"'<&>/ é${i}`, text)),
        ]),
      ],
    };
    const rows = snapshot.turns.flatMap((t) =>
      t.items
        .filter((item) => item.type === "userMessage" || item.type === "agentMessage")
        .map((item) => (
          <ThreadItemView
            key={item.id}
            item={item}
            turnId={t.id}
            context={{ agentAvatar: "", cwd: "", sessionFilePaths: [], onPreviewImage: () => {} }}
          />
        )),
    );
    const view = parse(`<div class="message-list">${renderToStaticMarkup(<>{rows}</>)}</div>`);
    const page = parse(renderShareDocument(snapshot)).querySelector(".message-list")!;
    expect(page.querySelectorAll(".message-row")).toHaveLength(12 * 2 + 2 + mixed.length);
    const viewRows = [...view.querySelectorAll(".message-list > .message-row")];
    const pageRows = [...page.querySelectorAll(":scope > .message-row")];
    pageRows.forEach((row, i) => expect(drawn(row), row.id).toEqual(drawn(viewRows[i])));
    // The view's rules hold on the page: local targets kept, other schemes emptied.
    const links = [...pageRows[turns.length * 2 + 2 + 3].querySelectorAll("a")];
    expect(links.map((a) => decodeURI(a.getAttribute("data-link-target")!))).toEqual([
      "/work/app/src/渲染.ts:12",
      "file:///work/a.md",
      "",
    ]);
  });
});

describe("answers read ahead", () => {
  it("give the page a cold render gives, and are kept with their records only", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 11, 14, 21, 5, 0));
    // A title that reads like the place of the rows stays a title.
    const cold = renderShareDocument(snapshot({ name: '<div class="message-list">\u0000rows\u0000</div>' }));
    const ahead = snapshot({ name: '<div class="message-list">\u0000rows\u0000</div>' });
    await readShareAnswers(ahead);
    expect(renderShareDocument(ahead)).toBe(cold);
    expect(parse(cold).querySelectorAll(".message-list > .message-row")).toHaveLength(4);

    // The same answer record in another turn, or another record, is drawn afresh.
    const [first, second] = ahead.turns;
    const moved = renderShareDocument({ name: "x", turns: [{ ...second, id: "t9", items: first.items }] });
    expect(parse(moved).querySelector(".agent-message")!.getAttribute("data-turn-id")).toBe("t9");
    const edited = renderShareDocument({ name: "x", turns: [turn("t1", [agent("a1", "新的 *回答*")])] });
    expect(parse(edited).querySelector(".agent-message em")!.textContent).toBe("回答");
  });
});

describe("hostile text in a shared conversation", () => {
  const HOSTILE = [
    "</script><script>alert(1)</script>",
    '<img src=x onerror="alert(1)">',
    '[点我](javascript:alert(1)) 和 <a href="javascript:alert(2)">链接</a>',
    "行\u2028分隔\u2029段落",
    '</style><style>body{display:none}</style><link rel="stylesheet" href="http://127.0.0.2/x.css">',
  ];

  it.each(HOSTILE.map((text) => ({ text })))("stays text on both sides: $text", ({ text }) => {
    const html = renderShareDocument({ name: text, turns: [turn("t1", [user("u1", text), agent("a1", text)])] });
    expect(html.startsWith("<!doctype html><html")).toBe(true);
    expect(html.toLowerCase()).not.toContain("<script");

    const doc = parse(html);
    expect(doc.querySelectorAll("script, link, iframe")).toHaveLength(0);
    expect(doc.querySelectorAll("style")).toHaveLength(1);
    expect(doc.querySelectorAll("[onerror], [onclick], [onload]")).toHaveLength(0);
    // No picture: the agent's avatar is drawn by the stylesheet.
    expect(doc.querySelectorAll("img")).toHaveLength(0);
    for (const link of doc.querySelectorAll("a")) {
      expect(link.getAttribute("href")).toBe("");
      expect(link.getAttribute("data-link-target")).toBe("");
    }
    expect(doc.querySelector("h1")!.textContent).toBe(text);
    expect(doc.querySelector(".user-message")!.textContent).toBe(text);
    // Markdown may reshape the agent's text, but every character of it stays.
    const agentText = doc.querySelector(".agent-message")!.textContent!;
    for (const fragment of ["alert(", "onerror", "\u2028"].filter((f) => text.includes(f))) {
      expect(agentText).toContain(fragment);
    }
  });
});
