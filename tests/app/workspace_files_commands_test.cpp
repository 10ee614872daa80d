// The Git, preview and staging commands as the page calls them: arguments
// read by the dispatcher, answers written as the page expects, and the
// application's own folders wired in (the data directory that previews never
// serve, the staging folder in TMPDIR).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/dispatch_harness.hpp"
#include "support/temp_dir.hpp"

using namespace quellmar;
using quellmar::testing::DispatchHarness;
using quellmar::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The harness sits in an optional so that it can be built after the environment is changed and
// destroyed before the environment is restored.
class WorkspaceFileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the harness starts its threads.
    set("XDG_DATA_HOME", dir.path() / "data");
    set("TMPDIR", dir.path() / "tmp");
    harness.emplace();
  }
  void TearDown() override {
    // The harness goes first, because changing the environment while its threads may be reading it
    // is undefined behaviour.
    harness.reset();
    for (auto& [name, old] : saved) {
      // A variable that was not set before is removed again; an empty value would not be the same
      // thing.
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const fs::path& value) {
    // The pointer from getenv may become invalid at the next setenv, so the old value is copied
    // into a string before the variable is overwritten.
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Declared first and so destroyed last, after the harness that works inside it.
  TempDir dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::optional<DispatchHarness> harness;
};

TEST_F(WorkspaceFileCommands, git_commands_answer_branches_as_json) {
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  // The identity is passed on the command line, so the commit works on a machine where Git has no
  // user configured.
  const std::string git = "git -c user.name=T -c user.email=t@example.invalid -C '" + repo.string() + "' ";
  // "-b main" fixes the branch name whatever the machine's default is. A branch needs a commit to
  // point at, hence the empty one. Joined by &&, the commands give 0 only if each of them
  // succeeded.
  ASSERT_EQ(
      std::system(
          (git + "init -q -b main && " + git + "commit -q --allow-empty -m one && " + git + "branch topic").c_str()),
      0);

  auto listed = harness->call("git_list_branches", {{"cwd", repo.string()}});
  ASSERT_TRUE(listed.ok) << listed.payload;
  // Comparing the raw text also pins the order of the members and the absence of spaces.
  EXPECT_EQ(listed.payload, R"([{"name":"main","current":true},{"name":"topic","current":false}])");

  auto switched = harness->call("git_switch_branch", {{"cwd", repo.string()}, {"branch", "topic"}});
  ASSERT_TRUE(switched.ok) << switched.payload;
  EXPECT_EQ(switched.payload, R"({"name":"topic","current":true})");

  auto missing = harness->call("git_switch_branch", {{"cwd", repo.string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.payload, "command git_switch_branch missing required key branch");
}

// The working directory is the parent of the application's folder, so the token lies inside it and
// is also named in sessionPaths. Either would normally allow a preview, yet it must be refused.
// The readme beside it shows that the parent itself is served.
TEST_F(WorkspaceFileCommands, previews_never_open_the_application_data_directory) {
  dir.write("data/app.quellmar.client/gateway-token", "secret");
  dir.write("data/readme.txt", "hello");
  const std::string cwd = (dir.path() / "data").string();

  auto served =
      harness->call("provider_read_file", {{"path", "readme.txt"}, {"cwd", cwd}, {"sessionPaths", Json::array()}});
  ASSERT_TRUE(served.ok) << served.payload;
  // The five bytes of "hello" become eight base64 characters: three bytes give four, and the last
  // two give three and one "=".
  EXPECT_EQ(
      served.payload,
      R"({"name":"readme.txt","mimeType":"text/plain; charset=utf-8","size":5,"dataUrl":"data:text/plain; charset=utf-8;base64,aGVsbG8="})");

  auto refused = harness->call("provider_read_file", {{"path", "app.quellmar.client/gateway-token"},
                                                      {"cwd", cwd},
                                                      {"sessionPaths", {"app.quellmar.client/gateway-token"}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "只能预览当前工作目录或会话内的文件");

  // A value of the wrong type is refused while the arguments are read, with the command and the
  // argument named in the message.
  auto wrong = harness->call("provider_read_file", {{"path", "readme.txt"}, {"cwd", cwd}, {"sessionPaths", "x"}});
  EXPECT_EQ(
      wrong.payload,
      "invalid args `sessionPaths` for command `provider_read_file`: invalid type: string \"x\", expected a sequence");
}

TEST_F(WorkspaceFileCommands, staging_writes_into_the_temporary_directory) {
  // "aGk=" decodes to the two bytes "hi", which agrees with the declared size.
  const Json upload = {
      {"name", "notes.txt"}, {"mimeType", "text/plain"}, {"size", 2}, {"dataUrl", "data:text/plain;base64,aGk="}};
  auto staged = harness->call("provider_stage_attachment", {{"upload", upload}});
  ASSERT_TRUE(staged.ok) << staged.payload;
  const Json answer = Json::parse(staged.payload);
  // Only the folder is compared, so the test does not depend on the file name that staging
  // chooses.
  EXPECT_EQ(fs::path(answer["path"].get<std::string>()).parent_path(), dir.path() / "tmp" / "quellmar-attachments");
  EXPECT_EQ(answer.size(), 4u) << "no preview or data URL members";

  Json sized = upload;
  // The copy differs from the accepted upload in its size alone, so the negative number must be
  // the cause of the refusal.
  sized["size"] = -2;
  auto refused = harness->call("provider_stage_attachment", {{"upload", sized}});
  EXPECT_EQ(refused.payload,
            "invalid args `upload` for command `provider_stage_attachment`: invalid value: integer `-2`, expected u64");
}

TEST_F(WorkspaceFileCommands, the_picker_goes_through_the_shells_file_dialog) {
  // The length is given because the picture contains zero bytes. Without it the string would end
  // at the first one, after 7 of the 43 bytes.
  const auto picture =
      dir.write("pictures/scan.gif",
                std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x00\x00\x00\x00\x00,"
                            "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                            43));
  harness->shell.on_file_dialog = [&](const shell::FileDialogOptions&, shell::FileDialogDone done) {
    done({picture.string()});
  };
  auto picked = harness->call("provider_pick_and_stage_attachments", {{"pickerMode", "image"}});
  ASSERT_TRUE(picked.ok) << picked.payload;
  const Json list = Json::parse(picked.payload);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "scan.gif");
  EXPECT_EQ(list[0]["mimeType"], "image/gif");
  // The preview is a JPEG made from the picture, while dataUrl keeps the GIF type.
  EXPECT_TRUE(list[0]["previewDataUrl"].get<std::string>().starts_with("data:image/jpeg;base64,"));
  EXPECT_TRUE(list[0]["dataUrl"].get<std::string>().starts_with("data:image/gif;base64,"));
  EXPECT_EQ(fs::path(list[0]["path"].get<std::string>()).parent_path(), dir.path() / "tmp" / "quellmar-attachments");

  // Taken before the second pick, so it holds the first request alone.
  const auto dialogs = harness->shell.file_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].multiple);
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "图片");

  // A shell that shows no dialog drops the request.
  harness->shell.on_file_dialog = nullptr;
  // The callback is dropped without being called, and the command must then end with an error
  // rather than wait for an answer that cannot come.
  auto vanished = harness->call("provider_pick_and_stage_attachments", {{"pickerMode", "document"}});
  EXPECT_EQ(vanished.payload, "系统附件选择器已关闭");
}

}  // namespace
