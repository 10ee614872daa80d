// The self-updater: versions, the manifest, minisign signatures made by the
// minisign tool, archive installs with hostile entries, and a whole check and
// download against a fake update host on 127.0.0.1.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <future>

#include "core/runtime.hpp"
#include "support/recording_shell.hpp"
#include "support/test_support.hpp"
#include "updater/service.hpp"
#include "updater/updater.hpp"

namespace quellmar::updater {
namespace {

namespace fs = std::filesystem;
using quellmar::testing::FakeHttpServer;
using quellmar::testing::FakeReply;
using quellmar::testing::read_all;
using quellmar::testing::TempDir;

// ---- versions ------------------------------------------------------------------

TEST(UpdaterVersion, parses_and_orders) {
  // Each text breaks one rule of semantic versioning: too few or too many numbers, a leading v, a
  // leading zero in a number or in a numeric pre-release part, a letter in place of a number, or
  // an empty pre-release or build part.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3+", "1.2.3-01"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // The last column is the sign expected from comparing a with b. Pre-release parts made of digits
  // compare as numbers, so beta.10 is above beta.9, where a text comparison would put it below. A
  // numeric part ranks below a word (alpha is above 1), a longer list above its own beginning
  // (alpha.1 above alpha), and a release above its pre-releases. Build text after the + has no
  // weight.
  for (const Case& c : std::vector<Case>{{"1.1.0", "1.1.0", 0},
                                         {"1.2.0", "1.1.0", 1},
                                         {"1.1.1", "1.1.0", 1},
                                         {"2.0.0", "1.9.9", 1},
                                         {"1.10.0", "1.9.0", 1},
                                         {"1.1.0", "1.1.0-beta.1", 1},
                                         {"1.1.0-beta.2", "1.1.0-beta.1", 1},
                                         {"1.1.0-beta.10", "1.1.0-beta.9", 1},
                                         {"1.1.0-beta", "1.1.0-alpha.1", 1},
                                         {"1.1.0-alpha.1", "1.1.0-alpha", 1},
                                         {"1.1.0-alpha", "1.1.0-1", 1},
                                         {"1.1.0+build.5", "1.1.0", 0},
                                         {"1.0.9", "1.1.0", -1}}) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.order) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign exactly. The pair 1.0.9 and 1.1.0 has to give -1 one
    // way and 1 the other, so a comparison that returns some other negative or positive number
    // fails here.
    EXPECT_EQ(compare_versions(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
}

// ---- the manifest -------------------------------------------------------------------

TEST(UpdaterManifest, reads_the_fields_and_names_what_is_wrong) {
  const std::string good = R"({"version":"1.2.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://h/a.tar.gz","signature":"c2ln"}}})";
  auto m = parse_manifest(good);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->pub_date, "2026-12-01T10:00:00Z");
  ASSERT_EQ(m->platforms.count("linux-x86_64"), 1u);
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://h/a.tar.gz");
  EXPECT_EQ(m->raw["notes"], "Fixes");

  // The smallest manifest that parses: notes and pub_date may be absent and then come back empty.
  // A manifest that lacks the running platform is not refused here but later, by check.
  auto bare = parse_manifest(R"({"version":"1.2.0","platforms":{}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);

  struct Case {
    const char* text;
    const char* error_part;
  };
  // The expected part is searched for within the message, so the words around it may change. What
  // has to stay is the exact place, such as `platforms.linux-x86_64.url`, and for a malformed
  // version the value itself.
  for (
      const Case& c : std::vector<Case>{
          {"not json", "is not JSON"},
          {"[]", "not a JSON object"},
          {R"({"platforms":{}})", "no `version`"},
          {R"({"version":"1.2","platforms":{}})", "invalid version `1.2`"},
          {R"({"version":2,"platforms":{}})", "`version` is not a non-empty text"},
          {R"({"version":"1.2.0"})", "no `platforms`"},
          {R"({"version":"1.2.0","platforms":[]})", "`platforms` is not an object"},
          {R"({"version":"1.2.0","notes":5,"platforms":{}})", "`notes` is not a text"},
          {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "no `platforms.linux-x86_64.url`"},
          {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
           "no `platforms.linux-x86_64.signature`"},
          // Readers that keep the first or the last of a pair would disagree on where to download from.
          {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s","url":"https://e/b"}}})",
           "duplicate field `url`"},
      }) {
    auto r = parse_manifest(c.text);
    // ASSERT leaves the test at the first text that parses, because error() on the next line may
    // be asked only of a failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(UpdaterSettings, environment_overrides_and_urls_must_be_https) {
  // settings_from gets its variables through a lookup, so the test hands it maps and the real
  // process environment plays no part. With an empty map the version is still 1.1.0: it comes from
  // the program itself, and the expectation below has to follow when that version is raised.
  auto shipped = settings_from(core::map_env_lookup({}));
  EXPECT_EQ(shipped.endpoint, "");
  EXPECT_EQ(shipped.current_version, "1.1.0");
  auto set = settings_from(core::map_env_lookup(
      {{"QUELLMAR_UPDATE_ENDPOINT", "https://u/api/v1/updates/latest"}, {"QUELLMAR_UPDATE_PUBKEY", "KEY"}}));
  EXPECT_EQ(set.endpoint, "https://u/api/v1/updates/latest");
  EXPECT_EQ(set.public_key, "KEY");

  for (const char* ok :
       {"https://u.example/api/v1/updates/latest", "http://127.0.0.1:8080/x", "http://localhost/x", "http://localhost"})
    EXPECT_TRUE(check_url(ok)) << ok;
  for (const char* bad : {"http://u.example/x", "http://127.0.0.1.evil.example/x", "http://localhost.evil/x",
                          "ftp://u/x", "file:///etc/passwd", "https://", "",
                          // User information before the host that is really contacted.
                          "http://localhost:1@127.0.0.2:8099/x", "http://127.0.0.1@u.example/x",
                          "http://localhost@u.example", "HTTP://u.example/x"})
    EXPECT_FALSE(check_url(bad)) << bad;
}

TEST(UpdaterSettings, no_endpoint_means_no_update_without_the_network) {
  Settings s;
  s.current_version = "1.1.0";
  auto r = check(s, 1000);
  ASSERT_TRUE(r) << r.error();
  // The result has two layers: r tells whether the check worked, *r whether it found an update.
  // Having no update is thus a success with nothing in it, here and in the flow tests.
  EXPECT_FALSE(*r);
}

// ---- minisign --------------------------------------------------------------------------

std::string base64(std::string_view bytes) {
  // The macro's length includes the closing zero byte that sodium_bin2base64 writes, so the buffer
  // is one longer than the text and the resize below cuts that byte off. For 3 bytes the macro
  // gives 5 and the result has 4 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Runs the tool once through the shell. If it is not installed the shell itself exits with a
// nonzero code, so the comparison with 0 covers both a missing tool and one that fails.
bool have_minisign() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

// A key pair made by the minisign tool in its own folder.
struct Signer {
  // Holds the key files and the signed payload, so the secret key is removed together with the
  // Signer, and two Signers in one test don't overwrite each other's files.
  TempDir dir;
  std::string pub_file;

  Signer() {
    // -W makes a key without a password; otherwise this command, and the signing below, would stop
    // and ask for one. The path stands in single quotes for the shell, so it must not contain a
    // single quote itself.
    const auto cmd = "cd '" + dir.path().string() + "' && minisign -G -W -p pub -s sec >/dev/null 2>&1";
    // EXPECT and not ASSERT, because ASSERT returns from a void function and so can't be used in a
    // constructor. The same holds in sign, which returns a string.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    pub_file = read_all(dir.path() / "pub");
  }
  // The signature file's text for `data`.
  std::string sign(const std::string& data, bool legacy = false) const {
    // Each call writes over the previous payload and payload.minisig. The signature is therefore
    // read back at once, and an earlier one lives on only in the string the caller got.
    const auto file = dir.write("payload", data);
    // With -l minisign makes the legacy form, which signs the data itself, where the default form
    // signs a hash of it. The verifier has to take both.
    const auto cmd = "cd '" + dir.path().string() + "' && minisign -S -W " + (legacy ? "-l " : "") +
                     "-s sec -m payload >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_all(dir.path() / "payload.minisig");
  }
  // Gives the second line of the public key file, which is the key without the comment above it:
  // the text from just after the first line break up to the next one, with no line break at its
  // end.
  [[nodiscard]] std::string key_line() const {
    const auto start = pub_file.find('\n') + 1;
    return pub_file.substr(start, pub_file.find('\n', start) - start);
  }
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so from a helper
// function it would leave just the helper and the test would go on. Put it before the first
// Signer, whose constructor reports failures when the tool is missing.
#define SKIP_WITHOUT_MINISIGN() \
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed; signature tests skipped"

TEST(UpdaterSignature, accepts_minisign_signatures_in_every_key_form) {
  SKIP_WITHOUT_MINISIGN();
  Signer signer;
  const std::string data = "the update package\n";
  const auto sig = signer.sign(data);
  const auto legacy = signer.sign(data, true);
  // Base64 turns 3 bytes into 4 characters, so 152 characters stand for a key file of 112 to 114
  // bytes. A change in the file's layout shows up here before the parsing below.
  EXPECT_EQ(base64(signer.pub_file).size(), 152u);
  // Three forms of the key (the whole file, that file in base64, the bare key line) meet three
  // forms of the signature, which makes nine checks. The key's form must not matter to the
  // verification, as parse_public_key brings them all to one PublicKey.
  for (const auto& key_text : {signer.pub_file, base64(signer.pub_file), signer.key_line()}) {
    auto key = parse_public_key(key_text);
    ASSERT_TRUE(key) << key.error();
    for (const auto& s : {sig, base64(sig), legacy}) {
      auto ok = verify_signature(data, s, *key);
      EXPECT_TRUE(ok) << ok.error();
    }
  }
}

TEST(UpdaterSignature, refuses_tampering_and_other_keys) {
  SKIP_WITHOUT_MINISIGN();
  // The second signer supplies a well-formed key that made none of the signatures here.
  Signer signer, other;
  const std::string data = "the update package\n";
  const auto sig = signer.sign(data);
  const auto legacy = signer.sign(data, true);
  auto key = parse_public_key(signer.pub_file);
  auto other_key = parse_public_key(other.pub_file);
  ASSERT_TRUE(key && other_key);

  // One added character must spoil both forms, and with the same message, although one signature
  // covers a hash and the other the bytes.
  for (const auto& s : {sig, legacy}) {
    auto tampered = verify_signature("the update package!\n", s, *key);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "the update signature does not match the package");
  }
  // A minisign signature carries the id of its key. Comparing ids first lets the error say that
  // the key is a different one; without that step this case would read like a changed package.
  auto wrong = verify_signature(data, sig, *other_key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "the update signature was made with a different key");

  // Same key id, different key: the signature itself must fail.
  PublicKey forged = *other_key;
  // The id is a mere label that can be copied. Once it is, the message tested just above no longer
  // applies, and the refusal has to come from the signature calculation with the wrong key.
  forged.key_id = key->key_id;
  EXPECT_FALSE(verify_signature(data, sig, forged));

  // The trusted comment is covered by the global signature.
  auto comment = sig;
  // The search starts after the first line because `untrusted comment: ` there contains the same
  // words and would be found first.
  const auto at = comment.find("trusted comment: ", comment.find('\n') + 1);
  // The searched text is 17 characters long, so the x becomes the first character of the comment's
  // own text. The part that signs the package is untouched, which is why the message differs from
  // that for a changed package.
  comment.insert(at + 17, "x");
  auto changed = verify_signature(data, comment, *key);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "the update signature's trusted comment does not verify");

  // Broken signatures and keys, empty ones included, have to come back as error values; an
  // exception would fail the test as well.
  EXPECT_FALSE(verify_signature(data, "untrusted comment: x\nnonsense\n", *key));
  EXPECT_FALSE(verify_signature(data, "", *key));
  EXPECT_FALSE(parse_public_key("RWnotakey"));
  EXPECT_FALSE(parse_public_key(""));
}

// ---- archives -----------------------------------------------------------------------------

struct Entry {
  // The defaults make a plain file from a name and content alone. A nonempty l on an AE_IFREG
  // entry makes it a hard link, and make_tgz then ignores its content.
  Entry(std::string n, std::string c = "", mode_t t = AE_IFREG, std::string l = "", mode_t p = 0)
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)), perm(p) {}
  std::string name;
  std::string content;
  mode_t type;
  std::string link;  // symlink target, or hard link source
  mode_t perm;       // 0: 0755 for folders, 0644 for the rest
};

// Builds a gzipped tar in memory and returns its bytes. Names, link targets and modes go in as
// given, without a check, so that the tests can produce entries which install_archive has to
// refuse.
std::string make_tgz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // user is the address of out given to archive_write_open. Returning n tells libarchive
        // that the whole block was taken; a smaller number would count as a partial write.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm != 0 ? e.perm : e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // In a tar a hard link is an entry that names its source and has no data of its own, hence the
    // size 0 here and the matching condition before archive_write_data.
    if (e.type == AE_IFREG && !e.link.empty()) {
      archive_entry_set_hardlink(entry, e.link.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      // The size must be known before the header is written, since the tar header contains it and
      // libarchive takes no more data for the entry than it says.
      archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    }
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing pushes the last compressed bytes through the callback, so out is complete only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(UpdaterInstall, replaces_the_folder_with_the_archive) {
  TempDir dir;
  const auto target = dir.path() / "app";
  dir.write("app/quellmar", "old");
  dir.write("app/stale", "gone after the update");
  const auto tgz = make_tgz({{"./bin", "", AE_IFDIR},
                             {"./bin/quellmar", "new executable"},
                             {"quellmar", "new"},
                             {"bin/current", "", AE_IFLNK, "quellmar"},
                             {"app/../lib2/inner", "", AE_IFREG}});
  // "app/../lib2" is refused like any "..": the archive must be rebuilt without it.
  ASSERT_FALSE(install_archive(tgz, target));
  // The other entries of that archive are harmless, so one bad name has to refuse the package as a
  // whole and leave the old folder in place.
  EXPECT_EQ(read_all(target / "quellmar"), "old");

  // A `..` in a link's target is judged by where it leads, unlike one in an entry's name: bin/up
  // points to ../quellmar, which from bin is still inside the install folder. The last entry is a
  // hard link to the top-level quellmar. Names with and without ./ are mixed on purpose of the
  // test and must land in the same tree.
  const auto good = make_tgz({{"./bin", "", AE_IFDIR},
                              {"./bin/quellmar", "new executable"},
                              {"quellmar", "new"},
                              {"bin/current", "", AE_IFLNK, "quellmar"},
                              {"bin/up", "", AE_IFLNK, "../quellmar"},
                              {"copy", "", AE_IFREG, "quellmar"}});
  auto r = install_archive(good, target);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_all(target / "quellmar"), "new");
  EXPECT_EQ(read_all(target / "bin" / "quellmar"), "new executable");
  // Reading follows the link, so bin/current gives the text of bin/quellmar next to it, and bin/up
  // gives that of the quellmar one folder higher.
  EXPECT_EQ(read_all(target / "bin" / "current"), "new executable");
  EXPECT_EQ(read_all(target / "bin" / "up"), "new");
  EXPECT_EQ(read_all(target / "copy"), "new");
  // The folder is exchanged as a whole and not written over, so a file that just the old version
  // had must be gone.
  EXPECT_FALSE(fs::exists(target / "stale"));
  // Only the install folder remains: no staging or old copy is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"app"});
}

TEST(UpdaterInstall, refuses_hostile_entries_without_writing_outside) {
  TempDir dir;
  // The install folder sits two levels down, so that every escape lands
  // inside the test's own folder where it can be seen.
  const auto target = dir.path() / "a" / "b" / "app";
  dir.write("a/b/app/quellmar", "old");
  const auto outside = dir.path() / "outside";
  // For s1 and esc, counting names suggests four steps down and three up, which stays inside. But
  // s1 is the install folder itself, so after four times s1 the three `..` climb from a/b/app to
  // the test's folder, and the target is its outside file. The pair in d does the same with a link
  // to `..`. The last link points to itself and must be refused, not followed for ever.
  const std::vector<std::vector<Entry>> hostile = {
      {{"../x", "escaped"}},
      {{"ok", "fine"}, {"a/../../x", "escaped"}},
      {{(dir.path() / "x").string(), "escaped"}},
      {{"link", "", AE_IFLNK, "../.."}, {"link/x", "escaped"}},
      {{"link", "", AE_IFLNK, dir.path().string()}, {"link/x", "escaped"}},
      {{"bin/link", "", AE_IFLNK, "../../outside"}},
      {{"hard", "", AE_IFREG, "../outside"}},
      {{"hard", "", AE_IFREG, outside.string()}},
      {{"fifo", "", AE_IFIFO}},
      // Each name stays inside; resolved through the first link, the second leaves.
      {{"s1", "", AE_IFLNK, "."}, {"esc", "", AE_IFLNK, "s1/s1/s1/s1/../../../outside"}},
      {{"d/s1", "", AE_IFLNK, ".."}, {"d/esc", "", AE_IFLNK, "s1/d/s1/d/s1/../../../outside"}},
      {{"loop", "", AE_IFLNK, "loop"}},
  };
  dir.write("outside", "untouched");
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    auto r = install_archive(make_tgz(hostile[i]), target);
    ASSERT_FALSE(r) << "case " << i;
    // The same two words are expected in each refusal, whichever rule the archive broke.
    EXPECT_NE(r.error().find("update package"), std::string::npos) << r.error();
    // The three places follow from the cases: the absolute names give x in the test's folder, a
    // link to ../.. from a/b/app gives a/x, and ../x gives a/b/x.
    EXPECT_FALSE(fs::exists(dir.path() / "x")) << "case " << i;
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "x")) << "case " << i;
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "x")) << "case " << i;
    EXPECT_EQ(read_all(outside), "untouched") << "case " << i;
    EXPECT_EQ(read_all(target / "quellmar"), "old") << "case " << i;
    // A refusal must clear away what was already unpacked beside the install folder. The name has
    // to match the one the installer uses, or this check would hold without testing anything.
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / ".app.update-staging")) << "case " << i;
  }
  EXPECT_FALSE(install_archive("not an archive", target));
  EXPECT_EQ(read_all(target / "quellmar"), "old");
}

TEST(UpdaterInstall, short_and_damaged_archives_are_refused_without_a_crash) {
  TempDir dir;
  const auto target = dir.path() / "app";
  dir.write("app/quellmar", "old");
  // Content that does not compress, so that every cut below damages it.
  std::string noise(8192, '\0');
  // A fixed start value gives the same bytes in each run, so a failing cut can be repeated.
  std::uint32_t x = 12345;
  for (auto& c : noise) {
    // Unsigned arithmetic wraps at 32 bits by definition. The next line keeps the top 8 bits,
    // because the low bits of a generator of this kind repeat after a short while and would
    // compress.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  const std::string good = make_tgz({{"quellmar", noise}, {"more", noise.substr(100)}});
  // The first entry's 8192 bytes of noise can't shrink, while the second repeats them from byte
  // 100 on and may. With the whole above 8192 bytes, even the longest cut, 4000, ends within the
  // first file's data.
  ASSERT_GT(good.size(), 8192u);
  std::vector<std::string> damaged = {// A gzip header and an empty block: the reader fails without a description.
                                      std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00", 13),
                                      std::string("\x1f\x8b", 2), std::string(13, '\0'), "ustar\0\0\0\0\0\0\0\0"};
  for (std::size_t n : {1, 10, 13, 20, 100, 512, 4000}) damaged.push_back(good.substr(0, n));
  for (const auto& bytes : damaged) {
    auto r = install_archive(bytes, target);
    EXPECT_FALSE(r) << bytes.size();
    // error() may be asked only of a failed result. The if, in place of an ASSERT, lets the
    // remaining archives run after one was wrongly accepted. The text must not be empty even where
    // the archive reader gives no reason.
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
    // EXPECT_TRUE on the comparison prints no contents; EXPECT_EQ would put up to 8192 bytes of
    // noise into the output if the file had been replaced.
    EXPECT_TRUE(read_all(target / "quellmar") == "old") << bytes.size();
  }
}

TEST(UpdaterInstall, a_package_of_a_whole_folder_installs_with_sane_modes) {
  TempDir dir;
  const auto target = dir.path() / "app";
  // What `tar czf pkg.tar.gz -C dir .` makes: "./" first, every name under it.
  const auto tgz = make_tgz({{"./", "", AE_IFDIR, "", 0777},
                             {"./bin", "", AE_IFDIR, "", 02777},
                             {"./bin/quellmar", "exe", AE_IFREG, "", 04777},
                             {"./notes", "text", AE_IFREG, "", 0666},
                             {".", "", AE_IFDIR}});
  // The entries ask for more than an install may grant: 02777 adds set-group-id, 04777
  // set-user-id, and 0777 and 0666 let all users write. The folder itself appears twice, as `./`
  // and at the end as `.`, and neither may be taken for a bad name.
  auto r = install_archive(tgz, target);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_all(target / "bin" / "quellmar"), "exe");
  // Gives the permission and special bits without the file type. st starts zeroed, so after a
  // failed stat the result is 0 and not a random value.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const auto& p : {target, target / "bin", target / "bin" / "quellmar", target / "notes"}) {
    // For bin/quellmar this takes 04777 down to 0755 at most: set-user-id goes, and so do the
    // write bits of group and others. The target folder is checked as well, since the package has
    // an entry for it.
    EXPECT_EQ(mode(p) & (S_ISUID | S_ISGID | S_ISVTX | S_IWOTH | S_IWGRP), 0u) << p;
  }
  EXPECT_EQ(mode(target / "bin" / "quellmar") & 0700, 0700u);  // still the owner's to run
}

// ---- check and download ---------------------------------------------------------------------

struct UpdateHost {
  // The fields above server exist before its thread starts and are destroyed after that thread is
  // joined. The handler reads them there without a lock, so a test may change them between
  // requests but not during one.
  std::string manifest;
  std::string package;
  bool send_length = true;
  FakeHttpServer server{[this](const std::string& head) {
    // The space at the end of the prefix closes the path, so the same path with a query or more
    // letters gets the 404. The manifest is read anew for each request, which lets a test change
    // it between checks.
    if (head.rfind("GET /api/v1/updates/latest ", 0) == 0) return FakeReply::json(200, manifest);
    if (head.rfind("GET /pkg.tar.gz ", 0) == 0) {
      FakeReply r;
      r.head = "HTTP/1.1 200 OK\r\ncontent-type: application/gzip\r\n" +
               (send_length ? "content-length: " + std::to_string(package.size()) + "\r\n" : std::string()) +
               "connection: close";
      r.body = package;
      return r;
    }
    return FakeReply::json(404, "{}", "Not Found");
  }};

  // Needs the server's port, so it can be called only on a finished host, and the caller stores
  // the result in manifest. The signature goes in as base64 of the signature file's text. The
  // second platform has an address that must not be used here.
  std::string manifest_for(const std::string& version, const std::string& signature) const {
    Json m{{"version", version},
           {"notes", "Better"},
           {"pub_date", "2026-12-01T10:00:00Z"},
           {"platforms",
            {{current_platform(), {{"url", server.base() + "/pkg.tar.gz"}, {"signature", base64(signature)}}},
             {"darwin-aarch64", {{"url", "https://elsewhere/x.tar.gz"}, {"signature", "c2ln"}}}}}};
    return m.dump();
  }
};

TEST(UpdaterFlow, checks_downloads_with_progress_verifies_and_installs) {
  SKIP_WITHOUT_MINISIGN();
  Signer signer;
  TempDir dir;
  dir.write("app/quellmar", "1.1.0");
  UpdateHost host;
  // Large enough to arrive in several chunks.
  std::string big(300000, 'q');
  // 7919 leaves 15 when divided by 26, so the letters advance by 15 places each time: a, p, e and
  // so on through all 26 before they repeat. The content is the same in each run and can be
  // compared whole after the install.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  host.package = make_tgz({{"quellmar", "1.2.0"}, {"data", big}});
  // The order is fixed: first the package, then the signature over its final bytes, then the
  // manifest that carries it. Building the package again after this line would call for a new
  // signature.
  host.manifest = host.manifest_for("1.2.0", signer.sign(host.package));

  Settings s;
  s.endpoint = host.server.base() + "/api/v1/updates/latest";
  s.public_key = base64(signer.pub_file);
  s.install_dir = dir.path() / "app";
  s.current_version = "1.1.0";

  auto found = check(s, 5000);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  // u refers into found, so found must neither be assigned again nor go away while u is in use.
  const Update& u = **found;
  // The expected text is 32 characters long, which ends the comparison just before the HTTP
  // version number.
  EXPECT_EQ(host.server.requests().at(0).substr(0, 32), "GET /api/v1/updates/latest HTTP/");
  // The 7 is a handle chosen by the caller and must come back as rid. The page's names differ from
  // the manifest's: pub_date becomes date and notes becomes body.
  const Json page = update_to_json(u, 7);
  EXPECT_EQ(page["rid"], 7);
  EXPECT_EQ(page["available"], true);
  EXPECT_EQ(page["currentVersion"], "1.1.0");
  EXPECT_EQ(page["version"], "1.2.0");
  EXPECT_EQ(page["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(page["body"], "Better");
  EXPECT_EQ(page["rawJson"], json::parse(host.manifest).value());

  std::vector<DownloadEvent> events;
  auto done = download_and_install(s, u, 5000, [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(done) << done.error();
  // Started, at least one Progress and Finished make three. How many chunks come between depends
  // on how the bytes arrive, so no exact number can be expected.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
  EXPECT_EQ(events.front().content_length, host.package.size());
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
  std::uint64_t sum = 0;
  // Runs over the events between the first and the last. Adding 1 to i avoids subtracting from the
  // unsigned size, which would wrap at zero.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
    sum += events[i].chunk_length;
  }
  // chunk_length is the size of one chunk and not a running total. The sum is that of the
  // compressed package, the same number Started announced.
  EXPECT_EQ(sum, host.package.size());
  EXPECT_EQ(read_all(dir.path() / "app" / "quellmar"), "1.2.0");
  EXPECT_EQ(read_all(dir.path() / "app" / "data"), big);
}

TEST(UpdaterFlow, no_update_refusals_and_a_download_of_unknown_size) {
  SKIP_WITHOUT_MINISIGN();
  Signer signer;
  TempDir dir;
  dir.write("app/quellmar", "1.1.0");
  UpdateHost host;
  host.package = make_tgz({{"quellmar", "1.2.0"}});
  Settings s;
  s.endpoint = host.server.base() + "/api/v1/updates/latest";
  s.public_key = signer.pub_file;
  s.install_dir = dir.path() / "app";
  s.current_version = "1.1.0";

  // 1.1.0-rc.1 is a pre-release of the running version and so ranks below it. The signature is
  // correct each time, which leaves the version as the reason for finding nothing.
  for (const char* same_or_older : {"1.1.0", "1.0.5", "1.1.0-rc.1"}) {
    host.manifest = host.manifest_for(same_or_older, signer.sign(host.package));
    auto none = check(s, 5000);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << same_or_older;
  }

  // Signed over other bytes: downloaded, then refused, nothing installed.
  host.manifest = host.manifest_for("1.2.0", signer.sign("something else"));
  auto found = check(s, 5000);
  ASSERT_TRUE(found && *found);
  // check accepted this update, since the signature covers the package and can be tested only once
  // that is downloaded. The callback may be null when nobody follows the progress.
  auto refused = download_and_install(s, **found, 5000, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update signature does not match the package");
  EXPECT_EQ(read_all(dir.path() / "app" / "quellmar"), "1.1.0");

  host.manifest = host.manifest_for("1.2.0", signer.sign(host.package));
  // The update found before still carries the old signature, so a changed manifest needs a new
  // check.
  found = check(s, 5000);
  ASSERT_TRUE(found && *found);
  // The last argument caps the download in bytes. A gzip file's header and trailer alone take 18,
  // so 10 is too few for any package.
  auto too_big = download_and_install(s, **found, 5000, nullptr, 10);
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("larger than allowed"), std::string::npos) << too_big.error();
  EXPECT_EQ(read_all(dir.path() / "app" / "quellmar"), "1.1.0");

  // Without a content length the download starts with none and still
  // completes; the body's end is the connection's end.
  host.send_length = false;
  std::vector<DownloadEvent> events;
  // Uses the same update as the refused download above, without a new check: that refusal must not
  // have used it up. This time the default cap applies.
  auto unsized = download_and_install(s, **found, 5000, [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(unsized) << unsized.error();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
  EXPECT_FALSE(events.front().content_length);
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
  EXPECT_EQ(read_all(dir.path() / "app" / "quellmar"), "1.2.0");

  // A manifest without this platform, and a broken one, are errors.
  host.manifest = R"({"version":"9.0.0","platforms":{"plan9-mips":{"url":"https://x/y","signature":"c2ln"}}})";
  auto missing = check(s, 5000);
  ASSERT_FALSE(missing);
  // 9.0.0 is newer than 1.1.0, so the missing platform has to be reported as an error and not pass
  // for having no update.
  EXPECT_NE(missing.error().find("no package for platform"), std::string::npos);
  host.manifest = "{";
  EXPECT_FALSE(check(s, 5000));

  // A non-https endpoint elsewhere is never asked.
  s.endpoint = "http://updates.example/api/v1/updates/latest";
  auto plain = check(s, 5000);
  ASSERT_FALSE(plain);
  // The text shows where the refusal came from: a failed attempt to reach the host would give
  // another error.
  EXPECT_NE(plain.error().find("must use https"), std::string::npos);
}

TEST(UpdaterFlow, a_host_that_stops_sending_fails_the_request_instead_of_holding_it_to_its_limit) {
  SKIP_WITHOUT_MINISIGN();
  Signer signer;
  TempDir dir;
  dir.write("app/quellmar", "1.1.0");
  struct Case {
    const char* what;
    // True if the manifest request is the one that stalls, false if the package request is.
    bool at_check;
    std::chrono::milliseconds before_head;
    std::chrono::milliseconds before_body;
  };
  using std::chrono::milliseconds;
  // The 20000 ms delay lies between the 400 ms stall limit set below and the 60000 passed to each
  // call. A request that merely waited would get its answer after 20 seconds and succeed, so a
  // failure can come just from the stall limit.
  const std::vector<Case> cases = {
      {"the manifest never comes", true, milliseconds(20000), milliseconds(0)},
      {"the package's answer never comes", false, milliseconds(20000), milliseconds(0)},
      {"the package's body never comes", false, milliseconds(0), milliseconds(20000)},
  };
  for (const Case& c : cases) {
    UpdateHost host;
    host.package = make_tgz({{"quellmar", "1.2.0"}});
    host.manifest = host.manifest_for("1.2.0", signer.sign(host.package));
    // Takes host and c by reference. Being declared after host, this server is destroyed first and
    // joins its thread while both still exist. No request goes to host itself; it supplies the
    // manifest and the package bytes.
    FakeHttpServer stalling{[&](const std::string& head) {
      FakeReply r = head.rfind("GET /api/", 0) == 0 ? FakeReply::json(200, host.manifest) : FakeReply{};
      if (head.rfind("GET /pkg.tar.gz ", 0) == 0) {
        r.head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(host.package.size()) + "\r\nconnection: close";
        r.body = host.package;
      }
      // True when both sides agree: the manifest request in a case with at_check, or the package
      // request in one without. In the package cases the manifest is therefore answered at once.
      const bool stalls = c.at_check == (head.rfind("GET /api/", 0) == 0);
      if (stalls) {
        r.delay_before = c.before_head;
        r.delay_in_body = c.before_body;
      }
      return r;
    }};
    Settings s;
    s.endpoint = stalling.base() + "/api/v1/updates/latest";
    s.public_key = signer.pub_file;
    s.install_dir = dir.path() / "app";
    s.current_version = "1.1.0";
    s.stall_ms = 400;
    const std::string stalled = " stalled: no data for 400 ms";

    auto found = check(s, 60000);
    if (c.at_check) {
      ASSERT_FALSE(found) << c.what;
      EXPECT_EQ(found.error(), "the request to " + s.endpoint + stalled) << c.what;
      // Nothing was found, so there is nothing to download. Ending the round destroys the stalling
      // server, and its destructor wakes the pending 20 second pause instead of sitting it out.
      continue;
    }
    ASSERT_TRUE(found && *found) << c.what;
    // A copy, so that its address can be changed: the manifest leads to host, which would answer
    // without delay.
    Update update = **found;
    update.package.url = stalling.base() + "/pkg.tar.gz";
    std::vector<DownloadEvent> events;
    // In the last case the status line and headers do arrive, and still no event may come. Started
    // thus has to wait for the first bytes of the body.
    auto done = download_and_install(s, update, 60000, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error(), "the request to " + update.package.url + stalled) << c.what;
    // Nothing arrived, so nothing was reported as arriving or finished.
    EXPECT_TRUE(events.empty()) << c.what;
    EXPECT_EQ(read_all(dir.path() / "app" / "quellmar"), "1.1.0") << c.what;
  }
}

// ---- the page's operations on the application's runtime -----------------------------

struct Reply {
  bool ok = false;
  // JSON text on success, the bare error message on failure.
  std::string payload;
};

struct ServiceHarness {
  // The service uses the runtime and the recorder, so it is declared last and destroyed first. It
  // gets the settings through a function, which lets a test fill them in after the harness is
  // built.
  core::Runtime runtime{2};
  shell::RecordingShell events;
  Settings settings;
  updater::UpdaterService service{runtime, events, [this] { return settings; }};

  // Turns an operation that answers through a callback into one that waits. The promise is shared
  // with the callback because an answer may come after the 30 seconds are over, when a local one
  // would be gone. Each operation may answer once: a second set_value throws. A missing answer
  // becomes a failed Reply and not a hanging test.
  template <class Call>
  Reply call(Call&& start) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    start([promise](bool ok, std::string payload) { promise->set_value(Reply{ok, std::move(payload)}); });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Reply{false, "no answer"};
    return answer.get();
  }
  Reply check(Json args) {
    // call runs the lambda once and before it returns, so args can be captured by reference and
    // moved from.
    return call([&](shell::CallReply r) { service.check(shell::CommandArgs("check", std::move(args)), std::move(r)); });
  }
  Reply install(Json args) {
    return call([&](shell::CallReply r) {
      service.download_and_install(shell::CommandArgs("download_and_install", std::move(args)), std::move(r));
    });
  }
};

TEST(UpdaterService, checks_and_installs_on_the_runtime_with_progress_events_on_the_channel) {
  SKIP_WITHOUT_MINISIGN();
  Signer signer;
  TempDir dir;
  dir.write("app/quellmar", "1.1.0");
  UpdateHost host;
  host.package = make_tgz({{"quellmar", "1.2.0"}});
  host.manifest = host.manifest_for("1.2.0", signer.sign(host.package));
  ServiceHarness h;
  h.settings.endpoint = host.server.base() + "/api/v1/updates/latest";
  h.settings.public_key = signer.pub_file;
  h.settings.install_dir = dir.path() / "app";
  h.settings.current_version = "1.1.0";

  const Reply found = h.check({{"timeout", 5000}});
  ASSERT_TRUE(found.ok) << found.payload;
  const Json update = json::parse(found.payload).value();
  EXPECT_EQ(update["version"], "1.2.0");

  // rid is the handle the check gave out for the update it found, and channel names the events
  // that report progress. A null timeout must be accepted as if it were left out.
  const Reply installed = h.install({{"rid", update["rid"]}, {"channel", "quellmar-channel:1"}, {"timeout", nullptr}});
  ASSERT_TRUE(installed.ok) << installed.payload;
  EXPECT_EQ(installed.payload, "null");
  EXPECT_EQ(read_all(dir.path() / "app" / "quellmar"), "1.2.0");
  // install has waited for the final answer, and the progress events must be recorded before that,
  // so they can be read here without another wait.
  const auto progress = h.events.events_named("quellmar-channel:1");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(json::parse(progress.front().payload).value()["event"], "Started");
  EXPECT_EQ(progress.back().payload, R"({"event":"Finished"})");

  // A released handle is gone.
  h.service.close_resource({{"rid", update["rid"]}});
  // The answer is the same as for a handle that was never given out, such as the 99 in the next
  // test.
  EXPECT_EQ(h.install({{"rid", update["rid"]}, {"channel", "quellmar-channel:2"}}).payload, "no update is available");
}

TEST(UpdaterService, reads_its_arguments_with_the_command_texts_and_refuses_once_stopped) {
  ServiceHarness h;  // no endpoint: a check finds nothing without the network
  // Finding nothing is still a success, and its payload is the JSON text null.
  EXPECT_EQ(h.check(Json::object()).payload, "null");
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"channel", "c"}}, "command download_and_install missing required key rid"},
      {{{"rid", 1}}, "command download_and_install missing required key channel"},
      {{{"rid", "1"}, {"channel", "c"}},
       "invalid args `rid` for command `download_and_install`: invalid type: string \"1\", expected u64"},
      {{{"rid", 1}, {"channel", "bad name!"}},
       "invalid args `channel` for command `download_and_install`: not a valid event name"},
      {{{"rid", 1}, {"channel", "c"}, {"timeout", -5}},
       "invalid args `timeout` for command `download_and_install`: invalid value: integer `-5`, expected u64"},
      {{{"rid", 99}, {"channel", "c"}}, "no update is available"},
  };
  // No update was ever found here, so rid 1 is as unknown as 99. The cases with a bad channel or
  // timeout must nevertheless complain about that argument, which means the arguments are read
  // before the update is looked up.
  for (const auto& c : cases) {
    const Reply r = h.install(c.args);
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.payload, c.error) << c.args;
  }
  // Comes last because the service refuses work from here on. It still has to answer: silence
  // would keep call waiting its 30 seconds and end in `no answer`.
  h.service.stop();
  const Reply stopped = h.check(Json::object());
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.payload, "the updater has stopped");
}

}  // namespace
}  // namespace quellmar::updater
