/*
 * Checks the base helpers the rest of the program leans on: clock reading, random bytes and
 * tokens, event names, atomic file writes and the data folder. The file tests work on a real
 * temporary folder and look at what is left on disk after each write, including modes and stray
 * temporaries. The data folder test changes the environment of the whole process, so it puts the
 * earlier value back at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/files.hpp"
#include "core/random.hpp"

using namespace quellmar;
namespace fs = std::filesystem;

namespace {

TEST(Clock, now_is_positive_and_a_clock_before_the_epoch_reads_zero) {
  // The bound is in milliseconds; a clock that counted seconds would stay far below it.
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
  // The arguments are seconds and nanoseconds: -1 s plus 999,999,999 ns is still 1 ns before the
  // epoch, so the result is held at 0 instead of wrapping around as an unsigned number.
  EXPECT_EQ(detail::epoch_ms_from(-1, 999'999'999), 0u);
  EXPECT_EQ(detail::epoch_ms_from(-86400, 0), 0u);
  // Parts of a millisecond are cut off, not rounded: 1000 + 999 = 1999.
  EXPECT_EQ(detail::epoch_ms_from(1, 999'999'999), 1999u);
}

TEST(Random, tokens_are_two_version4_uuids_in_lowercase_hex) {
  // 12 + 1 + 3 + 1 + 15 = 32 digits without dashes. The fixed 4 is the version, and the digit from
  // 8 to b carries the variant bits.
  const std::regex uuid("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const auto token = random_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(std::regex_match(token.substr(0, 32), uuid)) << token;
  EXPECT_TRUE(std::regex_match(token.substr(32), uuid)) << token;
  EXPECT_NE(random_token(), token);
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A different length means unequal, even when one text begins with the other.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

TEST(Random, bytes_fill_every_size_asked_for) {
  // The system gives at most 256 bytes at a time: larger requests are
  // filled in parts.
  for (std::size_t n : {0u, 1u, 256u, 257u, 100'000u}) {
    const auto bytes = random_bytes(n);
    ASSERT_EQ(bytes.size(), n);
    // Sizes 0 and 1 have no 64-byte tail to look at, and two single random bytes are equal once in
    // 256 runs.
    if (n < 256) continue;
    // A tail left unfilled would stay zero.
    const auto tail = std::vector<unsigned char>(bytes.end() - 64, bytes.end());
    EXPECT_NE(tail, std::vector<unsigned char>(64, 0)) << n;
    EXPECT_NE(random_bytes(n), bytes) << n;
  }
}

TEST(Events, names_are_checked_before_emission) {
  for (const char* ok : {"queue-changed", "provider-message-codex", "quellmar/queue:x_1"}) {
    EXPECT_TRUE(core::is_valid_event_name(ok)) << ok;
  }
  // The empty name is refused as well, and so are bytes outside ASCII.
  for (const char* bad : {"", "has space", "quote\"", "emoji\xF0\x9F\x98\x80", "semi;colon"}) {
    EXPECT_FALSE(core::is_valid_event_name(bad)) << bad;
  }
}

// Gives each test a fresh folder under a random name, so runs side by side do not meet. GoogleTest
// calls TearDown even after a failed ASSERT in the test body, so the folder goes in that case too.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quellmar-files-" + uuid_v4_simple());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Files, atomic_write_replaces_whole_files_with_the_requested_mode) {
  const auto path = dir / "secret.key";
  ASSERT_TRUE(write_file_atomic(path, "first", 0600).ok());
  ASSERT_TRUE(write_file_atomic(path, "second", 0600).ok());
  EXPECT_EQ(read_file(path).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Files, a_failed_write_leaves_the_old_file_and_reports_the_system_error) {
  const auto path = dir / "kept.json";
  ASSERT_TRUE(write_file_atomic(path, "old").ok());
  ::chmod(dir.c_str(), 0500);  // the folder refuses new files
  // The old file itself stays writable; the write fails because it needs a new file in the folder.
  // The mode is restored before any assertion can leave the test, or TearDown could not empty the
  // folder.
  auto failed = write_file_atomic(path, "new");
  ::chmod(dir.c_str(), 0700);
  if (::geteuid() != 0) {  // root ignores the folder's mode
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().empty());
  }
  EXPECT_EQ(read_file(path).value(), failed.ok() ? "new" : "old");
  // A missing parent folder is an error; it is not created on the way.
  EXPECT_FALSE(write_file_atomic(dir / "missing" / "x", "y").ok());
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(Files, temporaries_left_by_an_interrupted_write_go_with_the_next_write_in_the_folder) {
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "secret"; };
  // Left behind by writers killed mid-write (one of another file).
  touch(".settings.json.0123456789ab.tmp");
  touch(".provider-configs.key.a1b2c3d4e5f6.tmp");
  // Not ours, or not temporaries: kept.
  touch(".settings.json.tmp");
  touch("notes.0123456789ab.tmp");
  // Differs from a real temporary only in its uppercase hex digits, which is enough to be kept.
  touch(".settings.json.0123456789AB.tmp");
  touch("settings.json");
  // A writer still at work holds a lock on its temporary file: kept too.
  const auto busy = dir / ".settings.json.fedcba987654.tmp";
  touch(busy.filename().string());
  // An flock lock belongs to this open descriptor, so a second open of the file meets it even
  // within one process. It must stay open until the write is over.
  const int held = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(write_file_atomic(dir / "other.json", "x").ok());
  ::close(held);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
  // Of the 7 files made, the 2 abandoned temporaries are gone; the other 5 and the new file
  // remain.
  EXPECT_EQ(left,
            (std::set<std::string>{".settings.json.tmp", "notes.0123456789ab.tmp", ".settings.json.0123456789AB.tmp",
                                   "settings.json", ".settings.json.fedcba987654.tmp", "other.json"}));
}

TEST(DataDir, follows_xdg_data_home_then_home) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Copied because the pointer from getenv may become invalid once setenv changes the variable.
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
  EXPECT_EQ(app_data_dir().value(), fs::path("/tmp/xdg-test/app.quellmar.client"));
  ::unsetenv("XDG_DATA_HOME");
  const std::string home = std::getenv("HOME");
  EXPECT_EQ(app_data_dir().value(), fs::path(home) / ".local/share/app.quellmar.client");
  // If the variable was unset at the start, it simply stays unset.
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

}  // namespace
