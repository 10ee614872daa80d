import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";

import { realisticAnswer } from "../state/fixtures/long-conversation";
import { readMarkdown } from "../views/conversation/markdown-reader";
import { markdownHtml, markdownItMarkup } from "./answer-markup";
import { drawnMarkup } from "./drawn-markup";

/** What the conversation view draws of `text`, as a reader sees it. */
const viewDrawn = (text: string) => drawnMarkup(renderToStaticMarkup(readMarkdown(text)));

// What agents write beyond the everyday forms: markdown-it writes each of
// these, and the view draws each as written here.
const TAKEN = [
  realisticAnswer(0),
  realisticAnswer(7, "/Users/me/项目"),
  '见 [`store.ts`](/work/app/src/store.ts:12 "标题不画") 和 [文档](https://example.com/a_b?x=1&y=2#c)。',
  "| 文件 | 改动 | 行数 |\n| :--- | :---: | ---: |\n| `a.ts` | 改 **名** | 3 |\n| b | | |\n| 多 | 出 | 的 | 格 |",
  "a | b\n--- | ---\n1 | 2",
  "- 外层\n  - 里层 [链接](u)\n    - 更深\n- 第二\n\n  第二段\n- 第三",
  "1. 一\n\n2. 二\n\n   ```ts\n   const x = 1;\n   ```\n3. 三",
  // Task items: tight, loose, nested, ordered, the marker alone on its line.
  "- [x] 完成\n- [ ] 待办 **粗**\n- [X] 大写\n- 普通",
  "- [ ] 第一\n\n  段落\n- [x] 第二\n\n1. [ ] 有序\n   - [x] 嵌套",
  "- [ ]\n  下一行\n- [x] [链接](u)",
  "- [x]a 不是任务\n- [ ] ",
  // URLs written out, with what ends them.
  "上游：https://github.com/example/app/issues/1001。然后 www.example.com/a. 和 (https://x.y/(a)b) 看",
  "**https://a.example/b** 和 _www.example.com_ 和 ~~https://c.example~~ 和 https://d.example/e?f=1&g=2!",
  "https://a.example/x_y_z 与 http://a.example/a_b_c_ d 与 https://a.example/p)",
  "一行 https://a.example\n下一行 www.b.example  \n硬换行之后",
  "[https://in.label](https://to.example) <https://auto.example/a?b=1&c=2> HTTPS://UPPER.example",
  "中https://cjk.example xhttps://not.example 1https://digit.example",
  // Strikethrough, code, an unclosed fence.
  "~~删去~~ 和 ~~`代码`~~，路径 `~/.config` 和 ~/bin",
  // Angle brackets and @ in code are not raw HTML or addresses.
  "```ts\nconst m: Map<string, Array<number>> = new Map();\n```\n\n用 `<Composer>` 和 `git@host:repo` 与 a < b > c",
  "- 项\n  ```js\n  x\n  ```\n- 项",
  "```py\nprint(1)",
  "> 引用里的 [链接](u) 和 https://q.example\n> - 列表",
];

// Texts whose forms the two readers could read apart: micromark writes them.
const LEFT = [
  '<b>原样</b> 和 <div class="x">块</div>',
  "<!-- 注释 -->\n\n段落",
  "[引用式][r]\n\n[r]: https://r.example",
  "~单波浪~ 和 ~~~三个~~~ 和 \\~~转义~~",
  "写信给 a@b.example",
  "3. 从三开始\n4. 四",
  "- 2) 里面从二开始",
  "https://a.example/&amp;b",
  "**https://a.example**b",
  "https://a.example/*x*",
  "- [ ]  \n  硬换行",
  "代码\t\n下一行",
  "*a***b*",
];
// Left to micromark too; it draws these apart from the view, as it did
// before markdown-it wrote any answer.
const LEFT_DRAWN_APART = [
  "![图](p.png) 和 [^1]\n\n[^1]: 脚注",
  "[没闭合 https://a.example 的方括号",
  "，www.a.example",
];

describe("answers beyond the everyday forms", () => {
  it.each(TAKEN)("are written by markdown-it as the view draws %j", (text) => {
    const html = markdownItMarkup(text);
    expect(html).not.toBeNull();
    expect(drawnMarkup(html!)).toEqual(viewDrawn(text));
    expect(drawnMarkup(markdownHtml(text))).toEqual(viewDrawn(text));
  });

  it.each(LEFT)("are left to micromark where the readers could differ: %j", (text) => {
    expect(markdownItMarkup(text)).toBeNull();
    expect(drawnMarkup(markdownHtml(text))).toEqual(viewDrawn(text));
  });

  it.each(LEFT_DRAWN_APART)("are left to micromark where the readers could differ: %j", (text) => {
    expect(markdownItMarkup(text)).toBeNull();
  });

  it("agree with the view on texts made of random pieces", () => {
    // A fixed seed, so that a failure reads the same each run.
    let seed = 53;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const PIECES = [
      ..."*|**|_|__|`| |   |    |\t|\n|\n\n|a|字|。|，|（|)|(|.|,|!|?|:|;|\"|'|&|&amp;|&#42;|\\*|]|[|x|-|=|+ |H|%20|~~".split(
        "|",
      ),
      ...["https://", "http://x.y", "www.", "https://a.b/c", "www.a.b", "a_b", "example.com", "/p", "?q=1", "#h"],
      ...["[a](http://b.c)", '[l](u "t")', "[`c`](/x/y.ts:3)", "<https://q.r>", "*a*", "**b**", "~~a~~", "字 b"],
      ...["- ", "  - ", "    - ", "1. ", "2) ", "- [ ] ", "- [x] ", "> ", "## ", "# h\n", "---\n", "===\n"],
      ...["| a | b |\n| - | :-: |\n", "| 1 | 2 |\n", "| 1 |", ":-- | --\n", "```ts\n", "```\n", "```js\nx\n```\n"],
      ...["\n  ", "\n   ", "<b>", "`<div>`", "~", "a@b.co", "![i](p.png)", "***a***"],
    ];
    let taken = 0;
    for (let n = 0; n < 4000; n++) {
      let text = "";
      const length = 1 + Math.floor(random() * 16);
      for (let i = 0; i < length; i++) text += PIECES[Math.floor(random() * PIECES.length)];
      const html = markdownItMarkup(text);
      if (html === null) continue;
      taken++;
      expect({ text, drawn: drawnMarkup(html) }).toEqual({ text, drawn: viewDrawn(text) });
    }
    // Most of them written by markdown-it, for the comparison to mean something.
    expect(taken).toBeGreaterThan(1200);
  });

  it("never write a tag or an address out of the text", () => {
    const html = markdownHtml(
      '[x](javascript:alert(1)) [y](" onmouseover="alert(1)) https://a.example/"><img> `<script>` **"<i>"**',
    );
    expect(html).not.toMatch(/<(img|script|i)\b|javascript:|" onmouseover/);
  });
});
