#pragma once
// What a companion generation is asked with: the request record, the user's
// reference picture and the prompt of each state.

#include <optional>
#include <string>
#include <string_view>

#include "companion/images_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quellmar::companion {

struct CompanionGenerationRequest {
  std::string name;
  std::string kind;
  std::string requirements;
  std::optional<std::string> reference_data_url;
  CompanionGenerationProvider provider;
};

/// The decoded reference picture with the format its content shows.
struct ReferenceImage {
  std::string bytes;
  std::string mime_type;
  std::string extension;
};

inline constexpr std::size_t kMaxReferenceBytes = 8u * 1024 * 1024;

/// A "data:image/…;base64," URL of a PNG, JPEG or WebP of at most 8 MiB.
[[nodiscard]] Result<ReferenceImage> parse_reference_image(std::string_view data_url);

/// The English prompt of one state picture.
[[nodiscard]] std::string build_companion_prompt(std::string_view kind, std::string_view name, std::string_view state,
                                                 bool with_reference, std::string_view requirements);

/// The checks made before anything is requested: the name, the kind and the
/// length of the requirements.
[[nodiscard]] Result<void> check_generation_request(const CompanionGenerationRequest& request);

}  // namespace quellmar::companion

namespace quellmar::json {
template <>
struct Read<companion::CompanionGenerationRequest> {
  static Result<companion::CompanionGenerationRequest> read(const Json& value);
};
}  // namespace quellmar::json
