/*
 * Answers a request path from a table of brotli-compressed files. AssetServer::respond tries
 * candidate keys in order, decompresses the first file found and derives the content type from its
 * extension. For HTML it also repairs the UTF-8, fills the nonce placeholders and rebuilds the
 * policy to list those nonces and the script hashes. Nothing is cached, so each answer
 * decompresses its file anew and draws new nonces for its placeholders.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/random.hpp"

namespace quellmar::shell {
namespace {

// Replaces every byte sequence that is not UTF-8 with U+FFFD, one per
// maximal invalid prefix, as text decoders do.
std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // len stays 0 for a byte that cannot start a sequence, such as 0x80. min is the smallest code
    // point that needs len bytes, so overlong forms can be refused below.
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= in.size();
    // The mask keeps the lead byte's payload bits, 0x0F for len 3. For E2 82 AC, cp runs 0x2,
    // 0x82, 0x20AC.
    std::uint32_t cp = len ? (c & (0xFF >> (len + 1))) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Correctly marked bytes can still be invalid: C0 AF gives 0x2F, below min 0x80, and ED A0 80
    // gives the surrogate 0xD800.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
      // Skip the continuation bytes that belonged to the broken sequence.
      while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, so %2541 becomes %41 and not A; a percent sign without two hex digits after it is
// kept. The UTF-8 repair waits until the end because one character can span several escapes.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return to_valid_utf8(out);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// The first token of each part is the name, the rest are sources. Empty parts, as after a closing
// semicolon, and empty tokens, from doubled spaces, are dropped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    const auto end = policy.find(';');
    std::string_view part = trim(policy.substr(0, end));
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    if (part.empty()) continue;
    Directive d;
    std::size_t pos = 0;
    while (pos < part.size()) {
      const auto space = part.find(' ', pos);
      const auto token = part.substr(pos, space == std::string_view::npos ? part.npos : space - pos);
      if (!token.empty()) {
        if (d.name.empty()) {
          d.name = std::string(token);
        } else {
          d.sources.emplace_back(token);
        }
      }
      if (space == std::string_view::npos) break;
      pos = space + 1;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Replaces each occurrence of `placeholder` with its own nonce, in order.
std::vector<std::string> fill_nonces(std::string& html, std::string_view placeholder, const NonceSource& nonces) {
  std::vector<std::string> used;
  std::size_t pos = 0;
  while ((pos = html.find(placeholder, pos)) != std::string::npos) {
    used.push_back(nonces());
    html.replace(pos, placeholder.size(), used.back());
    // Resume after the inserted nonce, whose length may differ from the placeholder's.
    pos += used.back().size();
  }
  return used;
}

void extend(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& nonces,
            std::span<const std::string_view> hashes) {
  // Without this return, a policy lacking the directive would gain one holding only 'self'.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back(Directive{std::string(name), {}});
    it = std::prev(policy.end());
  }
  auto& sources = it->sources;
  // Browsers stop falling back to default-src once the specific directive exists, so a new one
  // without 'self' would admit nonces and hashes alone.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
  for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
  for (const auto& h : hashes) sources.emplace_back(h);
}

}  // namespace

std::string random_nonce() {
  const auto bytes = random_bytes(8);
  std::uint64_t value = 0;
  // Byte order differs between platforms, which does not matter for a random value; decimal digits
  // need no escaping in HTML or the policy.
  std::memcpy(&value, bytes.data(), sizeof value);
  return std::to_string(value);
}

Result<std::string> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return Error{"brotli decoder unavailable"};
  std::string out;
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // With no output space offered, the decoder keeps its output inside and
    // BrotliDecoderTakeOutput hands it over; the chunk is copied at once because the next decoder
    // call may invalidate it.
    std::size_t available_out = 0;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, nullptr, nullptr);
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(state, &size);
    out.append(reinterpret_cast<const char*>(chunk), size);
  }
  // Bytes left after the end of the stream count as failure, as does a truncated stream, which
  // leaves the loop asking for more input.
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!complete) return Error{"embedded file is not a complete brotli stream"};
  return out;
}

std::vector<std::string> asset_candidates(std::string_view request_path) {
  // The slash goes before decoding, so a final %2F stays in the name. For /chat/ the candidates
  // are /chat, /chat.html, /chat/index.html and /index.html; the last makes an unknown path fall
  // back to the page.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

std::string_view content_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".json")) return "application/json";
  return "application/octet-stream";
}

CompletedPage complete_page_policy(std::string html, std::string_view policy,
                                   std::span<const std::string_view> script_hashes, const NonceSource& nonces) {
  auto directives = parse_policy(policy);
  // Filling comes before extend, which needs the nonces written into the page. Three style
  // placeholders, for example, add three nonce sources to style-src.
  const auto script_nonces = fill_nonces(html, config::kScriptNoncePlaceholder, nonces);
  const auto style_nonces = fill_nonces(html, config::kStyleNoncePlaceholder, nonces);
  extend(directives, "script-src", script_nonces, script_hashes);
  extend(directives, "style-src", style_nonces, {});

  std::string header;
  for (const auto& d : directives) {
    if (!header.empty()) header += "; ";
    header += d.name;
    for (const auto& s : d.sources) {
      header += ' ';
      header += s;
    }
  }
  return {std::move(html), std::move(header)};
}

// The bundle holds spans only, so the files and hashes behind them must outlive the server; the
// policy text is copied.
AssetServer::AssetServer(AssetBundle bundle, std::string_view policy, NonceSource nonces)
    : bundle_(bundle), policy_(policy), nonces_(std::move(nonces)) {}

const EmbeddedFile* AssetServer::find(std::string_view path) const {
  for (const auto& file : bundle_.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// Gives the stored bytes without candidates, UTF-8 repair or nonces. A missing path and a failed
// decompression both come back as none.
std::optional<std::string> AssetServer::lookup(std::string_view path) const {
  const auto* file = find(path);
  if (file == nullptr) return std::nullopt;
  auto bytes = brotli_decompress(file->brotli);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

Result<AssetResponse> AssetServer::respond(std::string_view request_path) const {
  const EmbeddedFile* file = nullptr;
  for (const auto& candidate : asset_candidates(request_path)) {
    if ((file = find(candidate)) != nullptr) break;
  }
  // The table always holds the page; a table without it is a broken build.
  if (file == nullptr) return Error{"the embedded page is missing"};

  auto bytes = brotli_decompress(file->brotli);
  if (!bytes) return std::move(bytes).take_error();

  AssetResponse response;
  response.path = std::string(file->path);
  response.content_type = std::string(content_type_for(file->path));
  if (ends_with(file->path, ".html")) {
    // Repair and nonces apply to HTML alone; other files, images among them, must pass through
    // byte for byte.
    auto page = complete_page_policy(to_valid_utf8(*bytes), policy_, bundle_.script_hashes, nonces_);
    response.body = std::move(page.html);
    response.content_security_policy = std::move(page.policy);
  } else {
    response.body = std::move(bytes).value();
  }
  return response;
}

}  // namespace quellmar::shell
