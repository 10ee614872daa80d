#pragma once
// The client of an OpenAI-compatible images service: one companion picture
// per call, through "/images/generations" (JSON body) or "/images/edits"
// (multipart form with a reference picture). The answer's picture is decoded,
// its flat background made transparent, and returned as PNG bytes.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/env_lookup.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quellmar::companion {

/// The image-provider settings the page picked for a generation.
struct CompanionGenerationProvider {
  std::string base_url;
  std::string token;
  std::string env_value;
  std::string organization;
  std::string model;
};

/// Settings of the application, not of a request.
struct ImageServiceSettings {
  /// OPENAI_API_KEY, OPENAI_BASE_URL and the proxy variables are read here.
  core::EnvLookup env = core::process_env_lookup();
  /// Time limit of one request, answer included.
  std::chrono::milliseconds timeout{240000};
  /// The base URL when neither the settings nor OPENAI_BASE_URL give one.
  std::string default_base_url = "https://api.openai.com/v1";
};

/// A picture sent with an edit request.
struct ReferencePicture {
  std::string bytes;
  std::string mime_type;
};

/// envValue, else token (both trimmed), else OPENAI_API_KEY as it is; empty
/// when none of them holds more than blanks.
[[nodiscard]] std::string resolve_api_key(const CompanionGenerationProvider& provider, const core::EnvLookup& env);

/// The service's base URL without trailing "/" and without one trailing
/// "/chat/completions", "/responses" or "/models".
[[nodiscard]] std::string resolve_base_url(const CompanionGenerationProvider& provider,
                                           const ImageServiceSettings& settings);

/// The PNG bytes in an answer of the service (its status, and body), or the
/// error text the user sees: the service's own message for an error answer.
[[nodiscard]] Result<std::string> read_image_answer(long status, std::string_view body);

/// One picture. Blocks (run it on the blocking pool); `cancel`, when given
/// and set, stops the request at its next progress tick.
[[nodiscard]] Result<std::string> generate_companion_image(const ImageServiceSettings& settings,
                                                           const CompanionGenerationProvider& provider,
                                                           const std::string& prompt, const ReferencePicture* reference,
                                                           std::shared_ptr<const std::atomic<bool>> cancel = {});

}  // namespace quellmar::companion

namespace quellmar::json {
/// baseUrl and model are required, the others default to empty.
template <>
struct Read<companion::CompanionGenerationProvider> {
  static Result<companion::CompanionGenerationProvider> read(const Json& value);
};
}  // namespace quellmar::json
