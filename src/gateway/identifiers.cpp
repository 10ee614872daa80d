/*
 * Decides whether strings have an acceptable form and hands back a normalised copy, or nothing
 * when they do not. The push and notification checks trim first and test the trimmed view, so
 * their limits apply to the text that is returned. Letter case is folded by ascii_lower, which
 * scheme comparison, hexadecimal push tokens and hashed_identifier share.
 */
#include "gateway/identifiers.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "core/text.hpp"

namespace quellmar::gateway {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é" (C3 A9), C3 counts
// and A9 does not, giving 1. The encoding itself is not validated.
std::size_t count_chars(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<std::string> credential_from_authorization(std::optional<std::string_view> header,
                                                         std::string_view scheme) {
  if (!header) return std::nullopt;
  const std::string_view value = *header;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Covers the whole value before it is split. A tab passes here but does not separate:
    // "Bearer\tabc" has no space and gives nothing.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view word = value.substr(0, space);
  if (word.size() != scheme.size() || ascii_lower(word) != ascii_lower(scheme)) return std::nullopt;
  const std::string_view credential = value.substr(space + 1);
  if (credential.empty()) return std::nullopt;
  return std::string(credential);
}

bool valid_device_id(std::string_view text) { return is_hex64(text); }

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

std::optional<std::string> valid_push_token(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*token);
  const std::size_t n = trimmed.size();
  // Hexadecimal is tried first so that such tokens are lower-cased. The second form needs a ":",
  // which is no hex digit, so no token fits both.
  if (n >= 2 && n <= 512 && n % 2 == 0 && std::all_of(trimmed.begin(), trimmed.end(), is_hex_digit)) {
    return ascii_lower(trimmed);
  }
  // all_of is true for an empty view; the lower bound on n is what refuses an empty token.
  const bool allowed = std::all_of(trimmed.begin(), trimmed.end(),
                                   [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == ':'; });
  if (n >= 50 && n <= 512 && trimmed.find(':') != std::string_view::npos && allowed) return std::string(trimmed);
  return std::nullopt;
}

std::optional<std::string> valid_push_authorization(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*authorization);
  if (trimmed.size() < 128 || trimmed.size() > 4096) return std::nullopt;
  if (std::count(trimmed.begin(), trimmed.end(), '.') != 2) return std::nullopt;
  const bool allowed = std::all_of(trimmed.begin(), trimmed.end(),
                                   [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; });
  if (!allowed) return std::nullopt;
  return std::string(trimmed);
}

std::string hashed_identifier(std::string_view text) { return sha256_hex(ascii_lower(text)); }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first: 0xAF gives 'a' and then 'f'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::optional<std::string> notification_key(std::string_view provider, std::string_view text) {
  // The match is exact and no listed provider contains ":", so the first ":" of a key ends the
  // provider even when the text has colons.
  if (provider != "codex" && provider != "cursor" && provider != "grok") return std::nullopt;
  const std::string_view trimmed = trim_unicode(text);
  // The limit counts characters, not bytes: 512 three-byte characters (1,536 bytes) still pass.
  if (trimmed.empty() || count_chars(trimmed) > 512) return std::nullopt;
  std::string key(provider);
  key += ':';
  key += trimmed;
  return key;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes from 0x80 up stay untouched, so UTF-8 sequences survive and the length does not
    // change.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quellmar::gateway
