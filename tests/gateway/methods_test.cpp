// The workspace methods a paired device calls: replies and error texts for
// good and hostile requests (paths outside the working folder, the data
// directory, oversized uploads, malformed params).

#include "gateway/sessions/methods.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "gateway_fixture.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"
#include "workspace/data_url.hpp"
#include "workspace/queue_command.hpp"
#include "workspace/queue_test_support.hpp"

namespace quellmar::gateway {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder tree: a working folder with the data directory nested inside it,
// a file beside the working folder, and a link inside it that leads to that file. serve() passes
// one request through serve_gateway_method and hands back the reply as JSON, while call() and
// error() build the request and the expected refusal, so tests can compare whole values.
class GatewayMethods : public ::testing::Test {
 protected:
  GatewayMethods() {
    fs::create_directories(work() / "src");
    fs::create_directories(data());
    // Thirteen characters and the line end make 14 bytes, the size the preview test expects.
    std::ofstream(work() / "src" / "main.cpp") << "int main() {}\n";
    std::ofstream(data() / "gateway-token") << std::string(64, 'a');
    std::ofstream(root.path() / "outside.txt") << "secret";
    // The link's own path lies in the working folder and its target does not, so a check on the
    // path text alone would let it through.
    fs::create_symlink(root.path() / "outside.txt", work() / "link.txt");
  }

  fs::path work() const { return root.path() / "work"; }
  // Lies inside the working folder on purpose: keeping to that folder is not enough to protect it,
  // so context() also lists it in protected_dirs.
  fs::path data() const { return work() / ".quellmar-data"; }

  WorkspaceMethodContext context() {
    // The initialisers follow the member order of WorkspaceMethodContext; the members left empty
    // here include preview_scope, which the next line fills.
    WorkspaceMethodContext ctx{runtime, shell, device_events, queue, root.path() / "staged", {}, {}};
    ctx.preview_scope.protected_dirs = {data()};
    return ctx;
  }

  Json serve(Json request) {
    auto reply = testing::block_on(runtime, [this, request]() -> awaitable<std::optional<OrderedJson>> {
      // A local of the coroutine, so the context stays alive until the awaited method has
      // finished.
      const WorkspaceMethodContext ctx = context();
      co_return co_await serve_gateway_method(ctx, request);
    });
    // Going through text turns the ordered reply into a Json that compares with the expected
    // values. A request the gateway leaves unanswered becomes the marker string "<no reply>".
    return reply ? Json::parse(reply->dump()) : Json("<no reply>");
  }
  static Json call(std::string method, Json params, Json id = 1) {
    return Json{{"id", std::move(id)}, {"method", std::move(method)}, {"params", std::move(params)}};
  }
  // Shares the default id 1 with call(), so a test names an id only when it checks that the id
  // comes back.
  static Json error(int code, std::string message, Json id = 1) {
    return Json{{"id", std::move(id)}, {"error", {{"code", code}, {"message", std::move(message)}}}};
  }

  // Declared first and so destroyed last: the folder outlives the runtime and whatever still runs
  // on it.
  quellmar::testing::TempDir root;
  core::Runtime runtime{2};
  shell::RecordingShell shell;
  core::BroadcastSender device_events;
  std::shared_ptr<workspace::SharedQueue> queue = std::make_shared<workspace::SharedQueue>();
};

TEST_F(GatewayMethods, FilePreviewsKeepToTheWorkingFolderAndNeverServeTheDataDirectory) {
  const std::string cwd = work().string();
  const Json ok = serve(call("quellmar/file/read", {{"path", "src/main.cpp"}, {"cwd", cwd}}, "r-1"));
  EXPECT_EQ(ok["id"], "r-1");
  EXPECT_EQ(ok["result"]["name"], "main.cpp");
  EXPECT_EQ(ok["result"]["size"], 14);

  struct Case {
    const char* name;
    Json params;
    Json reply;
  };
  // The first five cases expect one and the same text, so the device cannot tell a protected file
  // from one outside the folder. Naming the token file in sessionPaths does not help either,
  // although that does open an ordinary outside file further down. A missing file inside the
  // folder has its own text, and malformed params end earlier with kInvalidParams.
  const Case cases[] = {
      {"parent escape",
       {{"path", "../outside.txt"}, {"cwd", cwd}},
       error(kPreviewFailed, "只能预览当前工作目录或会话内的文件")},
      {"absolute path outside",
       {{"path", (root.path() / "outside.txt").string()}, {"cwd", cwd}},
       error(kPreviewFailed, "只能预览当前工作目录或会话内的文件")},
      {"symbolic link leading out",
       {{"path", "link.txt"}, {"cwd", cwd}},
       error(kPreviewFailed, "只能预览当前工作目录或会话内的文件")},
      {"the data directory inside the folder",
       {{"path", ".quellmar-data/gateway-token"}, {"cwd", cwd}},
       error(kPreviewFailed, "只能预览当前工作目录或会话内的文件")},
      {"the data directory named as a session path",
       {{"path", (data() / "gateway-token").string()},
        {"cwd", cwd},
        {"sessionPaths", {(data() / "gateway-token").string()}}},
       error(kPreviewFailed, "只能预览当前工作目录或会话内的文件")},
      {"missing file", {{"path", "nope.txt"}, {"cwd", cwd}}, error(kPreviewFailed, "文件不存在或无法访问")},
      {"cwd not a text", {{"path", "src/main.cpp"}, {"cwd", 5}}, error(kInvalidParams, "缺少文件路径或工作目录")},
      {"no params", nullptr, error(kInvalidParams, "缺少文件路径或工作目录")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = call("quellmar/file/read", c.params);
    // A null in the table stands for a request with no params key at all, so the key is taken out
    // again.
    if (c.params.is_null()) request.erase("params");
    EXPECT_EQ(serve(request), c.reply);
  }

  // A file outside the folder is served when the conversation names it;
  // session paths that are not texts are skipped.
  const Json named =
      serve(call("quellmar/file/read", {{"path", (root.path() / "outside.txt").string()},
                                        {"cwd", cwd},
                                        {"sessionPaths", {5, nullptr, (root.path() / "outside.txt").string()}}}));
  EXPECT_EQ(named["result"]["name"], "outside.txt") << named;
}

TEST_F(GatewayMethods, AttachmentsAreStagedWithinTheirLimits) {
  // "hello" is 5 bytes, which agrees with the size declared in the upload.
  const std::string data_url = "data:text/plain;base64," + workspace::base64_encode("hello");
  const Json staged =
      serve(call("quellmar/attachment/stage",
                 {{"upload", {{"name", "a.txt"}, {"mimeType", "text/plain"}, {"size", 5}, {"dataUrl", data_url}}}}));
  // Stops here on an error reply, which has no result for the lines below to read.
  ASSERT_TRUE(staged.contains("result")) << staged;
  EXPECT_EQ(staged["result"].size(), 4u) << "no preview or data URL goes back to the device";
  const fs::path path = staged["result"]["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), root.path() / "staged");
  EXPECT_TRUE(fs::exists(path));

  // 6 * 1024 * 1024 is 6291456 bytes, above the limit whether 5 MB is counted as 5000000 or
  // 5242880. The declared size is the true one.
  const std::string big(6 * 1024 * 1024, 'x');
  const Json oversized =
      serve(call("quellmar/attachment/stage",
                 {{"upload",
                   {{"name", "big.bin"},
                    {"mimeType", "application/octet-stream"},
                    {"size", big.size()},
                    {"dataUrl", "data:application/octet-stream;base64," + workspace::base64_encode(big)}}}}));
  EXPECT_EQ(oversized, error(kStageFailed, "单个文件不能超过 5 MB"));

  EXPECT_EQ(serve(call("quellmar/attachment/stage", Json::object())), error(kInvalidParams, "缺少文件内容"));
  const Json no_size =
      serve(call("quellmar/attachment/stage",
                 {{"upload", {{"name", "a.txt"}, {"mimeType", "text/plain"}, {"dataUrl", data_url}}}}));
  EXPECT_EQ(no_size["error"]["code"], kInvalidParams);
  // Only the field's name is looked for, so the rest of the message may change its wording.
  EXPECT_NE(no_size["error"]["message"].get<std::string>().find("size"), std::string::npos) << no_size;
}

TEST_F(GatewayMethods, GitBranchesAreListedAndSwitched) {
  const std::string cwd = work().string();
  const std::string git = "git -C '" + cwd + "' ";
  // The -b option fixes the branch name whatever git's own settings say, and the -c options supply
  // an identity where none is configured. The empty commit is needed because topic must point at a
  // commit. The && chain gives 0 only if each step worked.
  ASSERT_EQ(std::system((git + "init -q -b main && " + git +
                         "-c user.email=t@t -c user.name=t commit -q --allow-empty -m one && " + git + "branch topic")
                            .c_str()),
            0);
  // Answered without an id, with a null id.
  Json request = call("quellmar/git/list", {{"cwd", cwd}});
  request.erase("id");
  const Json listed = serve(request);
  EXPECT_EQ(listed,
            (Json{{"id", nullptr},
                  {"result", {{{"name", "main"}, {"current", true}}, {{"name", "topic"}, {"current", false}}}}}));
  // The spaces around the branch name are trimmed before the switch, and the reply carries the
  // bare name.
  EXPECT_EQ(serve(call("quellmar/git/switch", {{"cwd", cwd}, {"branch", "  topic  "}}, 7)),
            (Json{{"id", 7}, {"result", {{"name", "topic"}, {"current", true}}}}));

  EXPECT_EQ(serve(call("quellmar/git/switch", {{"cwd", cwd}})), error(kInvalidParams, "缺少工作目录或分支名称"));
  // A blank branch is still a text, so it passes the params check and fails as a switch; the
  // missing one above fails as a param.
  EXPECT_EQ(serve(call("quellmar/git/switch", {{"cwd", cwd}, {"branch", " "}})),
            error(kGitSwitchFailed, "分支名称无效"));
  EXPECT_EQ(serve(call("quellmar/git/list", {{"cwd", 1}})), error(kInvalidParams, "缺少工作目录"));
  EXPECT_EQ(serve(call("quellmar/git/list", {{"cwd", (root.path() / "gone").string()}})),
            error(kGitListFailed, "当前会话的工作目录不存在"));
}

TEST_F(GatewayMethods, TheQueueIsReadAndChangedThroughItsOperations) {
  const Json got = serve(call("quellmar/queue/sync", {{"operation", {{"type", "get"}}}}));
  ASSERT_TRUE(got.contains("result")) << got;
  EXPECT_TRUE(got["result"]["claimed"].is_null());
  // Reading the queue changes nothing and so announces nothing; the enqueue below raises exactly
  // one event.
  EXPECT_TRUE(shell.events_named(workspace::kQueueChangedEvent).empty());

  auto receiver = device_events.subscribe();
  const Json added =
      serve(call("quellmar/queue/sync",
                 {{"operation", {{"type", "enqueue"}, {"message", workspace::testing::message("m1", "T")}}}}));
  ASSERT_TRUE(added.contains("result")) << added;
  EXPECT_EQ(shell.events_named(workspace::kQueueChangedEvent).size(), 1u);

  EXPECT_EQ(serve(call("quellmar/queue/sync", Json::object())), error(kInvalidParams, "缺少队列操作"));
  // An operation that is present but null gets the same code as a missing one with a different
  // text, so the two are told apart.
  const Json null_operation = serve(call("quellmar/queue/sync", {{"operation", nullptr}}));
  EXPECT_EQ(null_operation["error"]["code"], kInvalidParams);
  EXPECT_NE(null_operation["error"]["message"], "缺少队列操作");
  const Json unknown = serve(call("quellmar/queue/sync", {{"operation", {{"type", "explode"}}}}));
  EXPECT_EQ(unknown["error"]["code"], kInvalidParams);
}

TEST_F(GatewayMethods, OtherMethodsAreLeftToTheSession) {
  EXPECT_EQ(serve(call("thread/start", Json::object())), "<no reply>");
  // A request that is not even an object is left unanswered too, not refused with an error.
  EXPECT_EQ(serve(Json::array()), "<no reply>");
  EXPECT_TRUE(is_gateway_method("quellmar/queue/sync"));
  // The name must match exactly; a trailing space is not trimmed.
  EXPECT_FALSE(is_gateway_method("quellmar/queue/sync "));
}

}  // namespace
}  // namespace quellmar::gateway
