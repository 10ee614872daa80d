// Local file previews: what a link may name, how the answer looks, and the
// refusals (outside the working directory, symbolic links leading out, the
// application data directory, files over the limit).

#include "workspace/file_preview.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files_test_support.hpp"
#include "workspace/data_url.hpp"
#include "workspace/file_types.hpp"

namespace quellmar::workspace {
namespace {

namespace fs = std::filesystem;
using testing::block_on;
using testing::TempDir;

// Asks preview_local_file for real files in a temporary tree and checks either the answer or the
// refusal text. Each test writes its files through dir, then calls preview() or refusal(), which
// run the coroutine on runtime and wait for it. The working directory is the folder "project" one
// level below the temporary directory, so a test can place files beside it that exist but lie
// outside. The scope is passed on each call, so a test that protects a directory has to set it
// before asking. The last tests check the file type, path and base64 helpers directly, without the
// fixture.
class FilePreviewTest : public ::testing::Test {
 protected:
  FilePreviewTest() {
    cwd = dir.path() / "project";
    fs::create_directories(cwd);
  }

  Result<LocalFilePreview> preview(const std::string& link, std::vector<std::string> session_paths = {},
                                   std::string work_dir = {}) {
    // An empty work_dir stands for the project folder, so this helper cannot pass on an empty
    // working directory.
    if (work_dir.empty()) work_dir = cwd.string();
    // The lambda captures by reference; that holds because block_on waits for the value before
    // this frame ends.
    return block_on(runtime, [&] { return preview_local_file(runtime, scope, link, work_dir, session_paths); });
  }
  // Folds both outcomes into one string: a file that is served by mistake shows up as "(served
  // name)" in the failed comparison, and the value is read only when there is one.
  std::string refusal(const std::string& link, std::vector<std::string> session_paths = {}) {
    auto answer = preview(link, std::move(session_paths));
    return answer.ok() ? "(served " + answer->name + ")" : answer.error();
  }

  core::Runtime runtime{2};
  TempDir dir;
  fs::path cwd;
  PreviewScope scope{{}};  // the data directory of this machine plays no part here
};

TEST_F(FilePreviewTest, serves_files_of_the_working_directory_with_their_types) {
  dir.write("project/src/main.rs", "fn main() {}\n");
  // The eight signature bytes and "fake" make 12 bytes, the size checked below. No image follows
  // the signature, so the answer cannot depend on decoding one.
  dir.write("project/PHOTO.PNG", "\x89PNG\r\n\x1a\nfake");
  dir.write("project/docs/notes.MD", "# notes");
  dir.write("project/archive.tar.gz", "gz");
  dir.write("project/.bashrc", "set -e");
  dir.write("project/data.json", "{}");
  dir.write("project/logo.svg", "<svg/>");
  // The text types carry a charset and the others do not. The second link shows that surrounding
  // blanks and line ends are dropped and dot segments resolved, and names keep the letter case of
  // the file.
  const struct {
    std::string link, name, mime;
  } cases[] = {
      {"src/main.rs", "main.rs", "text/plain; charset=utf-8"},
      {"  ./src/../src/main.rs\n", "main.rs", "text/plain; charset=utf-8"},
      {"PHOTO.PNG", "PHOTO.PNG", "image/png"},
      {"docs/notes.MD", "notes.MD", "text/markdown; charset=utf-8"},
      {"archive.tar.gz", "archive.tar.gz", "application/octet-stream"},
      {".bashrc", ".bashrc", "application/octet-stream"},
      {"data.json", "data.json", "application/json; charset=utf-8"},
      {"logo.svg", "logo.svg", "image/svg+xml; charset=utf-8"},
      {(cwd / "src/main.rs").string(), "main.rs", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto answer = preview(c.link);
    // Stops before the value is read when there is none. The streamed message, with its call to
    // error(), is evaluated only if the assertion fails.
    ASSERT_TRUE(answer.ok()) << c.link << ": " << answer.error();
    EXPECT_EQ(answer->name, c.name) << c.link;
    EXPECT_EQ(answer->mime_type, c.mime) << c.link;
  }

  auto png = preview("PHOTO.PNG");
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->size, 12u);
  EXPECT_EQ(png->data_url, "data:image/png;base64," + base64_encode("\x89PNG\r\n\x1a\nfake"));
  // Fixes the member names and their order. The 13 bytes of the source give four full base64
  // groups and one byte left over, hence the 20 characters ending in "==".
  EXPECT_EQ(
      json::to_text(to_json(*preview("src/main.rs"))),
      R"({"name":"main.rs","mimeType":"text/plain; charset=utf-8","size":13,"dataUrl":"data:text/plain; charset=utf-8;base64,Zm4gbWFpbigpIHt9Cg=="})");
}

TEST_F(FilePreviewTest, file_urls_name_local_paths) {
  dir.write("project/my notes.txt", "hi");
  // The path on disk has a real space; "%20" stands only in the link and has to be decoded before
  // the file is looked up.
  const std::string file = (cwd / "my%20notes.txt").string();
  EXPECT_EQ(preview("file://" + file)->name, "my notes.txt");
  EXPECT_EQ(preview("FILE://localhost" + file)->name, "my notes.txt");
  EXPECT_EQ(preview("file:" + file)->name, "my notes.txt");
  // Unescaped spaces, and below them unescaped Chinese characters, are taken as they stand.
  EXPECT_EQ(preview("file://" + (cwd / "my notes.txt").string())->name, "my notes.txt");
  dir.write("project/报告 2024.txt", "hi");
  EXPECT_EQ(preview("file://" + (cwd / "报告 2024.txt").string())->name, "报告 2024.txt");
  // Another host, a port after localhost and a bracket that is never closed all make the link
  // itself invalid, so the message differs from the one for a missing file.
  EXPECT_EQ(refusal("file://elsewhere" + file), "本机文件链接无效");
  EXPECT_EQ(refusal("file://localhost:8080" + file), "本机文件链接无效");
  EXPECT_EQ(refusal("file://[::1" + file), "本机文件链接无效");
}

TEST_F(FilePreviewTest, refuses_what_lies_outside_the_working_directory_and_session_paths) {
  dir.write("project/inside.txt", "in");
  const auto outside = dir.write("outside.txt", "out");
  // "project-old" begins with the text "project", so comparing paths as plain strings would let it
  // through; whole path components have to match.
  const auto sibling = dir.write("project-old/x.txt", "prefix of the name, not a parent");
  fs::create_symlink(outside, cwd / "leak.txt");
  // Makes "up/outside.txt" look like a path below the working directory, although it resolves to
  // the file beside it.
  fs::create_symlink(dir.path(), cwd / "up");

  const std::string refused = "只能预览当前工作目录或会话内的文件";
  EXPECT_EQ(refusal(outside.string()), refused);
  EXPECT_EQ(refusal("../outside.txt"), refused);
  EXPECT_EQ(refusal(sibling.string()), refused);
  EXPECT_EQ(refusal("leak.txt"), refused) << "a symbolic link inside that points out";
  EXPECT_EQ(refusal("up/outside.txt"), refused);
  EXPECT_EQ(refusal("/etc/passwd"), refused);
  // The length of 29 keeps the NUL and the text behind it. Without it the string would end at
  // "inside.txt", which exists and would be served.
  EXPECT_EQ(refusal(std::string("inside.txt\0/../../outside.txt", 29)), "文件不存在或无法访问");

  // A link from outside that resolves into the working directory is fine.
  fs::create_symlink(cwd / "inside.txt", dir.path() / "into.txt");
  // The name is that of the resolved file, not of the link that led to it.
  EXPECT_EQ(preview((dir.path() / "into.txt").string())->name, "inside.txt");
}

TEST_F(FilePreviewTest, a_session_path_allows_itself_and_nothing_beside_or_below_it) {
  const auto staged = dir.write("staging/abc-photo.png", "png");
  const auto neighbour = dir.write("staging/other.png", "png");
  const auto folder_file = dir.write("shared/deep/file.txt", "x");

  // Four spellings of one file: plain path, file URL, path relative to the working directory, and
  // path with blanks around it. Each has to resolve to the same file as the link.
  for (const std::string& session_path : std::vector<std::string>{
           staged.string(), "file://" + staged.string(), "../staging/abc-photo.png", " " + staged.string() + " "}) {
    // The first entry names nothing on disk; it has to be passed over without ending the search
    // for a match.
    auto answer = preview(staged.string(), {"missing/nothing.txt", session_path});
    ASSERT_TRUE(answer.ok()) << session_path << ": " << answer.error();
    EXPECT_EQ(answer->name, "abc-photo.png");
  }
  EXPECT_EQ(refusal(neighbour.string(), {staged.string()}), "只能预览当前工作目录或会话内的文件");
  // A folder among the session paths does not open the files below it.
  EXPECT_EQ(refusal(folder_file.string(), {(dir.path() / "shared").string()}), "只能预览当前工作目录或会话内的文件");
}

TEST_F(FilePreviewTest, the_application_data_directory_is_never_served) {
  // A working directory of the home folder holds the data directory; a
  // session path naming one of its files does not open it either.
  const fs::path data_dir = cwd / ".local/share/app.quellmar.client";
  // This file lies below the working directory, so the working directory rule alone would serve
  // it; the protected list has to win.
  const auto key = dir.write("project/.local/share/app.quellmar.client/provider-configs.key", "secret");
  scope.protected_dirs = {data_dir};
  EXPECT_EQ(refusal(key.string()), "只能预览当前工作目录或会话内的文件");
  EXPECT_EQ(refusal(key.string(), {key.string()}), "只能预览当前工作目录或会话内的文件");
  // The link's own path is outside the protected directory, so the refusal has to come from the
  // resolved target.
  fs::create_symlink(key, cwd / "innocent.txt");
  EXPECT_EQ(refusal("innocent.txt"), "只能预览当前工作目录或会话内的文件");
}

TEST_F(FilePreviewTest, the_kernels_files_are_never_served_whatever_the_working_directory) {
  // Reached directly, through the working directory, and through a link.
  const std::string environ = "/proc/" + std::to_string(::getpid()) + "/environ";
  fs::create_symlink("/proc/self", cwd / "me");
  // Pairs of link and working directory. In each pair the link lies inside the working directory
  // as written, so being inside is not enough to be served.
  const std::pair<std::string, std::string> cases[] = {
      {environ, "/proc"}, {"environ", "/proc/self"}, {"me/environ", cwd.string()}, {"/sys", "/"}, {"null", "/dev"},
  };
  for (const auto& [link, work_dir] : cases) {
    auto answer = preview(link, {}, work_dir);
    ASSERT_FALSE(answer.ok()) << link << " in " << work_dir;
    EXPECT_EQ(answer.error(), "只能预览当前工作目录或会话内的文件") << link << " in " << work_dir;
  }
}

TEST_F(FilePreviewTest, sizes_at_and_over_the_limit) {
  // The limit is inclusive: exactly kPreviewLimit bytes are served and one byte more is refused.
  dir.write("project/exact.bin", std::string(kPreviewLimit, 'x'));
  dir.write("project/over.bin", std::string(kPreviewLimit + 1, 'x'));
  dir.write("project/empty.txt", "");

  auto exact = preview("exact.bin");
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->size, kPreviewLimit);
  EXPECT_EQ(refusal("over.bin"), "预览文件不能超过 5 MB");
  auto empty = preview("empty.txt");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size, 0u);
  // An empty file is a valid preview whose data URL ends right after the comma.
  EXPECT_EQ(empty->data_url, "data:text/plain; charset=utf-8;base64,");
}

TEST_F(FilePreviewTest, things_that_are_not_previewable_files) {
  // Opening a pipe for reading normally blocks until someone writes. If that happened here,
  // block_on would give up after 60 seconds and abort the test program.
  ASSERT_EQ(::mkfifo((cwd / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(refusal(""), "该链接不是普通文件") << "the working directory itself";
  EXPECT_EQ(refusal("pipe"), "该链接不是普通文件") << "must not wait for a writer";
  EXPECT_EQ(refusal("missing.txt"), "文件不存在或无法访问");

  // "x.txt" does not exist either, so the message shows that the missing working directory is
  // reported first.
  auto no_cwd = preview("x.txt", {}, (dir.path() / "gone").string());
  ASSERT_FALSE(no_cwd.ok());
  EXPECT_EQ(no_cwd.error(), "当前会话的工作目录不存在");
}

TEST(FileTypes, mime_types_by_extension) {
  // These are bare types; the charset seen in previews is not part of this function's result. A
  // single leading dot starts no extension, while "..md" has one. "dir.png/" still counts as
  // "dir.png", but "x.png/.." has no last name to read.
  const struct {
    const char* path;
    const char* mime;
  } cases[] = {
      {"a.png", "image/png"},
      {"A.JPG", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"d/x.webp", "image/webp"},
      {"g.GiF", "image/gif"},
      {"doc.pdf", "application/pdf"},
      {"p.HTM", "text/html"},
      {"x.yaml", "text/plain"},
      {"x.swift", "text/plain"},
      {"s.mp3", "audio/mpeg"},
      {"v.webm", "video/webm"},
      {"a.tar.gz", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"..md", "text/markdown"},
      {"Makefile", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"dir.png/", "image/png"},
      {"x.png/..", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"a.p\xffg", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_extension(c.path), c.mime) << c.path;
}

TEST(FileTypes, last_path_components) {
  // Trailing slashes and "." are skipped, a final ".." leaves no name, and a backslash is an
  // ordinary character.
  const struct {
    const char* path;
    std::optional<std::string_view> last;
  } cases[] = {
      {"a/b.txt", "b.txt"}, {"../../secret/notes.txt", "notes.txt"},
      {"a/b/", "b"},        {"a/b/.", "b"},
      {"a//b", "b"},        {"", std::nullopt},
      {"/", std::nullopt},  {"a/..", std::nullopt},
      {".", std::nullopt},  {"..\\x", "..\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_path_component(c.path), c.last) << c.path;
}

TEST(DataUrls, base64_is_strict) {
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode(""), "");
  // "aGl=" differs from "aGk=" only in the two spare bits of its last letter (l is 37, k is 36),
  // which must be zero. The others have missing, extra or misplaced padding, white space, or a
  // character of the URL alphabet.
  for (const char* bad : {"aGk", "aGk==", "aG k=", "aGk=\n", "aGl=", "a-k=", "====", "aGk=aGk="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  // The length is given because of the NUL byte. The 24 bits split into 63, 48, 0 and 1, which are
  // "/", "w", "A" and "B".
  EXPECT_EQ(base64_encode(std::string("\xff\x00\x01", 3)), "/wAB");
}

}  // namespace
}  // namespace quellmar::workspace
