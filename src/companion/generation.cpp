/*
 * Turns a page's generation request from JSON into a record, checks its limits, unpacks the
 * reference picture from its data URL and words the prompt for one state. Reading covers the JSON
 * fields only; check_generation_request judges the values afterwards, and neither calls the other,
 * so a caller has to run both. The functions share no state and hand failures back as Result
 * errors worded for the user.
 */
#include "companion/generation.hpp"

#include "companion/picture.hpp"
#include "companion/text.hpp"

namespace quellmar::companion {

namespace {

// A state that matches no branch, "idle" included, gets the idle sentence, so a misspelt state
// gives an idle picture and no error.
std::string_view state_sentence(std::string_view state) {
  if (state == "working") {
    return "Show a focused working pose with an alert expression and subtle purposeful motion cues, while keeping "
           "the full character unobstructed.";
  }
  if (state == "attention") {
    return "Show an inviting attention pose, such as raising a hand or paw, with a curious helpful expression.";
  }
  if (state == "success") {
    return "Show a joyful celebration pose with an energetic happy expression. Small reusable sparkles are allowed, "
           "but no text.";
  }
  if (state == "error") {
    return "Show a gentle worried or apologetic pose that communicates a recoverable problem without looking "
           "frightening.";
  }
  return "Show a relaxed friendly idle pose suitable for calm breathing and floating animation.";
}

}  // namespace

Result<ReferenceImage> parse_reference_image(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return Error{"参考图片格式无效"};
  const std::string_view header = text.substr(0, comma);
  // The header must match in exactly this lower case. What stands between "data:image/" and
  // ";base64" is not looked at: "data:image/gif;base64" followed by PNG bytes passes and comes out
  // as image/png, because the format is taken from the decoded content.
  if (header.size() < 11 || !header.starts_with("data:image/") || !header.ends_with(";base64")) {
    return Error{"参考图片必须使用 base64 图片格式"};
  }
  auto bytes = base64_decode(text.substr(comma + 1));
  if (!bytes) return Error{"参考图片编码无效"};
  // The limit applies to the decoded bytes, not to the text, which is about a third longer.
  // Exactly 8,388,608 bytes still pass.
  if (bytes->size() > kMaxReferenceBytes) return Error{"参考图片不能超过 8 MB"};
  auto format = sniff_image_format(*bytes);
  if (!format) return std::move(format).take_error();
  return ReferenceImage{std::move(bytes).value(), format->mime_type, format->extension};
}

std::string build_companion_prompt(std::string_view kind, std::string_view name, std::string_view state,
                                   bool with_reference, std::string_view requirements) {
  std::string out = "Create ";
  // Any kind but "digital-human" is worded as a pet; refusing unknown kinds is left to
  // check_generation_request.
  out += kind == "digital-human" ? "a friendly digital human desktop companion"
                                 : "a charming virtual pet desktop companion";
  out += " named ";
  out += name;
  out +=
      ". Produce one polished, full-body 2D character asset on a perfectly flat solid white background. The "
      "background must be uniform pure white with no gradient, texture, scenery, floor, cast shadow, or ambient "
      "shadow because the app will remove it locally. ";
  out += state_sentence(state);
  out +=
      " Keep the character centered, entirely inside the canvas, clearly readable at 96 pixels, with consistent "
      "proportions and a clean silhouette. Use soft professional illustration and subtle personality. Do not "
      "include text, logos, borders, UI, or multiple characters.";
  if (with_reference) {
    out +=
        " Preserve the identity, key colors, clothing, and recognizable features from the supplied reference "
        "image.";
  }
  // Requirements made only of blanks add nothing, not even the heading.
  if (const std::string_view wanted = trim(requirements); !wanted.empty()) {
    out += " User requirements: ";
    out += wanted;
  }
  return out;
}

Result<void> check_generation_request(const CompanionGenerationRequest& request) {
  // The name is counted without its surrounding blanks, so a blank name counts 0 and is refused.
  // The requirements below are counted as they came, blanks included.
  const std::size_t name_length = count_chars(trim(request.name));
  if (name_length < 1 || name_length > 40) return Error{"陪伴角色名称需要为 1～40 个字符"};
  if (request.kind != "pet" && request.kind != "digital-human") return Error{"陪伴角色类型无效"};
  if (count_chars(request.requirements) > 2000) return Error{"形象要求不能超过 2000 个字符"};
  return {};
}

}  // namespace quellmar::companion

namespace quellmar::json {

Result<companion::CompanionGenerationRequest> Read<companion::CompanionGenerationRequest>::read(const Json& value) {
  if (!value.is_object()) return Error{invalid_type(value, "struct CompanionGenerationRequest")};
  ObjectReader r(value, "struct CompanionGenerationRequest");
  companion::CompanionGenerationRequest request;
  r.required("name", request.name);
  r.required("kind", request.kind);
  r.defaulted("requirements", request.requirements);
  r.optional("referenceDataUrl", request.reference_data_url);
  r.required("provider", request.provider);
  return r.finish(std::move(request));
}

}  // namespace quellmar::json
