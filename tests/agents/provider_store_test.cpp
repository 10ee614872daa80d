/*
 * Seals the provider configuration under a key kept in a file beside it, and checks what each kind
 * of damage or file failure does. A save or read first obtains the key, making one if it is
 * missing, then seals or opens a text of the form "v1.", nonce, full stop, sealed bytes. Opening
 * goes in stages, each with its own error text, so the tests can tell how far a damaged file got.
 * A missing or blank file is no error but reads as nothing stored. Tests work on the files
 * directly, between calls to the store.
 */
#include "agents/settings/provider_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <set>
#include <thread>

#include "support/test_support.hpp"

namespace quellmar::agents {
namespace {

using quellmar::testing::read_all;
using quellmar::testing::TempDir;

// Keeps the permission bits alone, without the file type, so the result compares directly with
// 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class ProviderStore : public ::testing::Test {
 protected:
  ProviderStorePaths paths() const { return *provider_config_store_paths(dir.path() / "data"); }
  // The names in these two helpers must match those that paths() yields, or a test would alter a
  // file the store does not read.
  void write_sealed(const std::string& content) const { dir.write("data/provider-configs.enc", content); }
  void write_key(const std::string& bytes) const { dir.write("data/provider-configs.key", bytes); }
  // The check is not fatal, so a read that unexpectedly succeeds returns "<ok>" and the caller's
  // comparison fails too, without asking a good result for its error.
  std::string read_error() const {
    auto r = read_encrypted_provider_configs(paths());
    EXPECT_FALSE(r.ok());
    return r.ok() ? std::string("<ok>") : r.error();
  }

  TempDir dir;
};

TEST_F(ProviderStore, a_saved_document_reads_back_and_both_files_are_private) {
  const std::string doc = R"({"codex":[{"id":"a","token":"sk-secret"}],"cursor":[],"grok":[]})";
  ASSERT_TRUE(save_encrypted_provider_configs(paths(), doc).ok());

  auto back = read_encrypted_provider_configs(paths());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->value(), doc);

  const std::string sealed = read_all(paths().sealed);
  EXPECT_EQ(sealed.substr(0, 3), "v1.");
  // Three characters of version and sixteen of nonce put the second full stop at index 19.
  EXPECT_EQ(sealed[19], '.');
  EXPECT_EQ(sealed.find("sk-secret"), std::string::npos);
  EXPECT_EQ(sealed.find('\n'), std::string::npos);
  EXPECT_EQ(read_all(paths().key).size(), 32u);
  EXPECT_EQ(mode_of(paths().sealed), 0600u);
  EXPECT_EQ(mode_of(paths().key), 0600u);
}

// Each save takes a new nonce, so equal texts cannot be recognised by comparing the files.
TEST_F(ProviderStore, saving_the_same_text_twice_gives_different_files_that_both_read_back) {
  ASSERT_TRUE(save_encrypted_provider_configs(paths(), "same").ok());
  const std::string first = read_all(paths().sealed);
  ASSERT_TRUE(save_encrypted_provider_configs(paths(), "same").ok());
  const std::string second = read_all(paths().sealed);
  EXPECT_NE(first, second);
  EXPECT_EQ(read_encrypted_provider_configs(paths())->value(), "same");
}

TEST_F(ProviderStore, empty_and_non_json_texts_are_stored_as_they_are) {
  ASSERT_TRUE(save_encrypted_provider_configs(paths(), "").ok());
  // "v1." + 16 nonce characters + "." + 24 characters for the tag alone.
  EXPECT_EQ(read_all(paths().sealed).size(), 3u + 16 + 1 + 24);
  auto empty = read_encrypted_provider_configs(paths());
  // The inner value must be present: an empty document is something stored, unlike a missing file.
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ(empty->value(), "");

  ASSERT_TRUE(save_encrypted_provider_configs(paths(), "plain words, 中文").ok());
  EXPECT_EQ(read_encrypted_provider_configs(paths())->value(), "plain words, 中文");
}

// A read with nothing to open returns before it asks for a key, so merely looking leaves no key
// file behind.
TEST_F(ProviderStore, nothing_stored_reads_as_null_without_making_a_key) {
  auto none = read_encrypted_provider_configs(paths());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(std::filesystem::exists(paths().key));

  // Blank includes Unicode white space: the ideographic and no-break spaces and the line
  // separator.
  for (const char* blank : {" \n\t\r\n", "\u3000\n", "\u00A0 \u2028"}) {
    write_sealed(blank);
    none = read_encrypted_provider_configs(paths());
    ASSERT_TRUE(none.ok()) << blank;
    EXPECT_FALSE(none->has_value()) << blank;
  }
}

// The rows follow the stages of opening: version, separator, nonce text, nonce length, sealed
// text, then the check of the seal. An earlier fault hides later ones.
TEST_F(ProviderStore, damaged_sealed_files_are_refused_with_their_texts) {
  ASSERT_TRUE(save_encrypted_provider_configs(paths(), R"({"codex":[]})").ok());
  const std::string good = read_all(paths().sealed);
  const std::string nonce = good.substr(3, 16);
  // The sealed field starts at 20. The 12-byte document and its 16-byte tag make 28 bytes, so 40
  // characters ending in "==", which is the padding that one row removes. Cutting four characters
  // leaves valid base64 for 27 bytes, so that row gets as far as the seal.
  const std::string sealed = good.substr(20);
  // 16 zero bytes: a nonce of the wrong length.
  const std::string long_nonce = "AAAAAAAAAAAAAAAAAAAAAA==";
  std::string flipped = good;
  // Index 25 lies inside the sealed field, away from its padding. Swapping one base64 letter for
  // another keeps the text decodable, so only the seal can notice.
  flipped[25] = flipped[25] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, content, error;
  } cases[] = {
      {"leading space", " " + good, "Provider 加密配置版本不受支持"},
      {"other version", "v2." + good.substr(3), "Provider 加密配置版本不受支持"},
      {"too short", "v1", "Provider 加密配置版本不受支持"},
      {"no separator", "v1." + nonce + sealed, "Provider 加密配置格式无效"},
      {"nonce not base64", "v1.!!!!" + nonce.substr(4) + "." + sealed, "Provider 加密配置随机数无效"},
      {"nonce with a line break", "v1." + nonce.substr(0, 8) + "\n" + nonce.substr(8) + "." + sealed,
       "Provider 加密配置随机数无效"},
      {"nonce of 16 bytes", "v1." + long_nonce + "." + sealed, "Provider 加密配置随机数长度无效"},
      {"empty nonce", "v1.." + sealed, "Provider 加密配置随机数长度无效"},
      {"line end after the sealed field", good + "\n", "Provider 加密配置密文无效"},
      {"second full stop", good + ".AAAA", "Provider 加密配置密文无效"},
      {"padding removed", good.substr(0, good.find('=')), "Provider 加密配置密文无效"},
      {"empty sealed field", "v1." + nonce + ".", "Provider 加密配置校验失败"},
      {"sealed field under 16 bytes", "v1." + nonce + ".AAAA", "Provider 加密配置校验失败"},
      {"one character changed", flipped, "Provider 加密配置校验失败"},
      {"truncated by four characters", good.substr(0, good.size() - 4), "Provider 加密配置校验失败"},
  };
  for (const auto& c : cases) {
    write_sealed(c.content);
    EXPECT_EQ(read_error(), c.error) << c.name;
  }
}

TEST_F(ProviderStore, base64_with_stray_trailing_bits_is_refused) {
  // 17 bytes encode to 24 characters ending in "==": the character before
  // the padding carries 4 unused bits, which must be zero.
  const std::string canonical = "AAAAAAAAAAAAAAAAAAAAAA==";
  // B stands for 1, which sets one of the unused bits. Both texts would give the same bytes in a
  // lenient decoder; here the first gets as far as the seal check and this one is refused while
  // decoding.
  const std::string stray = "AAAAAAAAAAAAAAAAAAAAAB==";
  ASSERT_TRUE(save_encrypted_provider_configs(paths(), "x").ok());
  const std::string nonce = read_all(paths().sealed).substr(3, 16);
  write_sealed("v1." + nonce + "." + canonical);
  EXPECT_EQ(read_error(), "Provider 加密配置校验失败");
  write_sealed("v1." + nonce + "." + stray);
  EXPECT_EQ(read_error(), "Provider 加密配置密文无效");
}

TEST_F(ProviderStore, a_document_sealed_under_another_key_fails_its_check) {
  ASSERT_TRUE(save_encrypted_provider_configs(paths(), "secret").ok());
  // The right length matters: a key of another size would be refused before the seal is tried.
  write_key(std::string(32, 'k'));
  EXPECT_EQ(read_error(), "Provider 加密配置校验失败");
}

TEST_F(ProviderStore, a_removed_key_is_made_anew_and_the_old_document_no_longer_opens) {
  ASSERT_TRUE(save_encrypted_provider_configs(paths(), "secret").ok());
  const std::string old_key = read_all(paths().key);
  std::filesystem::remove(paths().key);
  // This read itself makes the new key, since a sealed document is there to open, and then fails
  // because the document was sealed under the old one.
  EXPECT_EQ(read_error(), "Provider 加密配置校验失败");
  ASSERT_TRUE(std::filesystem::exists(paths().key));
  EXPECT_NE(read_all(paths().key), old_key);
  EXPECT_EQ(mode_of(paths().key), 0600u);
}

// A malformed key is never replaced by a fresh one, because that would make the stored document
// unreadable for good. Putting the real key back is enough to open it again.
TEST_F(ProviderStore, a_key_of_the_wrong_size_refuses_reads_and_saves_and_keeps_the_document) {
  ASSERT_TRUE(save_encrypted_provider_configs(paths(), "kept").ok());
  const std::string stored = read_all(paths().sealed);
  const std::string real_key = read_all(paths().key);
  // One byte short, one byte long, and 64 characters, the length of a 32-byte key written as
  // hexadecimal, which is not accepted either.
  for (const std::string& bad : {std::string(31, 'k'), std::string(33, 'k'), std::string(64, 'a')}) {
    write_key(bad);
    EXPECT_EQ(read_error(), "Provider 加密密钥格式无效");
    auto saved = save_encrypted_provider_configs(paths(), "replacement");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Provider 加密密钥格式无效");
    EXPECT_EQ(read_all(paths().sealed), stored);
  }
  write_key(real_key);
  EXPECT_EQ(read_encrypted_provider_configs(paths())->value(), "kept");
}

TEST_F(ProviderStore, a_write_that_fails_part_way_leaves_the_stored_document_whole) {
  ASSERT_TRUE(save_encrypted_provider_configs(paths(), "the old settings").ok());
  const std::string stored = read_all(paths().sealed);

  // Make every write past 4 KiB fail (EFBIG) while a large document is saved.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered; the hard one stays, so the old value can be set again
  // afterwards.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto saved = save_encrypted_provider_configs(paths(), std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler are restored before the first fatal check, which could otherwise leave the
  // test early with both still changed for the whole process.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("无法保存 Provider 加密配置: ", 0), 0u) << saved.error();
  EXPECT_EQ(read_all(paths().sealed), stored);
  EXPECT_EQ(read_encrypted_provider_configs(paths())->value(), "the old settings");
  // No temporary file is left behind.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "data")) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"provider-configs.enc", "provider-configs.key"}));
}

TEST_F(ProviderStore, content_that_is_not_utf8_is_refused_on_either_side) {
  auto key = load_or_create_provider_config_key(paths());
  ASSERT_TRUE(key.ok());
  // Sealed under the key now on disk, so the seal holds and the read gets as far as checking the
  // content.
  write_sealed(*seal_provider_document(*key, "\xff\xfe"));
  EXPECT_EQ(read_error(), "Provider 加密配置内容无效");

  // Here the file itself is not valid text, so the read fails before the version or the seal
  // matters.
  write_sealed("v1.\xff");
  EXPECT_EQ(read_error().rfind("无法读取 Provider 加密配置: ", 0), 0u);
}

TEST_F(ProviderStore, file_system_failures_name_their_step) {
  auto no_dir = provider_config_store_paths(Error{"HOME is not set"});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), "无法确定 Provider 加密存储目录: HOME is not set");

  // Below a regular file nothing can even be read.
  dir.write("file", "x");
  // The system reports a path through a regular file differently from a missing file, so the key
  // is not taken as absent and no new one is attempted.
  auto under_file = save_encrypted_provider_configs(*provider_config_store_paths(dir.path() / "file" / "data"), "x");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().rfind("无法读取 Provider 加密密钥: ", 0), 0u) << under_file.error();

  // A dangling link: the key is missing, but its folder cannot be made.
  std::filesystem::create_symlink(dir.path() / "nowhere" / "deeper", dir.path() / "dangling");
  // Looking through the dangling link gives "not found", so the store goes on to make a key and
  // fails one step later than in the case above.
  auto blocked = *provider_config_store_paths(dir.path() / "dangling");
  auto saved = save_encrypted_provider_configs(blocked, "x");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("无法创建 Provider 加密存储目录: ", 0), 0u) << saved.error();

  // A key "file" that cannot be read (a folder) is not replaced.
  std::filesystem::create_directories(paths().key);
  auto key = load_or_create_provider_config_key(paths());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().rfind("无法读取 Provider 加密密钥: ", 0), 0u) << key.error();
}

// Several threads find no key at the same moment. Whichever creates it, the others must end up
// with that key, or a document sealed by one could not be opened by another.
TEST_F(ProviderStore, first_callers_racing_for_the_key_all_get_the_same_one) {
  constexpr int kThreads = 8;
  std::vector<ConfigKey> keys(kThreads);
  std::vector<std::thread> threads;
  // Holds the threads back until all are started, so that their calls overlap as much as possible.
  std::atomic<bool> go{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto key = load_or_create_provider_config_key(paths());
      ASSERT_TRUE(key.ok()) << key.error();
      // The vector has its full size beforehand and each thread writes only its own slot, so no
      // lock is needed.
      keys[i] = *key;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());
  const std::string stored = read_all(paths().key);
  // Agreement among the threads is not enough: the file must hold that key as well, for later runs
  // to read.
  EXPECT_EQ(stored, std::string(keys.front().begin(), keys.front().end()));
}

// An empty text, a number and a missing member give the same answer, nothing, so callers need not
// tell them apart.
TEST(StoredEntrySecret, only_a_non_empty_text_member_of_an_object_counts) {
  const Json entry = {{"token", "sk-1"}, {"envValue", ""}, {"other", 5}};
  EXPECT_EQ(stored_entry_secret(entry, "token"), "sk-1");
  EXPECT_EQ(stored_entry_secret(entry, "envValue"), std::nullopt);
  EXPECT_EQ(stored_entry_secret(entry, "other"), std::nullopt);
  EXPECT_EQ(stored_entry_secret(entry, "missing"), std::nullopt);
  EXPECT_EQ(stored_entry_secret(Json::array({entry}), "token"), std::nullopt);
}

}  // namespace
}  // namespace quellmar::agents
