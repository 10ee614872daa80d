/*
 * Checks how the gateway's TLS certificate and key are created, reused, replaced or refused,
 * depending on the state of their two files. The tests prepare that state in a fixture's data
 * folder, call the loader again as a new start would, and compare the result and the stored bytes
 * with what was there before. The certificate's fingerprint is the pin that tells whether the
 * identity stayed the same.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/files.hpp"
#include "gateway/server/identity.hpp"
#include "gateway_fixture.hpp"

using namespace quellmar;
using namespace quellmar::gateway;
using namespace quellmar::gateway::testing;

namespace {

Result<GatewayIdentity> load(GatewayFixture& f) {
  // Runs the coroutine on the fixture's runtime and blocks until it ends. A data folder that could
  // not be determined is passed on as an error, and the loader puts its own text in front.
  return block_on(f.runtime, [&]() -> awaitable<Result<GatewayIdentity>> {
    co_return co_await load_gateway_identity(f.runtime, f.settings.data_dir());
  });
}

std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(GatewayIdentity, IsMadeOnceAndReusedWithAStableFingerprint) {
  GatewayFixture f;
  auto first = load(f);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto cert = f.file(kCertificateFile);
  const auto key = f.file(kKeyFile);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A SHA-256 digest has 32 bytes, which base64url without padding writes in 43 characters (256
  // bits at 6 each, rounded up).
  EXPECT_EQ(first->certificate_sha256.size(), 43u);
  EXPECT_EQ(
      first->certificate_sha256.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(first->certificate_sha256, certificate_sha256(bytes_of(cert)));
  const std::string cert_bytes = bytes_of(cert);
  const std::string key_bytes = bytes_of(key);

  auto second = load(f);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->certificate_sha256, first->certificate_sha256);
  EXPECT_EQ(bytes_of(cert), cert_bytes);
  EXPECT_EQ(bytes_of(key), key_bytes);

  // Without its key the identity is made anew, and the pin changes.
  std::filesystem::remove(key);
  auto third = load(f);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->certificate_sha256, first->certificate_sha256);
  EXPECT_NE(bytes_of(cert), cert_bytes);
}

TEST(GatewayIdentity, ADamagedKeyIsReportedAndNeverReplaced) {
  GatewayFixture f;
  ASSERT_TRUE(load(f).ok());
  const auto key = f.file(kKeyFile);
  const std::string cert_before = bytes_of(f.file(kCertificateFile));
  ASSERT_TRUE(write_file_atomic(key, "\x13\x37 random bytes that are no key \xff", 0600).ok());
  auto damaged = load(f);
  ASSERT_FALSE(damaged.ok());
  // rfind with position 0 matches only at the start, so this checks the prefix; the next line
  // needs some detail to follow it.
  EXPECT_EQ(damaged.error().rfind("网关 TLS 证书无效: ", 0), 0u) << damaged.error();
  EXPECT_GT(damaged.error().size(), std::string("网关 TLS 证书无效: ").size());
  // Both files must keep their bytes: making a new identity here would change the pin.
  EXPECT_EQ(bytes_of(f.file(kCertificateFile)), cert_before);
  EXPECT_EQ(bytes_of(key), "\x13\x37 random bytes that are no key \xff");
}

TEST(GatewayIdentity, AKeyOfAnotherCertificateIsMadeAnewWithItsCertificate) {
  GatewayFixture f;
  auto first = load(f);
  ASSERT_TRUE(first.ok());
  // What a start that ended between writing a new certificate and its key
  // leaves behind.
  auto other = generate_identity();
  ASSERT_TRUE(other.ok());
  // Only the key is overwritten, so the certificate still belongs to the first identity while the
  // key is well formed but foreign.
  ASSERT_TRUE(write_file_atomic(f.file(kKeyFile), other->key_der, 0600).ok());
  EXPECT_TRUE(identity_files_disagree(bytes_of(f.file(kCertificateFile)), other->key_der));
  auto repaired = load(f);
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_NE(repaired->certificate_sha256, first->certificate_sha256);
  EXPECT_NE(bytes_of(f.file(kKeyFile)), other->key_der);
  EXPECT_FALSE(identity_files_disagree(bytes_of(f.file(kCertificateFile)), bytes_of(f.file(kKeyFile))));
  // A further start must find a matching pair, which shows that both halves of the new identity
  // were stored.
  auto again = load(f);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->certificate_sha256, repaired->certificate_sha256);
}

TEST(GatewayIdentity, ACertificateThatCannotBeReadFailsTheStart) {
  GatewayFixture f;
  ASSERT_TRUE(load(f).ok());
  const auto cert = f.file(kCertificateFile);
  std::filesystem::remove(cert);
  std::filesystem::create_directory(cert);  // exists, but reading it fails
  const std::string key_before = bytes_of(f.file(kKeyFile));
  auto read = load(f);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "无法读取网关 TLS 证书: Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(cert));
  EXPECT_EQ(bytes_of(f.file(kKeyFile)), key_before);
}

TEST(GatewayIdentity, TheFingerprintCoversEveryByteOfTheStoredCertificate) {
  GatewayFixture f;
  auto first = load(f);
  ASSERT_TRUE(first.ok());
  std::string cert = bytes_of(f.file(kCertificateFile));
  // One flipped bit in a copy is enough; the stored certificate is left alone.
  cert[cert.size() - 1] ^= 0x01;  // inside the signature
  EXPECT_NE(certificate_sha256(cert), first->certificate_sha256);
  EXPECT_EQ(certificate_sha256(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(GatewayIdentity, AnUnknownDataFolderGivesItsText) {
  GatewayFixture f;
  f.settings.data_dir = []() -> Result<std::filesystem::path> { return Error{"HOME is not set"}; };
  EXPECT_EQ(load(f).error(), "无法确定网关 TLS 证书目录: HOME is not set");
}
