import { renderToStaticMarkup } from "react-dom/server";
import { beforeAll, describe, expect, it } from "vitest";

import { longConversationAnswer } from "../state/fixtures/long-conversation";
import { loadMarkdownReader, MarkdownRun } from "../views/conversation/Markdown";
import { readMarkdown } from "../views/conversation/markdown-reader";
import { markdownBlocks } from "./markdown-blocks";
import { plainMarkdownHtml } from "./plain-markdown";

beforeAll(loadMarkdownReader);

/** What the full reader draws of `text`. */
const fullMarkup = (text: string) => renderToStaticMarkup(readMarkdown(text));

/** The quick markup where it answers, else the full reader's. */
const sharedMarkup = (text: string) => plainMarkdownHtml(text) ?? fullMarkup(text);

// Texts of the forms read here, each of which must be read (not left to the
// full reader) and give the full reader's markup.
const READ = [
  "",
  "\n\n",
  "纯文本一行",
  "第一行\n第二行\n第三行\n\n第二段",
  "# 一\n## 二\n###### 六 *强调*\n\n正文",
  "## 第 1 轮：缓存失效\n\n",
  "问题出在 `src/store.ts`，**第 1 个用例**和相关的测试都通过了。",
  "**粗体**，*斜体*，***两者***，**a*b*c**，*a **b** c*",
  "a * b * c, 2*3*4, x**y**z, **，**, （*括号*）",
  "***a** b*, *a **b***, ****a****, **a*, *a**, ***a*",
  "*foo**bar**baz*, *foo**bar*, **foo*bar*baz**, foo***bar***baz",
  "*“引号”*，**「括号」**。*$*，**< x >**",
  "snake_case 和 _下划线强调_ 和 __粗__，_a*b*c_，*a_b_c*，__x_y__，foo_bar_",
  "a & b，a && b，a < b，a <= b，x<1，<> 和 & 结尾 &",
  "`a` `` b ` c `` ` d ` `  ` ```e```",
  "`未闭合的反引号 *和强调*",
  "`代码\n跨行` 和 `\n两端\n` 和 `a\n`",
  "- 一\n- 二 `代码`\n- **三**",
  "* 星号\n* 列表\n\n正文\n\n+ 加号",
  "1. 一\n2. 二\n3. 三",
  "3) 从三开始\n4) 四",
  "0. 零",
  "### 改了什么\n\n- 把 `handle0` 移到构造函数里\n- 失败时返回错误（见 `src/store.ts:40`）\n\n",
  "```ts\nconst x = a < b && c > d ? '引号' : \"双引号\";\n```",
  "```\n无语言\n\n空行之后\n```\n\n后面一段",
  "```\n```",
  "~~~python\nprint('x')\n~~~",
  "````md\n```\n里面的围栏\n```\n````",
  '```go\nfunc main() {\n\tfmt.Println("tab")\n}\n```',
  // Fences left open, as while an answer streams in.
  "说明\n\n```ts\nconst x = 1;\nconst y",
  "```py\nprint(1)\n",
  "```\na\n\n",
  "```",
  "> 注意：旧的调用方如果依赖 `undefined`，需要改为检查 `ok` 字段。",
  "> 第一段\n>\n> - 列表\n> - 列表\n>\n> ## 标题",
  "> ```js\n> 代码\n> ```",
  // Spaces at a text's end, as while an answer streams in word by word.
  "词 词 `code` 词 ",
  "第一行\n第二行  ",
  "段落\n\n- 一\n- 二  ",
  "## 标题 ",
  "末尾 \n  \n \n",
  "```\n代码里的空格 ",
  "```ts  ",
  "> 引用\n\n段落   ",
  // A list item's or a heading's marker before its text, as while an answer streams in.
  "- 一\n- 二\n-",
  "1. 一\n2.",
  "3) 三\n4) ",
  "###",
  "# ",
  "段落\n\n##\n\n后文",
  "段落\n\n-",
  "-",
  "段落\n\n1.",
  "# 标题\n3)",
  "段落\n\n0.",
  "```\ncode\n```\n*",
  longConversationAnswer(0),
  longConversationAnswer(417),
];

// Texts that hold forms the quick reader must not get wrong: whatever it
// answers for them has to be the full reader's markup.
const TRICKY = [
  "[链接](https://example.com) 和 https://example.com 和 www.example.com",
  "<script>alert(1)</script> 和 <b>粗</b>",
  "<div>\n\n块\n\n</div>",
  "a &amp; b &#60; c",
  "\\*不是强调\\*",
  "* 星号\n\n+ 加号",
  "R&D 和 &copy; 和 <br> 和 </b> 和 <!-- x --> 和 <?x?>",
  "> ```go\n> \tcode\n> ```",
  "~~删除~~ 和 ~单~",
  "| a | b |\n| - | - |\n| 1 | 2 |",
  "a | b\n--|--",
  "- [ ] 待办\n- [x] 已完成",
  "脚注[^1]\n\n[^1]: 说明",
  "[ref]\n\n[ref]: /url",
  "user@example.com",
  "行尾两个空格  \n下一行",
  "段落 \n\n- 一 \n- 二",
  "- 一\n-\n- 二",
  "* 一\n-",
  "- 一\n\n-",
  "段落\n-",
  "1. 一\n2)",
  "####### ",
  "行尾反斜杠\\\n下一行",
  "标题\n===",
  "标题\n---",
  "---\n\n***\n\n___",
  "    缩进代码",
  "段落\n    继续",
  "- 松散\n\n- 列表",
  "- 一\n懒惰续行",
  "- 一\n  二",
  "- 一\n# 标题",
  "1. 一\n- 二",
  "- \n-",
  "- # 标题",
  "- > 引用",
  "- ```",
  "> 引用\n懒惰续行",
  ">没有空格",
  "```ts\n未闭合",
  "```ts extra\n信息带空格\n```",
  "``` \n尾随空格\n```",
  "```\n  ```\n",
  "#不是标题",
  "####### 七级",
  "## 结尾 ##",
  "#\n",
  "段落\n# 标题",
  "段落\n1. 列表",
  "段落\n- 列表",
  "段落\n> 引用",
  "段落\n```\n代码\n```",
  "\tTab 开头",
  "a\r\nb",
  "\ufeff带 BOM",
  "空字符\u0000",
  "*😀*，😀**x**😀",
  "**\u00a0x**，*\u2028*",
];

describe("plainMarkdownHtml", () => {
  it.each(READ)("reads %j as the full reader draws it, in markup and drawn in the conversation", (text) => {
    expect(plainMarkdownHtml(text)).toBe(fullMarkup(text));
    expect(renderToStaticMarkup(<MarkdownRun text={text} />)).toBe(fullMarkup(text));
  });

  it.each(TRICKY)("gives %j the full reader's markup or leaves it to the full reader", (text) => {
    expect(sharedMarkup(text)).toBe(fullMarkup(text));
    expect(renderToStaticMarkup(<MarkdownRun text={text} />)).toBe(fullMarkup(text));
  });

  it("reads every run of a realistic answer without the full reader", () => {
    for (let t = 0; t < 50; t++) {
      for (const run of markdownBlocks(longConversationAnswer(t))) expect(plainMarkdownHtml(run)).not.toBeNull();
    }
  });

  it("never writes a tag out of the text", () => {
    const html = sharedMarkup("**\"<img src=x onerror=alert(1)>\"** `<script>` 'x'");
    expect(html).not.toMatch(/<(img|script)/);
  });

  it("agrees with the full reader on texts made of random pieces", () => {
    // A fixed seed, so that a failure reads the same each run.
    let seed = 34;
    const random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    const PIECES =
      "*|**|***|_|__|`|``| | |\t|\n|\n\n|a|字|，|。|（|）|!|?|'|\"|&|<|>|# |## |- |* |+ |1. |2) |```|~~~|x|b c|-|=|:|$|😀|\u00a0".split(
        "|",
      );
    let read = 0;
    for (let n = 0; n < 1500; n++) {
      let text = "";
      const length = 1 + Math.floor(random() * 14);
      for (let i = 0; i < length; i++) text += PIECES[Math.floor(random() * PIECES.length)];
      const quick = plainMarkdownHtml(text);
      if (quick === null) continue;
      read++;
      const full = fullMarkup(text);
      expect({ text, html: quick, drawn: renderToStaticMarkup(<MarkdownRun text={text} />) }).toEqual({
        text,
        html: full,
        drawn: full,
      });
    }
    // Enough of them read here for the comparison to mean something.
    expect(read).toBeGreaterThan(300);
  });
});
