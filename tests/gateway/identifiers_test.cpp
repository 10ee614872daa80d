/*
 * Checks the helpers that make, validate and normalise the texts the gateway uses as tokens, ids
 * and keys. The tests share no state and hand literal inputs straight to the helpers. Several
 * helpers answer with an optional, so a case expects either the checked form, which may be trimmed
 * or lower-cased, or nothing for a refusal.
 */
#include <gtest/gtest.h>

#include "core/random.hpp"
#include "gateway/identifiers.hpp"

using namespace quellmar;
using namespace quellmar::gateway;

TEST(RandomToken, IsTwoVersionFourUuidsInLowerCaseHex) {
  // The token is random, so one draw could meet the digit checks by chance; fifty draws make that
  // very unlikely.
  for (int i = 0; i < 50; ++i) {
    const std::string token = random_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Without hyphens a UUID has 32 digits, its version digit at index 12 and its variant digit at
    // 16. The second UUID starts at 32, which puts its two digits at 44 and 48.
    EXPECT_EQ(token[12], '4');
    EXPECT_EQ(token[44], '4');
    EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);
    EXPECT_NE(std::string("89ab").find(token[48]), std::string::npos);
  }
}

TEST(CredentialFromAuthorization, ReadsTheCredentialAfterTheSchemeWord) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Bearer abc", "abc"},          {"bearer abc", "abc"},                // the scheme word without regard to case
      {"Bearer  abc", " abc"},                                              // further spaces belong to the credential
      {"Bearer a b\tc", "a b\tc"},                                          // tab is allowed
      {"Bearer", std::nullopt},                                             // no space
      {"Bearer ", std::nullopt},                                            // nothing after the space
      {"Basic abc", std::nullopt},                                          // another scheme
      {"Bearerx abc", std::nullopt},  {"Bearer ab\xC3\xA9", std::nullopt},  // non-ASCII anywhere
      {"Bearer a\x01", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(credential_from_authorization(header, "Bearer"), c.expected) << c.header.value_or("<none>");
  }
  EXPECT_EQ(credential_from_authorization("quellmar-pairing t", "Quellmar-Pairing"), "t");
}

TEST(ValidDeviceId, AcceptsExactlySixtyFourHexDigits) {
  const std::string id(64, 'a');
  EXPECT_TRUE(valid_device_id(id));
  EXPECT_TRUE(valid_device_id(std::string(32, 'A') + std::string(32, '0')));
  EXPECT_FALSE(valid_device_id(std::string(63, 'a')));
  EXPECT_FALSE(valid_device_id(std::string(65, 'a')));
  // These two are 64 characters long, so the refusal must come from the character: a letter past
  // f, and a space that is not trimmed away.
  EXPECT_FALSE(valid_device_id(std::string(63, 'a') + "g"));
  EXPECT_FALSE(valid_device_id(" " + std::string(63, 'a')));
}

TEST(ValidPushToken, AcceptsHexOrColonTokensInTheirCheckedForm) {
  const std::string colon_token = "abc:" + std::string(46, 'x');  // 50 characters
  ASSERT_EQ(colon_token.size(), 50u);
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> expected;
  };
  // Lengths are chosen to isolate a rule: 514 is even and all hex, so only its length can refuse
  // it, and the row with plus signs has 5 + 45 = 50 characters, as many as the accepted colon
  // token.
  const std::vector<Case> cases = {
      {std::string(64, 'A'), std::string(64, 'a')},
      {"  " + std::string(64, 'b') + "\n", std::string(64, 'b')},
      {std::string(63, 'a'), std::nullopt},  // odd length, no colon
      {colon_token, colon_token},
      {std::string(50, 'x'), std::nullopt},   // no colon
      {colon_token.substr(1), std::nullopt},  // 49 characters
      {"ab:cd" + std::string(45, '+'), std::nullopt},
      {std::string(514, 'a'), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> token;
    if (c.token) token = *c.token;
    EXPECT_EQ(valid_push_token(token), c.expected) << c.token.value_or("<none>");
  }
}

TEST(ValidPushAuthorization, AcceptsThreeBase64UrlPartsOfSaneLength) {
  // Builds a text of exactly total characters: total - 2 letters, two of them overwritten by dots,
  // then the two symbols that base64url has beyond letters and digits. For 128 the parts have 10,
  // 9 and 107 characters.
  auto jwt = [](std::size_t total) {
    std::string s = std::string(total - 2, 'a');
    s[10] = '.';
    s[20] = '.';
    return s + "-_";
  };
  EXPECT_EQ(valid_push_authorization(jwt(128)), jwt(128));
  EXPECT_EQ(valid_push_authorization(jwt(4096)), jwt(4096));
  EXPECT_EQ(valid_push_authorization(" " + jwt(200) + " "), jwt(200));
  // Two leading dots leave the first two parts empty; that still counts as three parts, here at
  // the shortest accepted length.
  EXPECT_EQ(valid_push_authorization(std::string(2, '.') + std::string(126, 'a')),
            std::string(2, '.') + std::string(126, 'a'));
  EXPECT_FALSE(valid_push_authorization(jwt(127)));
  EXPECT_FALSE(valid_push_authorization(jwt(4097)));
  EXPECT_FALSE(valid_push_authorization("a." + std::string(200, 'b')));      // two parts
  EXPECT_FALSE(valid_push_authorization("a.b.c." + std::string(200, 'b')));  // four parts
  EXPECT_FALSE(valid_push_authorization("a.b+" + std::string(200, 'b') + ".c"));
  EXPECT_FALSE(valid_push_authorization("a.b/" + std::string(200, 'b') + ".c"));
  EXPECT_FALSE(valid_push_authorization(std::nullopt));
}

TEST(HashedIdentifier, IgnoresAsciiCaseAndIsSha256Hex) {
  EXPECT_EQ(hashed_identifier("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashed_identifier("ABC"), hashed_identifier("abc"));
  EXPECT_EQ(hashed_identifier("").size(), 64u);
}

TEST(NotificationKey, JoinsAKnownProviderWithTheTrimmedText) {
  EXPECT_EQ(notification_key("codex", "  thread-1 \n"), "codex:thread-1");
  EXPECT_EQ(notification_key("grok", "\xE3\x80\x80t\xE3\x80\x80"), "grok:t");  // ideographic spaces
  EXPECT_FALSE(notification_key("Codex", "t"));
  EXPECT_FALSE(notification_key("cursor", "   "));
  // The limit of 512 counts characters and not bytes: 1,024 bytes pass, while one more ASCII
  // letter makes 513 characters and is refused.
  std::string long_text;
  for (int i = 0; i < 512; ++i) long_text += "\xC3\xA9";  // 512 characters, 1,024 bytes
  EXPECT_EQ(notification_key("cursor", long_text), "cursor:" + long_text);
  EXPECT_FALSE(notification_key("cursor", long_text + "x"));
}
