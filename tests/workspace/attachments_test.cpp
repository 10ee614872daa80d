// Attachment staging: the checks and their texts, the names given to staged
// files, the privacy of the staging folder and what is cleared from it.

#include "workspace/attachments.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include "files_test_support.hpp"
#include "workspace/data_url.hpp"

namespace quellmar::workspace {
namespace {

namespace fs = std::filesystem;
using testing::block_on;
using testing::read_all;
using testing::TempDir;

AttachmentUpload upload(std::string name, std::string_view content, std::string mime = "text/plain") {
  return AttachmentUpload{std::move(name), std::move(mime), content.size(), make_data_url("text/plain", content)};
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class StagingTest : public ::testing::Test {
 protected:
  Result<StagedAttachment> stage(AttachmentUpload u) {
    return block_on(runtime, [&] { return stage_attachment(runtime, staging, u); });
  }
  std::string refusal(AttachmentUpload u) {
    auto staged = stage(std::move(u));
    return staged.ok() ? "(staged " + staged->path + ")" : staged.error();
  }
  // The part of the staged file's name after the random prefix.
  static std::string staged_name(const StagedAttachment& staged) {
    const std::string file = fs::path(staged.path).filename().string();
    EXPECT_TRUE(std::regex_match(file.substr(0, 33), std::regex("[0-9a-f]{32}-"))) << file;
    return file.substr(33);
  }
  std::size_t staged_count() const {
    if (!fs::exists(staging)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(staging), fs::directory_iterator()));
  }

  core::Runtime runtime{2};
  TempDir dir;
  fs::path staging = dir.path() / "tmp" / "quellmar-attachments";
};

TEST_F(StagingTest, writes_the_content_privately_and_answers_the_upload_unchanged) {
  auto staged =
      stage(AttachmentUpload{"../../secret/notes.txt", "text/x-notes", 999, make_data_url("text/plain", "hello")});
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(fs::path(staged->path).parent_path(), staging);
  EXPECT_EQ(staged_name(*staged), "notes.txt");
  EXPECT_EQ(read_all(staged->path), "hello");
  EXPECT_EQ(mode_of(staging), 0700u);
  EXPECT_EQ(mode_of(staged->path), 0600u);
  EXPECT_EQ(
      json::to_text(to_json(*staged)),
      R"({"name":"../../secret/notes.txt","mimeType":"text/x-notes","size":999,"path":")" + staged->path + R"("})");
}

TEST_F(StagingTest, checks_size_and_data_url_in_order) {
  const std::string six_mib(6 * 1024 * 1024, 'x');
  const struct {
    AttachmentUpload upload;
    const char* error;
  } cases[] = {
      {{"a.txt", "text/plain", kAttachmentLimit + 1, "not even a data url"}, "单个文件不能超过 5 MB"},
      {{"a.txt", "text/plain", 0, make_data_url("text/plain", six_mib)}, "单个文件不能超过 5 MB"},
      {{"a.txt", "text/plain", 1, "data:text/plain;base64"}, "文件数据格式无效"},
      {{"a.txt", "text/plain", 1, "data:text/plain;BASE64,aGk="}, "文件必须使用 base64 data URL 上传"},
      {{"a.txt", "text/plain", 1, "data:text/plain,hi"}, "文件必须使用 base64 data URL 上传"},
      {{"a.txt", "text/plain", 1, "DATA:text/plain;base64,aGk="}, "文件必须使用 base64 data URL 上传"},
      {{"a.txt", "text/plain", 1, "data:text/plain;base64,aGk"}, "文件内容解码失败"},
      {{"a.txt", "text/plain", 1, "data:text/plain;base64,aGVs\nbG8="}, "文件内容解码失败"},
      {{"a.txt", "text/plain", 1, "data:text/plain;base64,a,Gk="}, "文件内容解码失败"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.upload), c.error) << c.upload.data_url.substr(0, 40);
  EXPECT_EQ(staged_count(), 0u) << "a refused upload leaves nothing behind";

  auto exact = stage(upload("big.bin", std::string(kAttachmentLimit, 'x')));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(fs::file_size(exact->path), kAttachmentLimit);

  auto empty = stage({"empty.txt", "text/plain", 0, "data:;base64,"});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(fs::file_size(empty->path), 0u);

  auto with_parameters = stage({"p.txt", "text/plain", 2, "data:text/plain;charset=utf-8;base64,aGk="});
  ASSERT_TRUE(with_parameters.ok()) << with_parameters.error();
  EXPECT_EQ(read_all(with_parameters->path), "hi");
}

TEST_F(StagingTest, names_are_made_safe) {
  const std::string long_name = std::string(3990, 'a') + ".pdf.secret";
  const struct {
    std::string name, staged;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../x", "x"},
      {"/etc/passwd", "passwd"},
      {"报告 2024.pdf", "___2024.pdf"},
      {std::string("a\0b.txt", 7), "a_b.txt"},
      {"..\\..\\win.ini", ".._.._win.ini"},
      {"x/.", "x"},
      {"", "attachment"},
      {"/", "attachment"},
      {"a/..", "attachment"},
      {"..", "attachment"},
      {std::string(200, 'n') + ".txt", std::string(120, 'n')},
      {long_name, std::string(120, 'a')},
  };
  for (const auto& c : cases) {
    auto staged = stage(upload(c.name, "x"));
    ASSERT_TRUE(staged.ok()) << c.name.substr(0, 40) << ": " << staged.error();
    EXPECT_EQ(staged_name(*staged), c.staged) << c.name.substr(0, 40);
    EXPECT_EQ(staged->name, c.name) << "the answer keeps the upload's name";
    EXPECT_EQ(fs::path(staged->path).parent_path(), staging);
  }
}

TEST_F(StagingTest, two_uploads_of_one_name_are_kept_apart) {
  auto first = stage(upload("same.txt", "one"));
  auto second = stage(upload("same.txt", "two"));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(read_all(first->path), "one");
  EXPECT_EQ(read_all(second->path), "two");
}

TEST_F(StagingTest, an_existing_staging_folder_is_made_private_again) {
  fs::create_directories(staging);
  ::chmod(staging.c_str(), 0777);
  ASSERT_TRUE(stage(upload("a.txt", "x")).ok());
  EXPECT_EQ(mode_of(staging), 0700u);
}

TEST_F(StagingTest, a_staging_folder_that_is_a_symbolic_link_is_refused) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(staging.parent_path());
  fs::create_directory_symlink(elsewhere, staging);

  const std::string error = refusal(upload("a.txt", "x"));
  EXPECT_EQ(error.rfind("无法创建附件目录: ", 0), 0u) << error;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(StagingTest, a_staging_folder_of_another_user_is_refused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directories(staging);
  ASSERT_EQ(::chown(staging.c_str(), 65534, 65534), 0);
  EXPECT_EQ(refusal(upload("a.txt", "x")).rfind("无法创建附件目录: ", 0), 0u);
  EXPECT_EQ(staged_count(), 0u);
}

TEST_F(StagingTest, staged_files_of_earlier_runs_stay_and_only_half_written_ones_are_cleaned) {
  // A folder as an earlier run left it: a staged file and one cut off while
  // it was written.
  const auto leave_files_in = [](const fs::path& folder) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    for (const char* name : {"0123-old.txt", ".partial-4567-cut.txt"}) std::ofstream(folder / name) << "old";
  };
  const auto names_in = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto file_of = [](const Result<StagedAttachment>& staged) {
    return fs::path(staged->path).filename().string();
  };

  // Alone, the first staging of a run cleans only what an ended run cut off
  // mid-write: an older conversation's staged file is still there.
  leave_files_in(staging);
  auto first = stage(upload("first.txt", "1"));
  auto second = stage(upload("second.txt", "2"));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(read_all(first->path), "1");
  EXPECT_EQ(read_all(staging / "0123-old.txt"), "old");
  EXPECT_EQ(names_in(staging), sorted({".lock", "0123-old.txt", file_of(first), file_of(second)}));

  // Another application runs and holds its folder: even its half-written
  // file stays, it may be writing it now.
  staging = dir.path() / "tmp2" / "quellmar-attachments";
  leave_files_in(staging);
  const int other = ::open((staging / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  auto beside = stage(upload("new.txt", "new"));
  ::close(other);
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_EQ(names_in(staging), sorted({".lock", ".partial-4567-cut.txt", "0123-old.txt", file_of(beside)}));
}

TEST(StagingFolder, lies_in_the_users_own_temporary_folder) {
  const struct {
    std::map<std::string, std::string> env;
    const char* dir;
  } cases[] = {
      {{{"TMPDIR", "/var/tmp/u"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/var/tmp/u/quellmar-attachments"},
      // The runtime folder is emptied at logout: never used.
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/tmp/quellmar-attachments"},
      {{{"TMPDIR", ""}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/tmp/quellmar-attachments"},
      {{}, "/tmp/quellmar-attachments"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_staging_dir(core::map_env_lookup(c.env)), c.dir);
}

TEST(AttachmentUploadReading, refuses_records_of_the_wrong_shape) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"mimeType":"a","size":1,"dataUrl":"d"})", "missing field `name`"},
      {R"({"name":"n","mimeType":"a","dataUrl":"d"})", "missing field `size`"},
      {R"({"name":"n","mimeType":"a","size":1.5,"dataUrl":"d"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"n","mimeType":"a","size":-1,"dataUrl":"d"})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":3,"mimeType":"a","size":1,"dataUrl":"d"})", "invalid type: integer `3`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct AttachmentUpload"},
  };
  for (const auto& c : cases) {
    auto read = json::read<AttachmentUpload>(*json::parse(c.json));
    ASSERT_FALSE(read.ok()) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
  auto ok =
      json::read<AttachmentUpload>(*json::parse(R"({"name":"n","mimeType":"a","size":7,"dataUrl":"d","extra":1})"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size, 7u);
}

}  // namespace
}  // namespace quellmar::workspace
