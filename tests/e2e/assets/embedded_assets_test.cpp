/*
 * Checks the page files built into the program, both as a table and as the asset server hands them
 * out. The names contain a part that varies, so path_of first finds each file by pattern, and the
 * tests then ask the server for that path. They compare the table's contents, the script hashes
 * and style nonce in the content security policy, and the links and content types of the served
 * files.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <set>
#include <string>

#include "platform/embedded_assets.hpp"

namespace quellmar::platform {
namespace {

// Builds a policy source such as 'sha256-…' with its single quotes. The 32 digest bytes become 44
// base64 characters plus the terminating NUL that EVP_EncodeBlock writes, which fits the 64-byte
// buffer.
std::string hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The pattern must match the whole path, and the first match wins. Without a match the result is
// empty, which the callers' checks then report.
std::string path_of(const shell::AssetBundle& bundle, const char* pattern) {
  const std::regex re(pattern);
  for (const auto& file : bundle.files) {
    if (std::regex_match(std::string(file.path), re)) return std::string(file.path);
  }
  return {};
}

TEST(EmbeddedPage, holds_exactly_the_ten_files) {
  const auto bundle = embedded_assets();
  // No path can match two of the patterns below, so ten files and ten matched patterns mean
  // exactly one file for each.
  ASSERT_EQ(bundle.files.size(), 10u);
  for (const char* pattern :
       {"/index\\.html", "/assets/index-[A-Za-z0-9_-]{8}\\.js", "/assets/index-[A-Za-z0-9_-]{8}\\.css",
        "/assets/App-[A-Za-z0-9_-]{8}\\.js", "/assets/AppScreens-[A-Za-z0-9_-]{8}\\.js",
        "/assets/share-document-[A-Za-z0-9_-]{8}\\.js", "/assets/markdown-reader-[A-Za-z0-9_-]{8}\\.js",
        "/assets/pairing-qr-[A-Za-z0-9_-]{8}\\.js", "/assets/PageDialogs-[A-Za-z0-9_-]{8}\\.js",
        "/assets/quellmar-yellow-duck-avatar-[A-Za-z0-9_-]{8}\\.png"}) {
    EXPECT_FALSE(path_of(bundle, pattern).empty()) << pattern;
  }
}

TEST(EmbeddedPage, the_served_page_admits_exactly_the_served_scripts) {
  const auto bundle = embedded_assets();
  shell::AssetServer server(bundle);
  auto page = server.respond("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("__QUELLMAR_"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "no inline script";

  const std::string policy = *page->content_security_policy;
  const auto start = policy.find("script-src ");
  ASSERT_NE(start, std::string::npos) << policy;
  const auto end = policy.find(';', start);
  // Cuts out this directive alone, up to its semicolon or, if it comes last, to the end of the
  // policy.
  const std::string script_src = policy.substr(start, end == std::string::npos ? end : end - start);

  // Compared as one string, so the patterns must stay in the order in which the policy lists the
  // hashes, and an extra source fails too.
  std::string expected = "script-src 'self'";
  for (const char* pattern : {"/assets/index-[A-Za-z0-9_-]{8}\\.js", "/assets/share-document-[A-Za-z0-9_-]{8}\\.js",
                              "/assets/App-[A-Za-z0-9_-]{8}\\.js", "/assets/markdown-reader-[A-Za-z0-9_-]{8}\\.js",
                              "/assets/pairing-qr-[A-Za-z0-9_-]{8}\\.js", "/assets/PageDialogs-[A-Za-z0-9_-]{8}\\.js",
                              "/assets/AppScreens-[A-Za-z0-9_-]{8}\\.js"}) {
    auto script = server.respond(path_of(bundle, pattern));
    ASSERT_TRUE(script);
    EXPECT_EQ(script->content_type, "text/javascript");
    // Hashes the body as served, since a browser checks the bytes it receives.
    expected += " " + hash_source(script->body);
  }
  EXPECT_EQ(script_src, expected);

  std::smatch nonce;
  ASSERT_TRUE(std::regex_search(page->body, nonce, std::regex(R"re(<style nonce="(\d+)")re")));
  EXPECT_NE(policy.find("'nonce-" + nonce[1].str() + "'"), std::string::npos);
}

TEST(EmbeddedPage, the_page_refers_to_the_files_the_table_holds) {
  const auto bundle = embedded_assets();
  shell::AssetServer server(bundle);
  const auto page = server.respond("/index.html")->body;
  const auto boot = path_of(bundle, "/assets/index-[A-Za-z0-9_-]{8}\\.js");
  const auto css = path_of(bundle, "/assets/index-[A-Za-z0-9_-]{8}\\.css");
  // Table paths start with a slash, so the added dot gives the relative form "./assets/…" that the
  // page uses.
  EXPECT_NE(page.find("src=\"." + boot + "\""), std::string::npos);
  EXPECT_NE(page.find("href=\"." + css + "\""), std::string::npos);
  EXPECT_EQ(server.respond(css)->content_type, "text/css");
  const auto png = server.respond(path_of(bundle, "/assets/quellmar-yellow-duck-avatar-.*\\.png"));
  EXPECT_EQ(png->content_type, "image/png");
  // The eight bytes every PNG file starts with.
  EXPECT_EQ(png->body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(window_icon_png().empty());
}

}  // namespace
}  // namespace quellmar::platform
