/*
 * Checks how the list of models a provider offers is fetched over HTTP, and how the text printed
 * by the Cursor command is turned into a similar list. The address and body parsers are tested
 * alone first; the fetch tests then run them together against local fake servers, which record the
 * request heads they receive. Tests look at both ends: the ids or error returned, and the headers
 * that actually went out. Proxy variables come from a map in the options, so the fetches against
 * fake servers do not depend on the machine's environment.
 */
#include "agents/models/model_lists.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace quellmar::agents {
namespace {

using namespace std::chrono_literals;
using quellmar::testing::FakeHttpServer;
using quellmar::testing::FakeReply;

// A header line of a recorded request head, lower-cased name; "" when absent.
std::string header(const std::string& head, std::string name) {
  // Only the copy is lower-cased, so the value returned keeps its case. Lower-casing byte by byte
  // keeps the length, which lets positions found in the copy be used in the original. The caller
  // must pass `name` in lower case.
  std::string lower_head = head;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The line break in front ties the match to the start of a line, so "key:" does not match inside
  // "x-api-key:", and the request line is never taken for a header.
  const auto at = lower_head.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // Skips the two bytes of the line break, the name and the colon. For "accept" that is 2 + 6 + 1
  // = 9 bytes past the match.
  const auto start = at + 2 + name.size() + 1;
  const auto end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

ProviderModelsConfig config_for(std::string base, std::string protocol = "openai-responses") {
  ProviderModelsConfig c;
  c.base_url = std::move(base);
  c.protocol = std::move(protocol);
  return c;
}

// The empty environment keeps a proxy set on the test machine from catching requests meant for the
// fake server.
net::HttpClientOptions no_proxy_options(std::chrono::milliseconds timeout = 5s) {
  net::HttpClientOptions o;
  o.timeout = timeout;
  o.env = core::map_env_lookup({});
  return o;
}

// Outer spaces and trailing slashes go first, then a known endpoint ending is replaced:
// "/v1/chat/completions" becomes "/v1/models". The comparison respects case, so "/v1/Models" is
// taken as an ordinary path and gets "/models" added. A base of slashes and spaces alone ends up
// empty and gives the same error as no base.
TEST(ModelsAddress, derives_the_models_endpoint_from_the_base) {
  struct Case {
    const char* base;
    const char* address;
  } cases[] = {
      {"https://api.example/v1", "https://api.example/v1/models"},
      {"  https://api.example/v1//  ", "https://api.example/v1/models"},
      {"https://api.example/v1/models", "https://api.example/v1/models"},
      {"https://api.example/v1/models/", "https://api.example/v1/models"},
      {"https://api.example/v1/responses", "https://api.example/v1/models"},
      {"https://api.example/v1/chat/completions", "https://api.example/v1/models"},
      {"https://api.example/v1/Models", "https://api.example/v1/Models/models"},
  };
  for (const auto& c : cases) {
    auto address = models_address(c.base);
    ASSERT_TRUE(address.ok()) << c.base;
    EXPECT_EQ(*address, c.address) << c.base;
  }
  EXPECT_EQ(models_address(" // ").error(), "请先填写 Base URL");
  EXPECT_EQ(fetch_provider_models(config_for("")).error(), "请先填写 Base URL");
}

// In the first body the second "gpt-5" is a duplicate, "named" comes from "name" because there is
// no id, and "m" shows "model" going before "name". The number, the numeric id and the blank texts
// are dropped. In the second body "data" is no array, so "models" is used, and " b " keeps its
// spaces.
TEST(ModelIdsFromBody, takes_texts_and_object_ids_once_each) {
  struct Case {
    const char* body;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"data":[{"id":"gpt-5"},"gpt-5",{"name":"named"},{"model":"m","name":"n"},3,{"id":7},"  ",""]})",
       {"gpt-5", "named", "m"}},
      {R"({"data":{"id":"x"},"models":["a"," b "]})", {"a", " b "}},
      {R"({"data":[]})", {}},
  };
  for (const auto& c : cases) {
    auto ids = model_ids_from_body(c.body);
    ASSERT_TRUE(ids.ok()) << c.body;
    EXPECT_EQ(*ids, c.ids) << c.body;
  }
  // A body without a usable list is an error, whereas the empty "data" array above is a success
  // with no ids.
  EXPECT_EQ(model_ids_from_body(R"(["a"])").error(), "服务未返回可用模型");
  EXPECT_EQ(model_ids_from_body(R"({"object":"list"})").error(), "服务未返回可用模型");
  EXPECT_EQ(model_ids_from_body("<html>").error().rfind("模型列表响应格式无效: ", 0), 0u);
}

TEST(FetchProviderModels, sends_a_bearer_secret_preferring_the_environment_value) {
  FakeHttpServer server([](const std::string&) { return FakeReply::json(200, R"({"data":[{"id":"m1"}]})"); });
  // The base ends in a chat endpoint on purpose: the request line below shows that the fetch goes
  // through the same address rules as `models_address`.
  auto config = config_for(server.base() + "/v1/chat/completions");
  config.env_value = "from-env";
  config.token = "from-token";
  auto ids = fetch_provider_models(config, no_proxy_options());
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(*ids, std::vector<std::string>{"m1"});

  const auto head = server.requests().at(0);
  EXPECT_EQ(request_line(head), "GET /v1/models HTTP/1.1");
  EXPECT_EQ(header(head, "accept"), "application/json");
  EXPECT_EQ(header(head, "authorization"), "Bearer from-env");
  EXPECT_EQ(header(head, "x-api-key"), "");
}

// Three requests to one server: Anthropic with a key, Anthropic without, and the default protocol
// without. The recorded heads are in that order, which the indices below rely on.
TEST(FetchProviderModels, uses_the_anthropic_headers_for_that_protocol) {
  FakeHttpServer server([](const std::string&) { return FakeReply::json(200, R"({"data":[]})"); });
  auto with_key = config_for(server.base(), "anthropic-messages");
  with_key.token = "sk-ant";
  ASSERT_TRUE(fetch_provider_models(with_key, no_proxy_options()).ok());
  ASSERT_TRUE(fetch_provider_models(config_for(server.base(), "anthropic-messages"), no_proxy_options()).ok());
  ASSERT_TRUE(fetch_provider_models(config_for(server.base()), no_proxy_options()).ok());

  const auto heads = server.requests();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(header(heads[0], "x-api-key"), "sk-ant");
  EXPECT_EQ(header(heads[0], "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header(heads[0], "authorization"), "");
  // An empty secret: no key header, but the version still goes.
  EXPECT_EQ(header(heads[1], "x-api-key"), "");
  EXPECT_EQ(header(heads[1], "anthropic-version"), "2023-06-01");
  // Without a secret the header is left out entirely, not sent as a bare "Bearer".
  EXPECT_EQ(header(heads[2], "authorization"), "");
}

TEST(FetchProviderModels, reports_error_statuses_and_unreadable_bodies) {
  struct Case {
    FakeReply reply;
    std::string error_start;
    // May be empty: searching for "" succeeds at position 0, so such a case checks the prefix
    // alone.
    std::string mentions;
  } cases[] = {
      {FakeReply::json(401, R"({"error":"bad key"})", "Unauthorized"), "获取模型列表失败: ", "401 Unauthorized"},
      {FakeReply::json(500, "oops", "Internal Server Error"), "获取模型列表失败: ", "500"},
      {FakeReply::json(200, "not json"), "模型列表响应格式无效: ", ""},
      {FakeReply::json(200, R"({"models":"nope"})"), "服务未返回可用模型", ""},
  };
  for (const auto& c : cases) {
    // The handler holds a reference to `c`, which is sound because the server is destroyed at the
    // end of the same loop pass.
    FakeHttpServer server([&](const std::string&) { return c.reply; });
    auto ids = fetch_provider_models(config_for(server.base()), no_proxy_options());
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error().rfind(c.error_start, 0), 0u) << ids.error();
    EXPECT_NE(ids.error().find(c.mentions), std::string::npos) << ids.error();
  }
}

// The two halves separate the error texts: silence before the headers is a failed request, a stall
// after them is an unreadable body.
TEST(FetchProviderModels, a_slow_service_runs_into_the_time_limit) {
  FakeHttpServer silent([](const std::string&) {
    auto r = FakeReply::json(200, R"({"data":["late"]})");
    r.delay_before = 5s;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  auto ids = fetch_provider_models(config_for(silent.base()), no_proxy_options(300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().rfind("获取模型列表失败: ", 0), 0u) << ids.error();
  // The limit is 300 ms and the reply would take 5 s. A bound of 3 s leaves room for a slow
  // machine and still proves that the limit, not the reply, ended the wait.
  EXPECT_LT(took, 3s);

  // Headers arrive, then the body stalls: the body is what failed.
  FakeHttpServer stalling([](const std::string&) {
    auto r = FakeReply::json(200, R"({"data":["late"]})");
    r.delay_in_body = 5s;
    return r;
  });
  // The same limit has to cover the body as well; a limit on connecting or on the headers alone
  // would let this call wait for the late data.
  ids = fetch_provider_models(config_for(stalling.base()), no_proxy_options(300ms));
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().rfind("模型列表响应格式无效: ", 0), 0u) << ids.error();
}

TEST(FetchProviderModels, a_secret_that_is_no_header_value_is_never_sent) {
  FakeHttpServer server([](const std::string&) { return FakeReply::json(200, R"({"data":[]})"); });
  auto config = config_for(server.base());
  // Sent as it stands, the line break would end the authorization header and start a second one
  // chosen by the secret's content.
  config.token = "sk\r\nx-injected: 1";
  auto ids = fetch_provider_models(config, no_proxy_options());
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().rfind("获取模型列表失败: ", 0), 0u);
  EXPECT_EQ(ids.error().find("sk"), std::string::npos) << "the secret must not be echoed";
  // The refusal has to come before the request, so the server must have seen nothing at all.
  EXPECT_TRUE(server.requests().empty());
}

// Each fetch makes three requests: /v1/models, then /v2/models on the same server, then /models on
// the other one. Both servers run at once and so cannot share an address and port, which makes the
// second redirect leave the origin.
TEST(FetchProviderModels, redirects_keep_credentials_only_within_the_origin) {
  FakeHttpServer other([](const std::string&) { return FakeReply::json(200, R"({"data":["elsewhere"]})"); });
  // Uses `other.base()`, so `other` has to be created first and outlive this server.
  FakeHttpServer origin([&](const std::string& head) {
    if (request_line(head) == "GET /v1/models HTTP/1.1") return FakeReply::redirect(307, "/v2/models");
    return FakeReply::redirect(302, other.base() + "/models");
  });
  for (const char* protocol : {"openai-responses", "anthropic-messages"}) {
    auto config = config_for(origin.base() + "/v1", protocol);
    config.token = "sk-secret";
    auto ids = fetch_provider_models(config, no_proxy_options());
    ASSERT_TRUE(ids.ok()) << ids.error();
    EXPECT_EQ(*ids, std::vector<std::string>{"elsewhere"});
  }
  const auto same = origin.requests();
  // Two protocols with two requests each. Indices 0 and 1 belong to the bearer fetch, 2 and 3 to
  // the Anthropic one, so 1 and 3 are the hops after the redirect.
  ASSERT_EQ(same.size(), 4u);
  EXPECT_EQ(header(same[1], "authorization"), "Bearer sk-secret");  // same origin, second hop
  EXPECT_EQ(header(same[3], "x-api-key"), "sk-secret");
  for (const auto& head : other.requests()) {
    EXPECT_EQ(header(head, "authorization"), "");
    EXPECT_EQ(header(head, "x-api-key"), "");
    // Leaving the origin strips the credentials, not the whole set of headers.
    EXPECT_EQ(header(head, "accept"), "application/json");
  }
  EXPECT_EQ(other.requests().size(), 2u);
}

TEST(FetchProviderModels, a_redirect_loop_ends) {
  FakeHttpServer loop([](const std::string&) { return FakeReply::redirect(302, "/models"); });
  auto options = no_proxy_options();
  options.max_redirects = 3;
  auto ids = fetch_provider_models(config_for(loop.base()), options);
  ASSERT_FALSE(ids.ok());
  EXPECT_NE(ids.error().find("too many redirects"), std::string::npos) << ids.error();
  // The limit counts redirects followed, not requests: the first request plus 3 followed redirects
  // makes 4, and the fourth redirect reply is the error.
  EXPECT_EQ(loop.requests().size(), 4u);
}

// Each server answers with its own word, so the returned id tells which one handled the request:
// "direct", "proxied" or "wrong".
TEST(FetchProviderModels, goes_through_the_proxy_the_variables_name_unless_excluded) {
  FakeHttpServer service([](const std::string&) { return FakeReply::json(200, R"({"data":["direct"]})"); });
  FakeHttpServer proxy([](const std::string&) { return FakeReply::json(200, R"({"data":["proxied"]})"); });
  FakeHttpServer ignored_proxy([](const std::string&) { return FakeReply::json(200, R"({"data":["wrong"]})"); });
  // Builds the options from the given variables alone, so each call starts from a clean
  // environment and no setting carries over from the call before.
  auto fetch = [&](std::map<std::string, std::string> env) {
    net::HttpClientOptions o;
    o.timeout = 5s;
    o.env = core::map_env_lookup(std::move(env));
    return fetch_provider_models(config_for(service.base() + "/v1"), o);
  };

  // Upper-case HTTP_PROXY is honoured (curl alone would ignore it).
  auto via_proxy = fetch({{"HTTP_PROXY", proxy.base()}});
  ASSERT_TRUE(via_proxy.ok()) << via_proxy.error();
  EXPECT_EQ(*via_proxy, std::vector<std::string>{"proxied"});
  // A request to a proxy carries the full address in its first line, where a direct one carries
  // only the path.
  EXPECT_EQ(request_line(proxy.requests().at(0)), "GET " + service.base() + "/v1/models HTTP/1.1");

  // The lower-case form wins; ALL_PROXY is the fallback.
  EXPECT_EQ(*fetch({{"http_proxy", proxy.base()}, {"HTTP_PROXY", ignored_proxy.base()}}),
            std::vector<std::string>{"proxied"});
  EXPECT_EQ(*fetch({{"ALL_PROXY", proxy.base()}}), std::vector<std::string>{"proxied"});
  // An https proxy is not used for an http address.
  EXPECT_EQ(*fetch({{"HTTPS_PROXY", ignored_proxy.base()}}), std::vector<std::string>{"direct"});
  // NO_PROXY sends the request straight to the service.
  EXPECT_EQ(*fetch({{"HTTP_PROXY", proxy.base()}, {"NO_PROXY", "localhost,127.0.0.1"}}),
            std::vector<std::string>{"direct"});
  // The star excludes all hosts, and the lower-case name works here together with an upper-case
  // HTTP_PROXY.
  EXPECT_EQ(*fetch({{"HTTP_PROXY", proxy.base()}, {"no_proxy", "*"}}), std::vector<std::string>{"direct"});

  EXPECT_TRUE(ignored_proxy.requests().empty());
  // Three calls were meant to use the proxy: HTTP_PROXY, http_proxy and ALL_PROXY. A higher count
  // would mean that an exclusion did not hold.
  EXPECT_EQ(proxy.requests().size(), 3u);
}

// The token falls back to "" and the unknown member "extra" is ignored, but without a base address
// or protocol the reading fails and names the member.
TEST(ProviderModelsConfigReader, requires_the_base_url_and_protocol) {
  auto full = json::read<ProviderModelsConfig>(
      Json{{"id", "p"}, {"client", "grok"}, {"baseUrl", "https://b"}, {"protocol", "x"}, {"extra", 1}});
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->client, AgentKind::grok);
  EXPECT_EQ(full->token, "");
  EXPECT_EQ(json::read<ProviderModelsConfig>(Json{{"protocol", "x"}}).error(), "missing field `baseUrl`");
  EXPECT_EQ(json::read<ProviderModelsConfig>(Json{{"baseUrl", "b"}}).error(), "missing field `protocol`");
}

TEST(FindEntryById, searches_the_kinds_in_the_order_given) {
  // The id "x" exists under two kinds, so the result shows which was searched first. The plain
  // text in the grok list must be passed over without an error.
  const Json doc = {{"codex", {{{"id", "x"}, {"from", "codex"}}}},
                    {"cursor", Json::array()},
                    {"grok", {"text", {{"id", "x"}, {"from", "grok"}}, {{"id", "y"}}}}};
  // The order of the argument decides, not the order in the document: with grok first the grok
  // entry wins although codex also has an "x".
  EXPECT_EQ(find_entry_by_id({"grok", "codex"}, doc, "x")->at("from"), "grok");
  EXPECT_EQ(find_entry_by_id({"codex", "cursor", "grok"}, doc, "x")->at("from"), "codex");
  EXPECT_EQ(find_entry_by_id({"cursor"}, doc, "x"), std::nullopt);
  // A document that is no object gives nothing instead of throwing.
  EXPECT_EQ(find_entry_by_id({"codex"}, Json::array(), "x"), std::nullopt);
}

// Mixes both line endings, a heading, an empty line, a closing tip and near misses: one line has
// nothing before the dash, another has a space in the id.
constexpr const char* kListModelsOutput =
    "Available models\r\n"
    "\n"
    "auto - Auto\r\n"
    "gpt-5 - GPT-5 (current, default)\n"
    "sonnet-4 - Claude 4 Sonnet (current)\n"
    "opus-4.1 - Claude 4.1 Opus (default)\n"
    "- not a model\n"
    "two words - Not A Model\n"
    "grok-4 -  Grok 4  \n"
    "Tip: use --model <id> to switch";

TEST(CursorModels, parses_the_list_models_output) {
  auto answer = cursor_models_from_output(kListModelsOutput);
  ASSERT_TRUE(answer.has_value());
  const Json& data = answer->at("data");
  // Five of the ten lines are models. The heading and the tip have no " - " between an id and a
  // name, so they fall out with the empty line and the two near misses.
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[1], (Json{{"id", "gpt-5"},
                           {"model", "gpt-5"},
                           {"displayName", "GPT-5"},
                           {"description", "Cursor model: gpt-5"},
                           {"isDefault", true},
                           {"supportedReasoningEfforts", Json::array()}}));
  std::vector<std::pair<std::string, bool>> names;
  // The trailing bracket is cut from the name, and the mark "default" in it sets the flag, alone
  // or beside "current". "(current)" by itself does not: "Claude 4 Sonnet" stays false.
  for (const auto& e : data) names.emplace_back(e["displayName"], e["isDefault"]);
  EXPECT_EQ(
      names,
      (std::vector<std::pair<std::string, bool>>{
          {"Auto", false}, {"GPT-5", true}, {"Claude 4 Sonnet", false}, {"Claude 4.1 Opus", true}, {"Grok 4", false}}));

  // Output without a single model line gives no value rather than an empty list, so a caller can
  // tell it apart and use another list.
  EXPECT_EQ(cursor_models_from_output("Available models\nLoading...\n"), std::nullopt);
  EXPECT_EQ(cursor_models_from_output(""), std::nullopt);
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, so one bad
  // byte does not cost the entry or end up in the JSON text.
  auto lossy = cursor_models_from_output("m - Bad \xff name\n");
  ASSERT_TRUE(lossy.has_value());
  EXPECT_EQ(lossy->at("data")[0]["displayName"], "Bad \xEF\xBF\xBD name");

  // The fixed list has the same shape as a parsed one, with "auto" as its single entry and
  // default.
  const Json fallback = cursor_fallback_models();
  EXPECT_EQ(fallback["data"].size(), 1u);
  EXPECT_EQ(fallback["data"][0]["id"], "auto");
  EXPECT_EQ(fallback["data"][0]["description"], "由 Cursor 自动选择模型");
  EXPECT_EQ(fallback["data"][0]["isDefault"], true);
}

}  // namespace
}  // namespace quellmar::agents
