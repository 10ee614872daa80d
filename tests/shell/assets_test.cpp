/*
 * Tests how the embedded page build is served: Brotli-compressed files are looked up by path,
 * unpacked and returned with a content type. Paths that match no file get the page instead. The
 * page is the special case, because its style nonce is filled in at each load and its
 * Content-Security-Policy is completed to match. Fixture compresses a small build and computes the
 * script hashes, then hands both to AssetServer as a bundle. Broken compressed data and invalid
 * UTF-8 are covered at the end.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace quellmar::shell {
namespace {

std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, which the
  // resize below relies on.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Builds a CSP source expression: the SHA-256 of the bytes in Base64, inside single quotes that
// are part of the syntax.
std::string script_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // A 32-byte digest becomes 44 Base64 characters plus the terminating zero that EVP_EncodeBlock
  // writes, so 64 bytes are enough.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// A small page build shaped like the real one: a page with the style nonce
// placeholder, three scripts, a stylesheet and a picture.
struct Fixture {
  std::string page = R"(<!doctype html><html><head><style nonce="__QUELLMAR_STYLE_NONCE__">body{}</style>)"
                     R"(<script type="module" src="./assets/index-AAAAAAAA.js"></script></head></html>)";
  std::string boot = "import('./App-BBBBBBBB.js')";
  std::string app = "export default 1; import('./share-document-CCCCCCCC.js')";
  std::string share = "export const x = 1;";
  std::string css = "body{color:red}";
  // The explicit length of 11 keeps the three zero bytes at the end, which a plain C string would
  // lose. With them and the bytes that are not UTF-8, the picture shows whether files pass through
  // as raw bytes.
  std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0", 11) + "\xff\xfe binary";

  // Owns the bytes that the entries in files refer to, just as hash_texts owns the text behind
  // hashes. The owners have to live as long as the views are used.
  std::vector<std::vector<unsigned char>> compressed;
  std::vector<EmbeddedFile> files;
  std::vector<std::string> hash_texts;
  std::vector<std::string_view> hashes;

  Fixture() {
    const std::pair<std::string_view, const std::string*> table[] = {
        {"/index.html", &page},
        {"/assets/index-AAAAAAAA.js", &boot},
        {"/assets/App-BBBBBBBB.js", &app},
        {"/assets/share-document-CCCCCCCC.js", &share},
        {"/assets/index-DDDDDDDD.css", &css},
        {"/assets/avatar-EEEEEEEE.png", &png},
    };
    // Room for all six table entries, so the outer vector does not reallocate while files already
    // refers to its elements. Raise the number when a file is added to the table.
    compressed.reserve(6);
    for (const auto& [path, content] : table) {
      compressed.push_back(compress(*content));
      files.push_back({path, compressed.back()});
    }
    // Share stands before app here, unlike in the table above. The expected script-src further
    // down lists the hashes in this order, so the two have to change together.
    hash_texts = {script_hash(boot), script_hash(share), script_hash(app)};
    hashes.assign(hash_texts.begin(), hash_texts.end());
  }
  // The tests build the fixture before the server, so it is destroyed after it and the data stays
  // alive for the server's whole life.
  AssetBundle bundle() const { return {files, hashes}; }
};

// Splits a policy at each "; ": "a; b" gives "a" and "b". The last piece has no separator after it
// and ends the loop, and an empty policy gives one empty string.
std::vector<std::string> directives(const std::string& policy) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    const auto end = policy.find("; ", pos);
    out.push_back(policy.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return out;
}

TEST(AssetServer, paths_that_name_no_file_get_the_page) {
  Fixture f;
  AssetServer server(f.bundle());
  for (const char* path : {"/", "", "/index", "/index.html", "/settings/devices", "/assets/missing.js",
                           "/ASSETS/INDEX-AAAAAAAA.JS", "/%E4%B8%AD", "/%ff%fe", "/a/../../etc/passwd"}) {
    auto response = server.respond(path);
    ASSERT_TRUE(response) << path;
    // Lookup is case-sensitive and a missing script does not give an error, so the upper-case
    // asset path, the traversal path and the undecodable "/%ff%fe" all end at the page.
    EXPECT_EQ(response->path, "/index.html") << path;
    EXPECT_EQ(response->content_type, "text/html") << path;
    EXPECT_TRUE(response->content_security_policy.has_value()) << path;
  }
}

TEST(AssetServer, files_are_served_byte_for_byte_with_their_content_types) {
  Fixture f;
  AssetServer server(f.bundle());
  // The last two rows reach known files by other spellings: one has a trailing slash, and in the
  // other "%2D" is decoded to "-" before the lookup.
  const std::tuple<const char*, const std::string*, const char*> cases[] = {
      {"/assets/index-AAAAAAAA.js", &f.boot, "text/javascript"},
      {"/assets/App-BBBBBBBB.js", &f.app, "text/javascript"},
      {"/assets/share-document-CCCCCCCC.js", &f.share, "text/javascript"},
      {"/assets/index-DDDDDDDD.css", &f.css, "text/css"},
      {"/assets/avatar-EEEEEEEE.png", &f.png, "image/png"},
      {"/assets/avatar-EEEEEEEE.png/", &f.png, "image/png"},
      {"/assets/App%2DBBBBBBBB.js", &f.app, "text/javascript"},
  };
  for (const auto& [path, content, type] : cases) {
    auto response = server.respond(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->body, *content) << path;
    EXPECT_EQ(response->content_type, type) << path;
    // The policy belongs to the page, so other files are sent without one.
    EXPECT_FALSE(response->content_security_policy.has_value()) << path;
  }
}

TEST(AssetServer, each_page_load_gets_a_fresh_style_nonce_that_matches_its_policy) {
  Fixture f;
  AssetServer server(f.bundle());
  const std::regex nonce_attr(R"re(nonce="(\d+)")re");
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto response = server.respond("/");
    ASSERT_TRUE(response);
    // No placeholder may remain in the page, or its style block would carry a nonce that the
    // policy does not list.
    EXPECT_EQ(response->body.find("__QUELLMAR_"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(response->body, m, nonce_attr));
    const auto& policy = *response->content_security_policy;
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + m[1].str() + "'"), std::string::npos) << policy;
    seen.push_back(m[1].str());
  }
  // Two loads from the same server have to differ, so the finished page cannot be cached and sent
  // again.
  EXPECT_NE(seen[0], seen[1]);
}

TEST(AssetServer, the_page_policy_keeps_the_directives_and_admits_exactly_the_three_scripts) {
  Fixture f;
  int counter = 0;
  // A counter replaces the default nonce source, which makes the nonce predictable. The page has
  // one style placeholder, so the policy below holds 'nonce-1'.
  AssetServer server(f.bundle(), config::kContentSecurityPolicy, [&] { return std::to_string(++counter); });
  auto response = server.respond("/index.html");
  ASSERT_TRUE(response);
  const auto got = directives(*response->content_security_policy);
  const std::vector<std::string> expected = {
      "default-src 'self'",
      "img-src 'self' asset: http://asset.localhost data: blob:",
      "frame-src 'self' blob: data:",
      "media-src 'self' blob: data:",
      "style-src 'self' 'unsafe-inline' 'nonce-1'",
      "connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:1420",
      "font-src 'self' data:",
      // Neither falls back to default-src: without them an injected <base> or
      // <form> could point the page's links or posts anywhere.
      "base-uri 'none'",
      "form-action 'none'",
      "script-src 'self' " + script_hash(f.boot) + " " + script_hash(f.share) + " " + script_hash(f.app),
  };
  EXPECT_EQ(got, expected);
}

TEST(PagePolicy, script_nonces_extend_an_existing_directive_once_with_self) {
  int counter = 0;
  auto nonces = [&] { return std::to_string(++counter); };
  const std::string_view hashes[] = {"'sha256-x'"};
  // Two placeholders call the source twice and get separate nonces. The given policy has a double
  // space and a stray semicolon, and both are gone in the result. The nonces and then the hash
  // join the script-src that is already there, whose 'self' is not repeated.
  auto page = complete_page_policy(
      "<script nonce=\"__QUELLMAR_SCRIPT_NONCE__\"></script><script nonce=\"__QUELLMAR_SCRIPT_NONCE__\"></script>",
      "script-src 'self' https://a;  default-src 'none' ;", hashes, nonces);
  EXPECT_EQ(page.html, "<script nonce=\"1\"></script><script nonce=\"2\"></script>");
  EXPECT_EQ(page.policy, "script-src 'self' https://a 'nonce-1' 'nonce-2' 'sha256-x'; default-src 'none'");

  // With no placeholder and no hash there is nothing to add, so no script-src directive appears.
  auto untouched = complete_page_policy("<p></p>", "style-src 'none'", {}, nonces);
  EXPECT_EQ(untouched.policy, "style-src 'none'");
}

TEST(AssetServer, broken_compressed_data_is_an_error_not_a_crash) {
  const unsigned char garbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  const EmbeddedFile files[] = {{"/index.html", garbage}};
  // Construction succeeds with bad data. The failure shows when a file is asked for, as an empty
  // result from both respond and lookup.
  AssetServer server(AssetBundle{files, {}});
  EXPECT_FALSE(server.respond("/"));
  EXPECT_FALSE(server.lookup("/index.html"));

  // A stream cut short is refused too.
  auto whole = compress(std::string(5000, 'x') + "tail");
  // Two bytes are missing at the end. The decoder has to report the incomplete stream and not
  // return the part it could unpack.
  EXPECT_FALSE(brotli_decompress(std::span(whole).first(whole.size() - 2)));
  EXPECT_EQ(*brotli_decompress(whole), std::string(5000, 'x') + "tail");
}

TEST(AssetServer, invalid_utf8_in_the_page_is_replaced) {
  auto compressed = compress("<p>\xff\xfe ok \xe4\xb8</p>");
  const EmbeddedFile files[] = {{"/index.html", compressed}};
  AssetServer server(AssetBundle{files, {}});
  auto response = server.respond("/");
  ASSERT_TRUE(response);
  // The bytes FF and FE each become one U+FFFD. E4 B8 is the start of a three-byte character cut
  // off by "<", and the pair becomes a single one.
  EXPECT_EQ(response->body, "<p>\xEF\xBF\xBD\xEF\xBF\xBD ok \xEF\xBF\xBD</p>");
}

}  // namespace
}  // namespace quellmar::shell
