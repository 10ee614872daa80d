/*
 * Tests web-page sharing from the bottom up: first the checks on documents, ids, titles and links,
 * then the store that applies them, then the page route, the nullable-store commands and the
 * device methods built on top. StoreFixture feeds the store predictable ids, times and an
 * announcement counter through hooks, so order, eviction and change counts can be asserted
 * exactly. The gateway address is not part of the stored state here. It is handed in on every
 * create and list, which is why changing it between calls changes the outcome. Error texts are
 * compared verbatim, so rewording one in the implementation means editing these tables too.
 */
#include "gateway/shares/shares.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace quellmar::gateway {
namespace {

const std::string kPage = "<!doctype html><html><body>你好</body></html>";

std::string id_of(int n) {
  // Pads on the left to 64 characters, and since both 'a' and decimal digits are hex digits the
  // result passes check_share_id. Ids with the same number of digits sort numerically, but digits
  // sort before 'a', so id_of(10) comes before id_of(9).
  std::string id = std::to_string(n);
  return std::string(64 - id.size(), 'a') + id;
}

/// A store on a gateway at a fixed address, with numbered ids, a settable
/// clock and a count of announcements.
struct StoreFixture {
  int next_id = 0;
  std::uint64_t now = 1'000;
  int announced = 0;
  std::optional<std::string> address = "wss://192.168.1.20:47831/ws";
  // The hooks capture this, so a fixture must stay where it was built: in a copy or a moved object
  // they would still reach the old one. The id counter is incremented before use, so the first
  // stored page gets id_of(1).
  ShareStore store{ShareStoreHooks{
      .announce = [this] { ++announced; },
      .make_id = [this] { return id_of(++next_id); },
      .now_ms = [this] { return now; },
  }};
};

// Success becomes the empty string, which lets a table hold expected passes and failures in one
// column.
std::string error_of(const Result<void>& result) { return result ? "" : result.error(); }

TEST(ShareRules, DocumentsAreCheckedForPrefixScriptAndSizeInThatOrder) {
  const std::string prefix = "<!doctype html><html";
  // The filler is shortened by the prefix length, so the whole document, prefix included, lands
  // exactly on the limit and one more byte crosses it.
  std::string exactly_8mb = prefix + std::string(kMaxShareDocumentBytes - prefix.size(), 'x');
  struct Case {
    std::string name;
    std::string document;
    std::string error;
  } cases[] = {
      {"prefix and anything after it", prefix + "><whatever", ""},
      {"the bare prefix", prefix, ""},
      {"upper-case doctype", "<!DOCTYPE html><html></html>", "分享页面格式无效"},
      {"a space before", " " + kPage, "分享页面格式无效"},
      {"a byte-order mark before", "\xEF\xBB\xBF" + kPage, "分享页面格式无效"},
      {"a space inside the prefix", "<!doctype html> <html></html>", "分享页面格式无效"},
      {"a script tag", prefix + "><script>x</script>", "分享页面不能包含脚本"},
      {"a script tag in mixed case", prefix + "><ScRiPt src=x>", "分享页面不能包含脚本"},
      {"the tag only escaped", prefix + ">&lt;script&gt;alert(1)&lt;/script&gt;", ""},
      {"exactly 8 MiB", exactly_8mb, ""},
      {"one byte over 8 MiB", exactly_8mb + "x", "分享内容超过 8 MB 限制"},
      {"bad prefix and a script: the first rule speaks", "<html><script>", "分享页面格式无效"},
      {"a script and too large: the script rule speaks", exactly_8mb + "<script", "分享页面不能包含脚本"},
  };
  // Cases that break two rules at once pin the order of the checks: a bad prefix hides a script,
  // and a script hides an excess size. The oversized one ends in an unclosed "<script", so the
  // opening characters are enough to be refused, while the escaped "&lt;script" passes.
  for (const auto& c : cases) EXPECT_EQ(error_of(check_share_document(c.document)), c.error) << c.name;
}

TEST(ShareRules, ConversationIdsShareIdsAndTitles) {
  // The 342 bad bytes probe how length is counted. Each reads as U+FFFD, which takes three bytes
  // in UTF-8, so measuring the replaced text in bytes would give 1026 and refuse it; it must be
  // accepted. Control characters are refused even above ASCII: U+0085 fails, whereas U+00A0, a
  // no-break space, passes.
  const std::string bad_thread = "分享请求缺少有效的会话 ID";
  struct IdCase {
    std::string id;
    std::string error;
  } thread_ids[] = {
      {"thread-1", ""},
      {" 带空格 ", ""},  // not trimmed
      {std::string(1024, 'x'), ""},
      {std::string(1025, 'x'), bad_thread},
      {std::string(342, '\xE4') /* not UTF-8: read as U+FFFD */, ""},
      {"", bad_thread},
      {"a\tb", bad_thread},
      {"a\x7f", bad_thread},
      {"a\u0085b", bad_thread},
      {"a\u00a0b", ""},
  };
  for (const auto& c : thread_ids) EXPECT_EQ(error_of(check_share_thread_id(c.id)), c.error) << c.id;

  EXPECT_EQ(error_of(check_share_id(std::string(64, 'a'))), "");
  // Hex digits are accepted in either case here, although the page route later finds nothing for
  // an upper-cased id.
  EXPECT_EQ(error_of(check_share_id(std::string(32, 'A') + std::string(32, '9'))), "");
  EXPECT_EQ(error_of(check_share_id(std::string(63, 'a'))), "分享链接标识无效");
  EXPECT_EQ(error_of(check_share_id(std::string(63, 'a') + "g")), "分享链接标识无效");

  const std::string bad_title = "分享标题不能超过 80 个字符且不能包含控制字符";
  // Each of these characters takes three bytes in UTF-8, so the string is 240 bytes long yet must
  // pass: the title limit counts characters, not bytes.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "字";
  struct TitleCase {
    std::string title;
    // Holds the title after trimming, with nullopt when nothing is left. Trimming comes before the
    // length check, so 80 characters with two spaces on each side, 84 in total, are accepted. Rows
    // that expect an error never read this field.
    std::optional<std::string> stored;
    std::string error;
  } titles[] = {
      {"  登录排查 ", "登录排查", ""},
      {"   ", std::nullopt, ""},
      {"\u3000\u00a0 x \u2028", "x", ""},
      {"", std::nullopt, ""},
      {eighty, eighty, ""},
      {"  " + eighty + "  ", eighty, ""},
      {eighty + "字", std::nullopt, bad_title},
      {"a\nb", std::nullopt, bad_title},
      {"a\u009fb", std::nullopt, bad_title},
  };
  for (const auto& c : titles) {
    auto normal = normalize_share_title(c.title);
    if (c.error.empty()) {
      ASSERT_TRUE(normal) << c.title;
      EXPECT_EQ(*normal, c.stored) << c.title;
    } else {
      ASSERT_FALSE(normal) << c.title;
      EXPECT_EQ(normal.error(), c.error);
    }
  }
}

// Whatever the scheme of the session address, the link is https and keeps just the host and port;
// path, query and fragment are dropped. The host is lower-cased, IPv6 brackets stay, and port 443
// disappears because it is the https default. An address that parses but has no host gets the
// sharing error, while one that does not parse returns the URL parser's own message.
TEST(ShareRules, LinksTakeTheSessionAddressHostAndPort) {
  const std::string id = id_of(7);
  struct Case {
    std::string address;
    std::string link_or_error;
  } cases[] = {
      {"wss://192.168.1.20:47831/ws", "https://192.168.1.20:47831/share/" + id},
      {"WSS://Desk.Local:47831/ws?x=1#f", "https://desk.local:47831/share/" + id},
      {"wss://192.168.1.20:443/ws", "https://192.168.1.20/share/" + id},
      {"ws://[fe80::1]:9000/ws", "https://[fe80::1]:9000/share/" + id},
      {"https://10.0.0.2/", "https://10.0.0.2/share/" + id},
      {"mailto:someone@example.invalid", "无法生成分享地址"},
      {"file:///tmp/x", "无法生成分享地址"},
      {"not an address", "relative URL without a base"},
      {"wss://:80/ws", "empty host"},
      {"wss://host:99999/ws", "invalid port number"},
  };
  for (const auto& c : cases) {
    auto link = share_link(c.address, id);
    // One column serves both outcomes, since a link and an error text can't be mistaken for each
    // other.
    EXPECT_EQ(link ? *link : link.error(), c.link_or_error) << c.address;
  }
}

TEST(ShareStore, CreatesListsRenamesAndDeletesWithAnAnnouncementPerChange) {
  StoreFixture f;
  auto first = f.store.create("thread-a", kPage, "  第一个 ", f.address);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, id_of(1));
  EXPECT_EQ(first->url, "https://192.168.1.20:47831/share/" + id_of(1));
  EXPECT_EQ(first->created_at, 1'000u);
  f.now = 2'000;
  ASSERT_TRUE(f.store.create("thread-b", kPage, std::nullopt, f.address));
  f.now = 2'000;  // same millisecond: listed by id
  ASSERT_TRUE(f.store.create("thread-a", kPage, "   ", f.address));
  EXPECT_EQ(f.announced, 3);

  // Newest first, with ties broken by ascending id: pages 2 and 3 share time 2,000, so the order
  // is 2, 3, then page 1 from time 1,000.
  auto listed = f.store.list(f.address);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, id_of(2));
  EXPECT_EQ((*listed)[1].id, id_of(3));
  EXPECT_EQ((*listed)[2].id, id_of(1));
  EXPECT_EQ((*listed)[2].title, "第一个");
  EXPECT_EQ((*listed)[1].title, std::nullopt);
  // Compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(json::to_text(to_json((*listed)[2])),
            R"({"id":")" + id_of(1) + R"(","threadId":"thread-a","url":"https://192.168.1.20:47831/share/)" + id_of(1) +
                R"(","createdAt":1000,"title":"第一个"})");

  // Renaming to the same title still counts as a change.
  EXPECT_TRUE(f.store.update_title(id_of(1), "第一个"));
  EXPECT_EQ(f.announced, 4);
  // Operations that match no page report false or zero and must leave the counter at 4.
  EXPECT_FALSE(f.store.update_title(id_of(9), "无"));
  EXPECT_FALSE(f.store.remove(id_of(9)));
  EXPECT_EQ(f.store.remove_thread("thread-none"), 0u);
  EXPECT_EQ(f.announced, 4);

  // Removing a thread announces once however many pages go: two pages leave here, and the counter
  // moves from 5 only by the next removal.
  EXPECT_EQ(f.store.remove_thread("thread-a"), 2u);
  EXPECT_EQ(f.announced, 5);
  EXPECT_TRUE(f.store.remove(id_of(2)));
  EXPECT_EQ(f.announced, 6);
  EXPECT_EQ(f.store.size(), 0u);
}

TEST(ShareStore, TheSixtyFifthPageEvictsTheOldest) {
  StoreFixture f;
  for (int i = 0; i < 65; ++i) {
    // 37 and 65 share no factor, so the 65 creations get 65 different times from 10,000 to 10,064.
    // The newest time comes at i = 7 and the last creation gets 10,028, so neither insertion order
    // nor id order can pass for the expected listing by time.
    f.now = 10'000 + static_cast<std::uint64_t>((i * 37) % 65);  // created out of id order
    ASSERT_TRUE(f.store.create("thread", kPage, std::nullopt, f.address));
  }
  auto listed = f.store.list(f.address);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), kMaxSharePages);
  // The page created at 10,000 (the first) is gone; the newest leads.
  for (const auto& share : *listed) EXPECT_NE(share.id, id_of(1));
  EXPECT_EQ(listed->front().created_at, 10'064u);
  EXPECT_EQ(listed->back().created_at, 10'001u);
  EXPECT_EQ(f.announced, 65);  // one per creation, none for the eviction
}

TEST(ShareStore, AFailedCreationStoresAndAnnouncesNothing) {
  StoreFixture f;
  struct Case {
    std::string thread_id;
    std::string document;
    std::optional<std::string_view> title;
    std::optional<std::string> address;
    std::string error;
  } cases[] = {
      {"", kPage, std::nullopt, "wss://h:1/ws", "分享请求缺少有效的会话 ID"},
      {"t", "<html></html>", std::nullopt, "wss://h:1/ws", "分享页面格式无效"},
      {"t", kPage, "a\x01", "wss://h:1/ws", "分享标题不能超过 80 个字符且不能包含控制字符"},
      {"t", kPage, std::nullopt, std::nullopt, "局域网网关尚未就绪"},
      {"t", kPage, std::nullopt, "mailto:x", "无法生成分享地址"},
      {"t", "<p>", std::nullopt, std::nullopt, "分享页面格式无效"},  // the rules speak first
  };
  // All cases run against one store, so the zero size and zero announcements checked afterwards
  // cover every failure together.
  for (const auto& c : cases) {
    f.address = c.address;
    auto created = f.store.create(c.thread_id, c.document, c.title, f.address);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.error);
  }
  EXPECT_EQ(f.store.size(), 0u);
  EXPECT_EQ(f.announced, 0);
  // Listing needs the address as well, because each entry carries a link; without one it fails
  // even though the store is empty.
  f.address.reset();
  auto listed = f.store.list(f.address);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "局域网网关尚未就绪");
}

TEST(SharePageRoute, ServesStoredPagesAndTheUnavailablePageWithTheSameFiveHeaders) {
  StoreFixture f;
  ASSERT_TRUE(f.store.create("thread", kPage, std::nullopt, f.address));
  const std::string stored = id_of(1);
  std::string upper = stored;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The vector comparison covers order as well as content, so reordering the headers would fail
  // too.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", "text/html; charset=utf-8"},
      {"cache-control", "no-store"},
      {"content-security-policy",
       "default-src 'none'; style-src 'unsafe-inline'; script-src 'none'; img-src data: blob:; font-src data:; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'"},
      {"referrer-policy", "no-referrer"},
      {"x-content-type-options", "nosniff"},
  };
  auto found = serve_share_page(&f.store, stored);
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(found.body_view(), kPage);
  // Every answer sends the stored document itself, never a copy of it.
  EXPECT_NE(found.shared_body, nullptr);
  EXPECT_EQ(serve_share_page(&f.store, stored).shared_body, found.shared_body);
  EXPECT_EQ(found.headers, headers);

  // An unused id, a short one, one with a non-hex digit, an upper-cased one and a path-like token
  // all get the same answer, so a visitor can't tell a malformed link from a deleted page. The
  // upper-cased id shows that lookup is case-sensitive.
  for (const std::string& token : {id_of(2), stored.substr(1), stored.substr(1) + "g", upper, std::string("..")}) {
    auto missing = serve_share_page(&f.store, token);
    EXPECT_EQ(missing.status, 404u) << token;
    EXPECT_EQ(missing.body_view(), share_unavailable_page());
    EXPECT_EQ(missing.headers, headers);
  }
  EXPECT_EQ(serve_share_page(nullptr, stored).status, 404u);

  const std::string_view page = share_unavailable_page();
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"zh-CN\">"));
  EXPECT_TRUE(check_share_document(page));  // no script, nothing from outside
  EXPECT_EQ(page.find("http"), std::string_view::npos);
  // Size in bytes, not characters, so any edit that changes the length of the page must update
  // this number.
  EXPECT_EQ(page.size(), 1467u);
  for (std::string_view text :
       {"<title>分享不可用 · Quellmar</title>", "<meta charset=\"UTF-8\">",
        R"(<meta name="viewport" content="width=device-width,initial-scale=1,viewport-fit=cover">)",
        R"(<meta name="theme-color" content="#ffffff">)", R"(<meta name="color-scheme" content="light">)",
        "<main class=\"share-unavailable\">", R"(<div class="share-unavailable-mark" aria-hidden="true">×</div>)",
        R"(<p class="share-unavailable-label">QUELLMAR · SHARE</p>)", "<h1>这个分享链接不可用</h1>",
        R"(<p class="share-unavailable-copy">链接无效、分享已被删除，或分享它的 Quellmar 已重新启动。</p>)"}) {
    EXPECT_NE(page.find(text), std::string_view::npos) << text;
  }
}

TEST(ShareCommands, WithoutAGatewayCreateIsRefusedFirstAndTheRestFindNothing) {
  // The thread id and document are invalid too, so this error proves that the absent gateway is
  // reported before the arguments are looked at.
  auto created = create_thread_share(nullptr, std::nullopt, "", "not a page", "标题");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "请先开启局域网连接");
  EXPECT_EQ(json::to_text(*list_thread_shares(nullptr, std::nullopt)), "[]");
  EXPECT_EQ(*delete_thread_share(nullptr, id_of(1)), false);
  // Unlike create, these commands check their arguments even with no store: a malformed id is an
  // error, a well-formed one simply finds nothing.
  EXPECT_EQ(delete_thread_share(nullptr, "short").error(), "分享链接标识无效");
  EXPECT_EQ(*update_thread_share_title(nullptr, id_of(1), "x"), false);
  EXPECT_EQ(update_thread_share_title(nullptr, id_of(1), "a\nb").error(),
            "分享标题不能超过 80 个字符且不能包含控制字符");
  EXPECT_EQ(*delete_thread_shares(nullptr, "thread"), 0);
  EXPECT_EQ(delete_thread_shares(nullptr, "").error(), "分享请求缺少有效的会话 ID");
}

TEST(ShareCommands, RunTheStoreOperationsOnARunningGateway) {
  StoreFixture f;
  auto created = create_thread_share(&f.store, f.address, "thread", kPage, "标题");
  ASSERT_TRUE(created);
  // The creation answer carries just the id, link and time; thread id and title appear in listings
  // instead.
  EXPECT_EQ(json::to_text(*created), R"({"id":")" + id_of(1) + R"(","url":"https://192.168.1.20:47831/share/)" +
                                         id_of(1) + R"(","createdAt":1000})");
  // A blank title clears the stored one and still counts as a successful update, so the listing
  // shows null.
  EXPECT_EQ(*update_thread_share_title(&f.store, id_of(1), "   "), true);
  EXPECT_EQ((*list_thread_shares(&f.store, f.address))[0]["title"], nullptr);
  EXPECT_EQ(*delete_thread_share(&f.store, id_of(1)), true);
  EXPECT_EQ(*delete_thread_share(&f.store, id_of(1)), false);
}

// Flattens the three possible outcomes into text: no answer for a method that is not handled here,
// a failure as its code and message, or the result as JSON.
std::string answer_text(const std::optional<MethodAnswer>& answer) {
  if (!answer) return "not a share method";
  if (const auto* failure = std::get_if<MethodFailure>(&*answer)) {
    return std::to_string(failure->code) + " " + failure->message;
  }
  return json::to_text(std::get<Json>(*answer));
}

TEST(ShareMethods, AnswerDevicesWithResultsOrCodedFailures) {
  StoreFixture f;
  const std::string one = id_of(1);
  struct Case {
    std::string method;
    Json params;
    std::string answer;
  } cases[] = {
      {"quellmar/share/create", Json::array(), "-32602 分享请求缺少静态页面"},
      {"quellmar/share/create", {{"threadId", "t"}}, "-32602 分享请求缺少静态页面"},
      {"quellmar/share/create", {{"threadId", "t"}, {"document", "<p>"}}, "-32020 分享页面格式无效"},
      {"quellmar/share/create",
       {{"threadId", "t"}, {"document", kPage}, {"title", 5}},
       R"({"createdAt":1000,"id":")" + one + R"(","url":"https://192.168.1.20:47831/share/)" + one + R"("})"},
      {"quellmar/share/list", nullptr,
       R"([{"createdAt":1000,"id":")" + one +
           R"(","threadId":"t","title":null,"url":"https://192.168.1.20:47831/share/)" + one + R"("}])"},
      {"quellmar/share/updateTitle", {{"shareId", one}}, "-32602 分享标题请求缺少链接标识或标题"},
      {"quellmar/share/updateTitle", {{"shareId", "x"}, {"title", "t"}}, "-32602 分享链接标识无效"},
      {"quellmar/share/updateTitle",
       {{"shareId", one}, {"title", std::string(81, 'x')}},
       "-32602 分享标题不能超过 80 个字符且不能包含控制字符"},
      {"quellmar/share/updateTitle", {{"shareId", one}, {"title", "新标题"}}, "true"},
      {"quellmar/share/deleteOne", Json::object(), "-32602 分享删除请求缺少链接标识"},
      {"quellmar/share/deleteOne", {{"shareId", id_of(2)}}, "false"},
      {"quellmar/share/delete", {{"threadId", 1}}, "-32602 分享删除请求缺少会话 ID"},
      {"quellmar/share/delete", {{"threadId", ""}}, "-32602 分享请求缺少有效的会话 ID"},
      {"quellmar/share/delete", {{"threadId", "t"}}, "1"},
      {"quellmar/queue/list", nullptr, "not a share method"},
  };
  // Missing or wrongly typed required parameters and malformed ids or titles give -32602, the
  // JSON-RPC code for invalid params, while a refused document gives -32020. A title that is not a
  // string is ignored on creation, so 5 is later listed as null.
  for (const auto& c : cases) {
    EXPECT_EQ(answer_text(serve_share_method(f.store, f.address, c.method, c.params)), c.answer)
        << c.method << " " << c.params;
  }
  // The address is read at each call, so losing it makes the same list request that succeeded
  // above fail.
  f.address.reset();
  EXPECT_EQ(answer_text(serve_share_method(f.store, f.address, "quellmar/share/list", nullptr)),
            "-32020 局域网网关尚未就绪");
}

}  // namespace
}  // namespace quellmar::gateway
