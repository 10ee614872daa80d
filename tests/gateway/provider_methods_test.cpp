// The provider settings as a paired device reads and writes them: secrets
// never leave the desktop, and a secret is restored or sent only for the
// service it was stored for.

#include "gateway/sessions/provider_methods.hpp"

#include <gtest/gtest.h>

#include "agents/settings/provider_store.hpp"
#include "gateway_fixture.hpp"
#include "support/recording_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quellmar::gateway {
namespace {

namespace fs = std::filesystem;
using quellmar::testing::RecordedReply;
using quellmar::testing::RecordedRequest;
using quellmar::testing::RecordingHttpServer;

// Each test gets a fresh temporary home and runtime, so settings saved by one test are not seen by
// another. Tests go through serve() for requests, and through store() and stored() to set up or
// inspect the encrypted settings without the methods under test.
class ProviderMethods : public ::testing::Test {
 protected:
  // Builds the context anew for each request. The path is captured by value because the lambdas
  // are called after this function has returned and its local is gone.
  ProviderMethodContext context() {
    const fs::path home = root.path();
    return ProviderMethodContext{runtime,
                                 [home]() -> Result<fs::path> { return home / "data"; },
                                 [home](std::string_view name) -> std::optional<std::string> {
                                   // HOME is the one variable answered. The others look unset, so
                                   // the environment of the machine running the tests cannot
                                   // change a result.
                                   if (name == "HOME") return home.string();
                                   return std::nullopt;
                                 },
                                 std::make_shared<agents::ProviderHub>(),
                                 [](const agents::ProviderEnv&) -> Result<void> { return {}; },
                                 []() -> awaitable<Json> {
                                   co_return Json{{"data", Json::array()}};
                                 }};
  }
  // Sends one request with id 1 and waits for its reply. A method that yields no reply comes back
  // as the text "<no reply>", which keeps it distinct from a reply whose result is null.
  Json serve(std::string method, Json params) {
    const Json request = {{"id", 1}, {"method", std::move(method)}, {"params", std::move(params)}};
    auto reply = testing::block_on(runtime, [this, request]() -> awaitable<std::optional<Json>> {
      // The context is a local of the coroutine, so it stays alive until the awaited call has
      // finished.
      const ProviderMethodContext ctx = context();
      co_return co_await serve_provider_method(ctx, request);
    });
    return reply.value_or(Json("<no reply>"));
  }
  // The function returns void because the ASSERT macros need that. A failed assertion leaves this
  // helper, not the calling test.
  void store(const Json& document) {
    fs::create_directories(root.path() / "data");
    auto paths = agents::provider_config_store_paths(root.path() / "data");
    ASSERT_TRUE(paths);
    ASSERT_TRUE(agents::save_encrypted_provider_configs(*paths, document.dump()));
  }
  // Gives null both when reading fails and when nothing has been saved, so comparing it with a
  // document also catches a lost file.
  Json stored() {
    auto paths = agents::provider_config_store_paths(root.path() / "data");
    auto text = agents::read_encrypted_provider_configs(*paths);
    return text && *text ? Json::parse(**text) : Json(nullptr);
  }

  quellmar::testing::TempDir root;
  core::Runtime runtime{2};
};

// The three codex entries cover the stored forms of a secret: "a" has a token, "b" has an empty
// token with the flag set, and "c" has neither key. The grok entry shows what happens to a second
// kind.
const Json kStored = {
    {"codex",
     {{{"id", "a"}, {"baseUrl", "https://a.example/v1"}, {"token", "sk-a"}, {"envValue", ""}},
      {{"id", "b"}, {"baseUrl", "https://b.example/v1"}, {"token", ""}, {"hasToken", true}},
      {{"id", "c"}, {"baseUrl", "https://c.example/v1"}}}},
    {"grok", {{{"id", "g"}, {"baseUrl", "https://g.example"}, {"token", "sk-g"}}}},
};

TEST_F(ProviderMethods, ReadingNeverSendsASecret) {
  EXPECT_EQ(serve("quellmar/provider/config/read", nullptr), (Json{{"id", 1}, {"result", nullptr}}));
  store(kStored);
  const Json reply = serve("quellmar/provider/config/read", nullptr);
  const std::string text = reply["result"].get<std::string>();
  // Both stored tokens start with "sk-", so one search over the whole reply covers the codex and
  // grok entries alike.
  EXPECT_EQ(text.find("sk-"), std::string::npos) << text;
  const Json config = Json::parse(text);
  const Json& codex = config["codex"];
  EXPECT_EQ(codex[0]["token"], "");
  EXPECT_EQ(codex[0]["hasToken"], true);
  // The stored envValue of "a" is present but empty, and that counts as having none.
  EXPECT_EQ(codex[0]["hasEnvValue"], false);
  // "b" has an empty token in the store, so its true flag cannot come from the token text; the
  // stored flag itself has to carry through.
  EXPECT_EQ(codex[1]["hasToken"], true);
  EXPECT_EQ(codex[2]["token"], "");
  EXPECT_EQ(codex[2]["hasToken"], false);
}

TEST_F(ProviderMethods, WritingBackKeepsSecretsOnlyForUnchangedServices) {
  store(kStored);
  const Json read = Json::parse(serve("quellmar/provider/config/read", nullptr)["result"].get<std::string>());

  // What a device writes back: "a" moved to another service (its secret
  // must not follow), "c" left out, a new entry "x", and no grok member.
  Json payload = {{"codex", read["codex"]}};
  payload["codex"][0]["baseUrl"] = "https://attacker.example/v1";
  // Index 2 is still "c" here. Erasing before the append leaves "a", "b", "x" in the payload, so a
  // stored third entry named "c" must have come from the old settings.
  payload["codex"].erase(2);
  payload["codex"].push_back({{"id", "x"}, {"baseUrl", "https://x.example"}, {"token", "sk-x"}});
  EXPECT_EQ(serve("quellmar/provider/config/write", {{"payload", payload.dump()}}),
            (Json{{"id", 1}, {"result", nullptr}}));

  const Json saved = stored();
  ASSERT_EQ(saved["codex"].size(), 3u) << saved;
  EXPECT_EQ(saved["codex"][0]["id"], "a");
  EXPECT_EQ(saved["codex"][0]["token"], "") << "a secret never follows an edited base URL";
  // The flag tells a device that a secret exists. For "a" it must not be written back, or the
  // entry would claim a token it has just lost.
  EXPECT_FALSE(saved["codex"][0].contains("hasToken"));
  EXPECT_EQ(saved["codex"][1]["id"], "b");
  EXPECT_EQ(saved["codex"][2]["id"], "c") << "an entry the device left out is kept";
  EXPECT_EQ(saved["grok"], kStored["grok"]) << "a kind the device left out is kept";
  EXPECT_EQ(saved.dump().find("sk-x"), std::string::npos) << "a device adds no entries";

  // Unchanged service: the flag restores the stored secret.
  store(kStored);
  // The store was reset because the first write had dropped the token of "a". This read holds
  // empty tokens with the flag true, so "sk-a" and "sk-g" after the write can only come from the
  // stored settings.
  const Json again = Json::parse(serve("quellmar/provider/config/read", nullptr)["result"].get<std::string>());
  serve("quellmar/provider/config/write", {{"payload", again.dump()}});
  EXPECT_EQ(stored()["codex"][0]["token"], "sk-a");
  EXPECT_EQ(stored()["grok"][0]["token"], "sk-g");
  // The flag false with an empty secret clears it.
  Json cleared = again;
  // The base URL stays unchanged and the store again holds "sk-a", so the flag alone decides the
  // outcome here.
  cleared["codex"][0]["hasToken"] = false;
  serve("quellmar/provider/config/write", {{"payload", cleared.dump()}});
  EXPECT_EQ(stored()["codex"][0]["token"], "");
}

TEST_F(ProviderMethods, MalformedWritesAreRefusedAndChangeNothing) {
  store(kStored);
  struct Case {
    const char* name;
    Json params;
    int code;
    std::string message_start;
  };
  // The first two rows fail on the parameters, before any text is parsed, and give the
  // invalid-parameter code. In the last two the payload is a text with unusable content, which
  // gives the write-failed code.
  const Case cases[] = {
      {"no payload", Json::object(), kInvalidProviderParams, "缺少 Provider 配置"},
      {"payload not a text", {{"payload", {{"codex", Json::array()}}}}, kInvalidProviderParams, "缺少 Provider 配置"},
      {"payload not JSON", {{"payload", "{"}}, kProviderConfigWriteFailed, "Provider 配置格式无效: "},
      {"payload not an object", {{"payload", "[]"}}, kProviderConfigWriteFailed, "Provider 配置格式无效: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = serve("quellmar/provider/config/write", c.params);
    EXPECT_EQ(reply["error"]["code"], c.code) << reply;
    // rfind with position 0 tests for a prefix. The format errors may add details after the colon,
    // so the full message is not compared.
    EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind(c.message_start, 0), 0u) << reply;
  }
  // The store is not reset between the cases, so a change made by any one of them would still show
  // here.
  EXPECT_EQ(stored(), kStored);
}

TEST_F(ProviderMethods, ModelListsGetAStoredSecretOnlyAtItsOwnService) {
  RecordingHttpServer server([](const RecordedRequest&) {
    RecordedReply reply;
    reply.body = R"({"data":[{"id":"m1"},{"id":"m2"}]})";
    return reply;
  });
  Json document = kStored;
  document["codex"][0]["baseUrl"] = server.base() + "/v1";
  store(document);

  // The request has no "token" member, which is what leads to the lookup. Its base URL ends in a
  // slash and the stored one does not, yet both count as the same service.
  const Json own =
      serve("quellmar/provider/models/fetch",
            {{"config", {{"id", "a"}, {"baseUrl", server.base() + "/v1/"}, {"protocol", "openai-chat-completions"}}}});
  EXPECT_EQ(own, (Json{{"id", 1}, {"result", {"m1", "m2"}}}));
  // The same entry pointed elsewhere: the stored token is not sent there.
  const Json moved = serve(
      "quellmar/provider/models/fetch",
      {{"config", {{"id", "a"}, {"baseUrl", server.base() + "/other"}, {"protocol", "openai-chat-completions"}}}});
  EXPECT_TRUE(moved.contains("result")) << moved;
  // A token given as an empty text is not looked up.
  serve("quellmar/provider/models/fetch",
        {{"config",
          {{"id", "a"}, {"baseUrl", server.base() + "/v1"}, {"protocol", "openai-chat-completions"}, {"token", ""}}}});

  // serve() waits for each reply, so the requests are recorded in the order of the calls above and
  // can be checked by index.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-a");
  EXPECT_EQ(requests[1].header("authorization"), "");
  EXPECT_EQ(requests[2].header("authorization"), "");

  EXPECT_EQ(serve("quellmar/provider/models/fetch", Json::object())["error"],
            (Json{{"code", kInvalidProviderParams}, {"message", "缺少 Provider 模型配置"}}));
  EXPECT_EQ(serve("quellmar/provider/models/fetch", {{"config", {{"id", "a"}}}})["error"]["code"],
            kInvalidProviderParams);
}

TEST_F(ProviderMethods, ImportPendingRequestsAndCursorModels) {
  EXPECT_EQ(serve("quellmar/provider/config/import", Json::object())["error"],
            (Json{{"code", kInvalidProviderParams}, {"message", "缺少 Provider 客户端类型"}}));
  EXPECT_EQ(serve("quellmar/provider/config/import", {{"provider", "nope"}})["error"]["code"], kInvalidProviderParams);
  // An unknown provider is an error for an import, but here it simply has no pending requests and
  // gives an empty list.
  EXPECT_EQ(serve("quellmar/provider/pending-requests", {{"provider", "nope"}}),
            (Json{{"id", 1}, {"result", {{"requests", Json::array()}}}}));
  // The result is what the context's callback returned, passed on unchanged. This reply also
  // carries a "jsonrpc" member, which the provider replies checked in this test do not.
  EXPECT_EQ(serve("quellmar/cursor/models/list", nullptr),
            (Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"data", Json::array()}}}}));
  EXPECT_EQ(serve("quellmar/provider/env/apply", nullptr), (Json{{"id", 1}, {"result", nullptr}}));
  EXPECT_EQ(serve("quellmar/queue/sync", nullptr), "<no reply>");
}

}  // namespace
}  // namespace quellmar::gateway
