#pragma once
// Small rules the gateway shares: reading the credential of an
// "Authorization" header, checking device ids, push tokens and push
// authorizations, naming a push token by its digest, and notification keys.
// Random identifiers are core::random_token. None of these holds state.

#include <optional>
#include <string>
#include <string_view>

namespace quellmar::gateway {

/// The credential of an "Authorization" header value written as
/// `<scheme> <credential>`: the scheme compared without ASCII case, the
/// credential everything after the first space (untrimmed, non-empty). No
/// header, a byte outside visible ASCII and tab, no space or another scheme
/// give nothing.
[[nodiscard]] std::optional<std::string> credential_from_authorization(std::optional<std::string_view> header,
                                                                       std::string_view scheme);

/// Exactly 64 hexadecimal digits, either case; no trimming.
[[nodiscard]] bool valid_device_id(std::string_view text);

/// The checked form of a push token: trimmed; 2 to 512 hexadecimal digits of
/// even length (lower-cased), or 50 to 512 characters of [0-9A-Za-z_:-] with
/// at least one ":" (unchanged). Nothing otherwise.
[[nodiscard]] std::optional<std::string> valid_push_token(std::optional<std::string_view> token);

/// The checked form of a push authorization: trimmed, 128 to 4,096 bytes of
/// [0-9A-Za-z._-] with exactly two dots. Nothing otherwise.
[[nodiscard]] std::optional<std::string> valid_push_authorization(std::optional<std::string_view> authorization);

/// SHA-256 of the text with its ASCII letters lower-cased, as 64 lower-case
/// hexadecimal digits.
[[nodiscard]] std::string hashed_identifier(std::string_view text);

/// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// "<provider>:<trimmed text>" for the provider ids "codex", "cursor" and
/// "grok" and a trimmed text of 1 to 512 characters; nothing otherwise.
[[nodiscard]] std::optional<std::string> notification_key(std::string_view provider, std::string_view text);

/// True when the text is exactly 64 characters of 0-9 and a-f in either case
/// (the stored gateway token and device ids have this form).
[[nodiscard]] bool is_hex64(std::string_view text);

/// Lower-cases ASCII letters only.
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace quellmar::gateway
