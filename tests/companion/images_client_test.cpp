/*
 * Drives the image-generation client from request to result. Most tests start a recording HTTP
 * server whose lambda picks the reply, call generate_companion_image with a provider pointing at
 * that server, and then check the returned PNG or error text together with the requests the server
 * kept. Key lookup, base address clean-up, answer reading and provider parsing are also called
 * directly, with no server involved. Many error messages are compared word for word, so rewording
 * one in the client breaks a test here.
 */
#include "companion/images_client.hpp"

#include <gtest/gtest.h>

#include "companion/picture.hpp"
#include "core/json.hpp"
#include "pictures.hpp"
#include "support/recording_http_server.hpp"

namespace quellmar::companion {
namespace {

using namespace std::chrono_literals;
using FakeImagesService = testing::RecordingHttpServer;
using ImagesReply = testing::RecordedReply;
using testing::RecordedRequest;
using testing::Rgba;

// A white picture with a dark square: what a well-behaved service draws.
std::string drawn_png() {
  // The square covers 8 to 23 on both axes, so (0, 0) lies in the white margin and (16, 16) inside
  // the square; the generation test probes those two points.
  RgbaPicture p = testing::solid(32, 32, Rgba{255, 255, 255, 255});
  testing::fill_rect(p, 8, 8, 24, 24, Rgba{30, 60, 90, 255});
  return testing::png_of(p);
}

// The nested braces make "data" an array of one object, as in
// {"created":1,"data":[{"b64_json":"..."}]}. The member name is a parameter so that a test can
// also answer with "b64".
std::string answer_with(const std::string& picture, const char* member = "b64_json") {
  return Json{{"created", 1}, {"data", {{{member, base64_encode(picture)}}}}}.dump();
}

// Key and address lookups go through the given map instead of the process environment, so an
// OPENAI_API_KEY set on the machine running the tests cannot change a result.
ImageServiceSettings settings_with(std::map<std::string, std::string> env = {}) {
  ImageServiceSettings s;
  s.env = core::map_env_lookup(std::move(env));
  s.timeout = 10s;
  return s;
}

// The spaces around the model make the request tests check trimming as well: the bodies they
// expect carry "gpt-image-2" without them.
CompanionGenerationProvider provider_at(const std::string& base) {
  CompanionGenerationProvider p;
  p.base_url = base;
  p.token = "sk-token";
  p.model = " gpt-image-2 ";
  return p;
}

// One form part: its header lines without the blank line that ends them, and the raw bytes after
// that line.
struct Part {
  std::string headers;
  std::string body;
};

// The parts of a multipart/form-data body, in order.
std::vector<Part> multipart_parts(const RecordedRequest& request) {
  const std::string type = request.header("content-type");
  const std::string marker = "boundary=";
  // In the body each delimiter is "--" followed by the boundary parameter. Everything after
  // "boundary=" is taken as the boundary, so it has to be the last parameter and unquoted.
  const std::string boundary = "--" + type.substr(type.find(marker) + marker.size());
  std::vector<Part> parts;
  std::size_t at = request.body.find(boundary);
  while (at != std::string::npos) {
    const std::size_t start = at + boundary.size();
    // The closing delimiter is the one followed directly by "--"; no part comes after it.
    if (request.body.compare(start, 2, "--") == 0) break;
    const std::size_t next = request.body.find("\r\n" + boundary, start);
    // Skips the CRLF that ends the delimiter line and stops before the CRLF in front of the next
    // delimiter. That second CRLF belongs to the delimiter, and keeping it would add two bytes to
    // each body and break the exact comparison with the JPEG.
    const std::string chunk = request.body.substr(start + 2, next - start - 2);
    const std::size_t split = chunk.find("\r\n\r\n");
    // Relies on a blank line between headers and body; the 4 steps over its "\r\n\r\n".
    parts.push_back({chunk.substr(0, split), chunk.substr(split + 4)});
    // Moves past the CRLF so that at points to the first byte of the delimiter, just as the
    // initial find left it. When no further delimiter exists, npos is kept and ends the loop.
    at = next == std::string::npos ? next : next + 2;
  }
  return parts;
}

TEST(ImagesClient, a_generation_sends_the_exact_json_body_and_headers) {
  FakeImagesService service([](const RecordedRequest&) { return ImagesReply{200, answer_with(drawn_png())}; });
  // The address ends in a chat path and a slash; the expected request line shows both removed
  // before /images/generations is appended.
  CompanionGenerationProvider provider = provider_at(service.base() + "/v1/chat/completions/");
  provider.organization = " org-1 ";
  // A null reference picture selects the JSON generations request; a non-null one selects the
  // multipart edits request.
  auto png = generate_companion_image(settings_with(), provider, "Draw a duck", nullptr);
  ASSERT_TRUE(png) << png.error();

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.request_line(), "POST /v1/images/generations HTTP/1.1");
  EXPECT_EQ(r.header("authorization"), "Bearer sk-token");
  EXPECT_EQ(r.header("openai-organization"), "org-1");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Compared as text rather than parsed, so the order of the keys and the absence of spaces are
  // checked too.
  EXPECT_EQ(r.body, R"({"model":"gpt-image-2","prompt":"Draw a duck","size":"1024x1024","quality":"medium",)"
                    R"("background":"opaque","output_format":"png"})");

  // The answer's white background came back transparent, the square opaque.
  auto picture = decode_picture(*png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(testing::alpha_at(*picture, 0, 0), 0);
  EXPECT_EQ(testing::alpha_at(*picture, 16, 16), 255);
}

TEST(ImagesClient, an_edit_sends_the_form_fields_then_the_picture_as_reference_png) {
  FakeImagesService service([](const RecordedRequest&) { return ImagesReply{200, answer_with(drawn_png())}; });
  const std::string jpeg = testing::jpeg_of(testing::solid(4, 4, Rgba{9, 9, 9, 255}));
  const ReferencePicture reference{jpeg, "image/jpeg"};
  auto png = generate_companion_image(settings_with(), provider_at(service.base()), "Same duck", &reference);
  ASSERT_TRUE(png) << png.error();

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line(), "POST /images/edits HTTP/1.1");
  EXPECT_TRUE(requests[0].header("content-type").starts_with("multipart/form-data; boundary="));
  // The request must not carry "Expect: 100-continue", with which a client may hold back the body
  // until the server sends an interim reply.
  EXPECT_EQ(requests[0].header("expect"), "");
  const auto parts = multipart_parts(requests[0]);
  // Parts are matched to this table by index, so the order of the entries is the order the client
  // must send.
  const std::pair<const char*, const char*> fields[] = {{"model", "gpt-image-2"}, {"prompt", "Same duck"},
                                                        {"size", "1024x1024"},    {"quality", "medium"},
                                                        {"background", "opaque"}, {"output_format", "png"}};
  ASSERT_EQ(parts.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(parts[i].headers, "Content-Disposition: form-data; name=\"" + std::string(fields[i].first) + "\"");
    EXPECT_EQ(parts[i].body, fields[i].second);
  }
  // The picture comes last. Its file name is reference.png even for a JPEG, while Content-Type
  // follows the real format and the bytes arrive unconverted.
  EXPECT_EQ(parts[6].headers,
            "Content-Disposition: form-data; name=\"image\"; filename=\"reference.png\"\r\n"
            "Content-Type: image/jpeg");
  EXPECT_EQ(parts[6].body, jpeg);
}

TEST(ImagesClient, the_key_comes_from_env_value_then_token_then_the_environment) {
  struct Case {
    const char* name;
    const char* env_value;
    const char* token;
    std::map<std::string, std::string> env;
    const char* expected;  // "" = none
  };
  // env_value and token are trimmed, and a blank one passes the turn to the next source. The
  // variable is tested for blankness but returned untouched: " sk-process " keeps its spaces,
  // while two spaces count as no key.
  const Case cases[] = {
      {"env value first", " sk-env ", "sk-token", {{"OPENAI_API_KEY", "sk-process"}}, "sk-env"},
      {"blank env value", "   ", "sk-token", {}, "sk-token"},
      {"environment untrimmed", "", " ", {{"OPENAI_API_KEY", " sk-process "}}, " sk-process "},
      {"blank environment", "", "", {{"OPENAI_API_KEY", "  "}}, ""},
      {"nothing", "", "", {}, ""},
  };
  for (const Case& c : cases) {
    CompanionGenerationProvider p;
    p.env_value = c.env_value;
    p.token = c.token;
    EXPECT_EQ(resolve_api_key(p, core::map_env_lookup(c.env)), c.expected) << c.name;
  }
}

TEST(ImagesClient, the_base_url_loses_trailing_slashes_and_one_api_suffix) {
  struct Case {
    const char* base;
    std::map<std::string, std::string> env;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h/v1/", {}, "https://h/v1"},
      {" https://h/v1/chat/completions/ ", {}, "https://h/v1"},
      {"https://h/v1/responses", {}, "https://h/v1"},
      {"https://h/models/models", {}, "https://h/models"},
      {"", {{"OPENAI_BASE_URL", "https://env/v1/models"}}, "https://env/v1"},
      // The variable is taken as it is: a slash after the suffix keeps it.
      {"", {{"OPENAI_BASE_URL", "https://env/v1/models/"}}, "https://env/v1/models"},
      {"  ", {{"OPENAI_BASE_URL", " "}}, "https://api.openai.com/v1"},
      {"", {}, "https://api.openai.com/v1"},
  };
  for (const Case& c : cases) {
    CompanionGenerationProvider p;
    p.base_url = c.base;
    EXPECT_EQ(resolve_base_url(p, settings_with(c.env)), c.expected) << c.base;
  }
}

TEST(ImagesClient, checks_key_and_model_before_any_request) {
  FakeImagesService service([](const RecordedRequest&) { return ImagesReply{200, answer_with(drawn_png())}; });
  CompanionGenerationProvider no_key = provider_at(service.base());
  // With the token gone and an empty environment map, no source of a key is left.
  no_key.token.clear();
  EXPECT_EQ(generate_companion_image(settings_with(), no_key, "p", nullptr).error(),
            "没有可用于图片生成的 API Key，请先配置 Provider 或 OPENAI_API_KEY");
  // Key and model are both unusable now, and the key message still wins, which fixes the order of
  // the two checks.
  no_key.model = " ";
  EXPECT_EQ(generate_companion_image(settings_with(), no_key, "p", nullptr).error(),
            "没有可用于图片生成的 API Key，请先配置 Provider 或 OPENAI_API_KEY");
  CompanionGenerationProvider no_model = provider_at(service.base());
  no_model.model = "  ";
  EXPECT_EQ(generate_companion_image(settings_with(), no_model, "p", nullptr).error(), "图片生成模型不能为空");
  // The server is running and would have answered, so an empty list proves that the checks come
  // before sending.
  EXPECT_TRUE(service.requests().empty());
}

TEST(ImagesClient, answers_are_read_with_the_service_message_first) {
  const std::string png = drawn_png();
  struct Case {
    const char* name;
    long status;
    std::string body;
    const char* error;  // nullptr: a picture
  };
  // The body is parsed before the status is considered, so a 502 with an HTML page reports a
  // format error and not the HTTP status. A service message counts when it is a string: the number
  // 5 in error.message gives way to the outer "message". A b64_json of the wrong type is an error
  // even if a good b64 stands beside it.
  const Case cases[] = {
      {"error.message", 401, R"({"error":{"message":"Incorrect API key"},"message":"outer"})", "Incorrect API key"},
      {"message", 400, R"({"error":"flat","message":"Bad prompt"})", "Bad prompt"},
      {"error.message not a text", 429, R"({"error":{"message":5},"message":"Slow down"})", "Slow down"},
      {"no message", 500, "{}", "图片生成请求失败: HTTP 500 Internal Server Error"},
      {"unknown status", 599, "[]", "图片生成请求失败: HTTP 599 <unknown status code>"},
      {"HTML error page", 502, "<html>bad gateway</html>", "图片生成响应格式无效: "},
      {"not JSON on success", 200, "ok", "图片生成响应格式无效: "},
      {"no data", 200, R"({"data":[]})", "图片生成服务未返回 base64 图片数据"},
      {"data not objects", 200, R"({"data":["x"]})", "图片生成服务未返回 base64 图片数据"},
      {"b64_json a number", 200, R"({"data":[{"b64_json":1,"b64":")" + base64_encode(png) + R"("}]})",
       "图片生成服务未返回 base64 图片数据"},
      {"bad base64", 200, R"({"data":[{"b64_json":"abc"}]})", "图片生成服务返回了无效的图片编码"},
      {"not a picture", 200, answer_with("plain text"), "无法处理生成图片: "},
      {"b64 accepted", 200, answer_with(png, "b64"), nullptr},
      {"gif accepted", 200, answer_with(testing::red_gif()), nullptr},
  };
  for (const Case& c : cases) {
    auto answer = read_image_answer(c.status, c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      // Holds for the GIF case as well, because the answer is re-encoded as PNG whatever format
      // arrived.
      EXPECT_EQ(sniff_image_format(*answer)->mime_type, "image/png") << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      const std::string expected = c.error;
      // An expected text ending in ": " is a prefix. What follows is parser or decoder detail,
      // which must be present but whose wording is left open.
      if (expected.ends_with(": ")) {
        EXPECT_TRUE(answer.error().starts_with(expected)) << c.name << ": " << answer.error();
        EXPECT_GT(answer.error().size(), expected.size()) << c.name;
      } else {
        EXPECT_EQ(answer.error(), expected) << c.name;
      }
    }
  }
}

TEST(ImagesClient, every_answer_format_is_decoded_and_comes_back_as_png) {
  RgbaPicture source = testing::solid(16, 16, Rgba{255, 255, 255, 255});
  testing::fill_rect(source, 4, 4, 12, 12, Rgba{200, 0, 0, 255});
  const std::pair<const char*, std::string> answers[] = {
      {"png", testing::png_of(source)},
      {"jpeg", testing::jpeg_of(source)},
      {"webp", testing::webp_of(source)},
      {"gif", testing::red_gif()},
  };
  for (const auto& [name, picture] : answers) {
    // The init-capture gives the lambda a reference to the structured binding under the same name.
    // The reference stays valid because the server is destroyed within the same loop turn.
    FakeImagesService service([&picture = picture](const RecordedRequest&) {
      return ImagesReply{200, answer_with(picture)};
    });
    auto png = generate_companion_image(settings_with(), provider_at(service.base()), "p", nullptr);
    ASSERT_TRUE(png) << name << ": " << png.error();
    auto decoded = decode_picture(*png);
    ASSERT_TRUE(decoded) << name;
    // red_gif() is a fixed 1 × 1 picture, unlike the 16 × 16 source behind the other three.
    EXPECT_EQ(decoded->width, std::string(name) == "gif" ? 1u : 16u) << name;
  }
}

TEST(ImagesClient, a_huge_picture_is_refused_before_it_is_decoded) {
  // A PNG that claims 20,000 × 20,000 pixels (1.6 GB of RGBA).
  std::string huge = "\x89PNG\r\n\x1a\n";
  // The explicit lengths here and below keep the zero bytes; a string built from the bare literal
  // would end at the first one.
  huge += std::string("\0\0\0\x0dIHDR", 8);
  // Bytes 00 00 4E 20 are 20,000 in big-endian order, written once for the width and once for the
  // height.
  for (int i = 0; i < 2; ++i) huge += std::string("\0\0\x4e\x20", 4);
  huge += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
  // No pixel data follows the header, so decoding would fail anyway. The exact message below is
  // what shows that the size check came first: 400,000,000 pixels against 16,777,216.
  FakeImagesService service([&](const RecordedRequest&) { return ImagesReply{200, answer_with(huge)}; });
  auto png = generate_companion_image(settings_with(), provider_at(service.base()), "p", nullptr);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error(), "无法处理生成图片: picture of 20000x20000 pixels exceeds the limit of 16777216 pixels");
}

TEST(ImagesClient, error_answers_and_time_limits_reach_the_caller) {
  FakeImagesService service([](const RecordedRequest& r) {
    // The prompt is part of the body, so a test chooses this reply by sending the prompt "slow".
    // Its 5 s lie far beyond the 300 ms limit set below.
    if (r.body.find("slow") != std::string::npos) return ImagesReply{200, "{}", "application/json", 5s};
    return ImagesReply{401, R"({"error":{"message":"Incorrect API key provided"}})"};
  });
  EXPECT_EQ(generate_companion_image(settings_with(), provider_at(service.base()), "p", nullptr).error(),
            "Incorrect API key provided");

  ImageServiceSettings quick = settings_with();
  quick.timeout = 300ms;
  auto slow = generate_companion_image(quick, provider_at(service.base()), "slow", nullptr);
  ASSERT_FALSE(slow);
  // A transport failure gets the general prefix, whereas the service's own message above is passed
  // on without one.
  EXPECT_TRUE(slow.error().starts_with("图片生成请求失败: ")) << slow.error();
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
}

TEST(ImagesClient, the_provider_record_needs_base_url_and_model) {
  EXPECT_EQ(json::read<CompanionGenerationProvider>(Json{{"model", "m"}}).error(), "missing field `baseUrl`");
  // An empty baseUrl is accepted as present, so parsing goes on to the missing model. The last
  // record shows that unknown keys are ignored and that an absent token becomes "".
  EXPECT_EQ(json::read<CompanionGenerationProvider>(Json{{"baseUrl", ""}}).error(), "missing field `model`");
  auto p = json::read<CompanionGenerationProvider>(Json{{"baseUrl", "b"}, {"model", "m"}, {"extra", 1}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->token, "");
}

}  // namespace
}  // namespace quellmar::companion
