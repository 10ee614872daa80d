/*
 * Asks an images service for one picture and turns the answer into a PNG with a transparent
 * background. generate_companion_image settles the key, the model and the base URL, sends a JSON
 * or a multipart request and passes status and body to read_image_answer, which decodes the
 * picture, removes the background and encodes it again. Nothing is kept between calls; settings
 * and provider come in as arguments. Each step stops at its first failure and returns it as text
 * for the user.
 */
#include "companion/images_client.hpp"

#include "companion/background.hpp"
#include "companion/picture.hpp"
#include "companion/text.hpp"
#include "net/http_client.hpp"

namespace quellmar::companion {

namespace {

// Both request forms send these same four values. An opaque picture is asked for because the
// prompt wants a flat white background, which remove_image_background takes away afterwards.
constexpr const char* kSize = "1024x1024";
constexpr const char* kQuality = "medium";
constexpr const char* kBackground = "opaque";
constexpr const char* kOutputFormat = "png";

std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// A value that is no object, a missing key and a member that is no string all give nothing, so
// error answers of unknown shape can be probed without an exception.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string resolve_api_key(const CompanionGenerationProvider& provider, const core::EnvLookup& env) {
  std::string key(trim(provider.env_value));
  if (key.empty()) key = std::string(trim(provider.token));
  if (key.empty()) key = env("OPENAI_API_KEY").value_or("");
  if (trim(key).empty()) return {};
  return key;
}

std::string resolve_base_url(const CompanionGenerationProvider& provider, const ImageServiceSettings& settings) {
  std::string base(strip_trailing_slashes(trim(provider.base_url)));
  if (base.empty()) {
    auto from_env = settings.env("OPENAI_BASE_URL");
    base = from_env && !trim(*from_env).empty() ? *from_env : settings.default_base_url;
  }
  // At most one suffix is cut. A provider value of "…/v1/chat/completions/" first loses its slash,
  // then the suffix, and becomes "…/v1"; the request paths are later appended to that.
  for (std::string_view suffix : {"/chat/completions", "/responses", "/models"}) {
    if (base.ends_with(suffix)) {
      base.resize(base.size() - suffix.size());
      break;
    }
  }
  // Cutting a suffix can bare another slash: "…/v1//models" becomes "…/v1/" and only here "…/v1".
  return std::string(strip_trailing_slashes(base));
}

// The body is parsed before the status is judged, so a body that is not JSON gives the format
// error whatever the status.
Result<std::string> read_image_answer(long status, std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return Error{"图片生成响应格式无效: " + parsed.error()};
  const Json& answer = *parsed;
  if (status < 200 || status > 299) {
    // The message inside "error" goes first, then a top-level "message", then the plain HTTP line.
    // An "error" that is a bare string has no such member and falls through to the next choice.
    if (answer.is_object()) {
      auto error = answer.find("error");
      if (error != answer.end()) {
        if (auto message = text_member(*error, "message")) return Error{*message};
      }
      if (auto message = text_member(answer, "message")) return Error{*message};
    }
    char code[8];
    std::snprintf(code, sizeof code, "%03ld", status);
    return Error{"图片生成请求失败: HTTP " + std::string(code) + " " +
                 std::string(net::standard_reason_phrase(status))};
  }

  // Points into `answer`, so the parsed body has to outlive it. Only the first entry of "data" is
  // used, and "b64" is consulted only when the key "b64_json" is absent: a null "b64_json" ends in
  // the error below.
  const Json* picture = nullptr;
  if (answer.is_object()) {
    auto data = answer.find("data");
    if (data != answer.end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
      const Json& first = (*data)[0];
      auto b64_json = first.find("b64_json");
      picture = b64_json != first.end() ? &*b64_json : nullptr;
      if (picture == nullptr) {
        auto b64 = first.find("b64");
        if (b64 != first.end()) picture = &*b64;
      }
    }
  }
  if (picture == nullptr || !picture->is_string()) return Error{"图片生成服务未返回 base64 图片数据"};
  auto bytes = base64_decode(picture->get_ref<const std::string&>());
  if (!bytes) return Error{"图片生成服务返回了无效的图片编码"};

  auto decoded = decode_picture(*bytes);
  if (!decoded) return Error{"无法处理生成图片: " + decoded.error()};
  // Has to come before the background removal, which works on these dimensions.
  if (decoded->width == 0 || decoded->height == 0) return Error{"生成图片尺寸无效"};
  remove_image_background(decoded->pixels, decoded->width, decoded->height);
  auto png = encode_png(*decoded);
  if (!png) return Error{"无法保存透明 PNG: " + png.error()};
  return png;
}

Result<std::string> generate_companion_image(const ImageServiceSettings& settings,
                                             const CompanionGenerationProvider& provider, const std::string& prompt,
                                             const ReferencePicture* reference,
                                             std::shared_ptr<const std::atomic<bool>> cancel) {
  // Key and model are checked before the client is created, so incomplete settings fail without a
  // connection being made.
  const std::string key = resolve_api_key(provider, settings.env);
  if (key.empty()) return Error{"没有可用于图片生成的 API Key，请先配置 Provider 或 OPENAI_API_KEY"};
  const std::string model(trim(provider.model));
  if (model.empty()) return Error{"图片生成模型不能为空"};

  net::HttpClientOptions options;
  options.timeout = settings.timeout;
  options.env = settings.env;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return Error{"无法创建图片生成请求: " + client.error()};

  const std::string base = resolve_base_url(provider, settings);
  net::HttpRequest request;
  request.headers.emplace_back("Authorization", "Bearer " + key);
  // The list is fixed: it names the organization header even when that header is not added below.
  request.credential_headers = {"authorization", "openai-organization"};
  if (const std::string organization(trim(provider.organization)); !organization.empty()) {
    request.headers.emplace_back("OpenAI-Organization", organization);
  }
  request.cancel = std::move(cancel);

  net::HttpBody body;
  // The reference alone decides between the two endpoints. Both branches carry the same six
  // fields, so a field added to one belongs in the other too.
  if (reference == nullptr) {
    request.url = base + "/images/generations";
    OrderedJson fields = OrderedJson::object();
    fields["model"] = model;
    fields["prompt"] = prompt;
    fields["size"] = kSize;
    fields["quality"] = kQuality;
    fields["background"] = kBackground;
    fields["output_format"] = kOutputFormat;
    body = net::HttpBody::raw("application/json", json::to_text(fields));
  } else {
    request.url = base + "/images/edits";
    std::vector<net::MultipartPart> parts;
    // The first pair spells out its type so that the compiler can deduce the list's element type;
    // the bare braces after it convert to that. List elements are const, but `auto` copies each
    // pair, so the move below takes the string from the copy.
    for (auto [name, value] : {std::pair<const char*, std::string>{"model", model},
                               {"prompt", prompt},
                               {"size", kSize},
                               {"quality", kQuality},
                               {"background", kBackground},
                               {"output_format", kOutputFormat}}) {
      parts.push_back({name, std::move(value), std::nullopt, std::nullopt});
    }
    // The service reads the picture's format from the content type; the
    // file name stays "reference.png" whatever the format.
    parts.push_back({"image", reference->bytes, "reference.png", reference->mime_type});
    body = net::HttpBody::multipart(std::move(parts));
  }

  // Failures come in three layers: no response at all, a response whose body broke off with an
  // error, and a complete response whose status read_image_answer judges.
  auto response = client->post(request, body);
  if (!response) return Error{"图片生成请求失败: " + response.error()};
  if (response->body_error) return Error{"图片生成请求失败: " + *response->body_error};
  return read_image_answer(response->status, response->body);
}

}  // namespace quellmar::companion

namespace quellmar::json {

Result<companion::CompanionGenerationProvider> Read<companion::CompanionGenerationProvider>::read(const Json& value) {
  if (!value.is_object()) return Error{invalid_type(value, "struct CompanionGenerationProvider")};
  ObjectReader r(value, "struct CompanionGenerationProvider");
  companion::CompanionGenerationProvider p;
  r.required("baseUrl", p.base_url);
  r.defaulted("token", p.token);
  r.defaulted("envValue", p.env_value);
  r.defaulted("organization", p.organization);
  // A model of blanks only is caught later, in generate_companion_image.
  r.required("model", p.model);
  return r.finish(std::move(p));
}

}  // namespace quellmar::json
