// The attachment picker with a scripted dialog: modes, the dialog's outcomes,
// the count and size checks (all made before anything is staged), names,
// types by content, and the JPEG previews of pictures.

#include "workspace/attachment_picker.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <gtest/gtest.h>

#include <thread>

#include "files_test_support.hpp"
#include "workspace/data_url.hpp"
#include "workspace/picture_preview.hpp"

namespace quellmar::workspace {
namespace {

namespace fs = std::filesystem;
using testing::block_on;
using testing::read_all;
using testing::TempDir;

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A PNG of `width` x `height` pixels with 4 channels; pixels fully
// transparent but holding the colour (200, 10, 10).
std::string png(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 200;
    pixels[i + 1] = 10;
    pixels[i + 2] = 10;
    pixels[i + 3] = 0;
  }
  std::string out;
  stbi_write_png_to_func(&append, &out, width, height, 4, pixels.data(), width * 4);
  return out;
}

std::string jpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 128);
  std::string out;
  stbi_write_jpg_to_func(&append, &out, width, height, 3, pixels.data(), 90);
  return out;
}

std::string webp(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 40);
  std::uint8_t* encoded = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &encoded);
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  return out;
}

// One red pixel.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x00\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    43);

struct JpegInfo {
  int width = 0, height = 0, components = 0;
};
// The size of the JPEG inside a preview data URL.
JpegInfo preview_info(const std::optional<std::string>& preview) {
  JpegInfo info;
  if (!preview || !preview->starts_with("data:image/jpeg;base64,")) return info;
  const auto bytes = base64_decode(preview->substr(23));
  if (!bytes) return info;
  stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes->data()), static_cast<int>(bytes->size()), &info.width,
                        &info.height, &info.components);
  return info;
}

class PickerTest : public ::testing::Test {
 protected:
  // A dialog that answers at once, from another thread as the desktop's
  // would, with `files` (nothing: dropped unanswered).
  OpenPickerDialog dialog(std::optional<std::vector<std::string>> files) {
    return [this, files](const PickerDialogRequest& request, PickerDialogDone done) {
      ++opened;
      last_request = request;
      std::thread([files, done = std::move(done)]() mutable {
        if (files) done(*files);
      }).join();
    };
  }

  Result<std::vector<StagedAttachment>> pick(const std::string& mode, std::optional<std::vector<std::string>> files) {
    return block_on(runtime, [&] { return pick_and_stage_attachments(runtime, dialog(files), staging, mode); });
  }
  std::string refusal(const std::string& mode, std::vector<std::string> files) {
    auto answer = pick(mode, std::move(files));
    return answer.ok() ? "(staged " + std::to_string(answer->size()) + ")" : answer.error();
  }
  std::size_t staged_count() const {
    if (!fs::exists(staging)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(staging), fs::directory_iterator()));
  }
  std::string file(const std::string& name, const std::string& content) { return dir.write(name, content).string(); }

  core::Runtime runtime{2};
  TempDir dir;
  fs::path staging = dir.path() / "staging";
  int opened = 0;
  PickerDialogRequest last_request;
};

TEST_F(PickerTest, the_mode_chooses_the_dialogs_filter_and_an_unknown_mode_opens_nothing) {
  ASSERT_TRUE(pick("image", std::vector<std::string>{}).ok());
  EXPECT_EQ(last_request.mode, PickerMode::image);
  EXPECT_TRUE(last_request.multiple);
  ASSERT_EQ(last_request.filters.size(), 1u);
  EXPECT_EQ(last_request.filters[0].name, "图片");
  EXPECT_EQ(last_request.filters[0].mime_types, std::vector<std::string>{"image/*"});

  ASSERT_TRUE(pick("document", std::vector<std::string>{}).ok());
  EXPECT_EQ(last_request.mode, PickerMode::document);
  EXPECT_TRUE(last_request.filters.empty());

  EXPECT_EQ(refusal("Image", {}), "不支持的附件选择方式");
  EXPECT_EQ(opened, 2);
}

TEST_F(PickerTest, cancelling_answers_nothing_and_a_dialog_that_vanishes_is_an_error) {
  auto cancelled = pick("document", std::vector<std::string>{});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->empty());

  auto vanished = pick("document", std::nullopt);
  ASSERT_FALSE(vanished.ok());
  EXPECT_EQ(vanished.error(), "系统附件选择器已关闭");

  auto without_dialog =
      block_on(runtime, [&] { return pick_and_stage_attachments(runtime, nullptr, staging, "document"); });
  EXPECT_EQ(without_dialog.error(), "系统附件选择器已关闭");
}

TEST_F(PickerTest, count_and_size_checks_come_before_any_staging) {
  const std::string small = file("small.txt", "x");
  EXPECT_EQ(refusal("document", std::vector<std::string>(6, (dir.path() / "never-read").string())),
            "每次最多添加 5 个附件");

  const std::string two_mib(2 * 1024 * 1024, 'x');
  EXPECT_EQ(refusal("document", {file("a.bin", two_mib), file("b.bin", two_mib), file("c.bin", two_mib)}),
            "附件总大小不能超过 5 MB");
  EXPECT_EQ(refusal("document", {small, file("big.bin", std::string(kAttachmentLimit + 1, 'x'))}),
            "单个附件不能超过 5 MB");
  EXPECT_EQ(refusal("document", {small, (dir.path() / "missing.txt").string()}).rfind("无法打开已选附件: ", 0), 0u);
  EXPECT_EQ(refusal("image", {file("doc.pdf", "%PDF-1.4 ...")}), "已选文件不是受支持的图片");
  EXPECT_EQ(staged_count(), 0u);

  auto exact = pick("document", std::vector<std::string>{file("exact.bin", std::string(kAttachmentLimit, 'x'))});
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->front().size, kAttachmentLimit);
}

TEST_F(PickerTest, names_and_types_come_from_content_then_from_the_name) {
  const std::string picture = png(4, 2);
  auto answer = pick("document", std::vector<std::string>{
                                     file("Makefile", "all:\n"),
                                     file("scan", picture),
                                     file("photo.jpeg.png", jpeg(8, 8)),
                                     file("notes.md", "# hi"),
                                     file("fake.png", "not a picture"),
                                 });
  ASSERT_TRUE(answer.ok()) << answer.error();
  const struct {
    const char* name;
    const char* mime;
    bool preview, data_url;
  } expected[] = {
      {"attachment-1", "application/octet-stream", false, false},
      {"attachment-2.png", "image/png", true, true},
      {"photo.jpeg.png", "image/jpeg", true, true},
      {"notes.md", "text/markdown", false, false},
      {"fake.png", "image/png", false, true},
  };
  ASSERT_EQ(answer->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& staged = (*answer)[i];
    EXPECT_EQ(staged.name, expected[i].name);
    EXPECT_EQ(staged.mime_type, expected[i].mime) << staged.name;
    EXPECT_EQ(staged.preview_data_url.has_value(), expected[i].preview) << staged.name;
    EXPECT_EQ(staged.data_url.has_value(), expected[i].data_url) << staged.name;
    EXPECT_EQ(fs::path(staged.path).parent_path(), staging);
  }
  EXPECT_EQ((*answer)[1].data_url, make_data_url("image/png", picture));
  EXPECT_EQ(read_all((*answer)[1].path), picture);
  EXPECT_EQ(read_all((*answer)[0].path), "all:\n");
}

TEST_F(PickerTest, image_mode_takes_pictures_by_content_or_extension) {
  file("my pic", kGif);
  const std::string url = "file://" + (dir.path() / "my%20pic").string();
  auto answer = pick("image", std::vector<std::string>{file("logo.svg", "<svg/>"), url});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)[0].mime_type, "image/svg+xml");
  EXPECT_FALSE((*answer)[0].preview_data_url) << "no preview of an SVG";
  EXPECT_EQ((*answer)[0].data_url, make_data_url("image/svg+xml", "<svg/>"));
  EXPECT_EQ((*answer)[1].name, "attachment-2.gif");
  EXPECT_EQ((*answer)[1].mime_type, "image/gif");
  EXPECT_TRUE((*answer)[1].preview_data_url);

  EXPECT_EQ(refusal("image", {"https://example.invalid/a.png"}),
            "无法打开已选附件: cannot use a URL to load files on desktop and iOS");
  EXPECT_EQ(refusal("image", {"file://elsewhere/a.png"}), "无法打开已选附件: invalid file URL");
}

TEST(PicturePreview, scales_the_longer_side_to_320_and_drops_alpha) {
  const struct {
    std::string bytes;
    const char* mime;
    int width, height;
  } cases[] = {
      {png(4000, 1000), "image/png", 320, 80}, {png(100, 50), "image/png", 320, 160},
      {png(1, 1000), "image/png", 1, 320},     {jpeg(50, 100), "image/jpeg", 160, 320},
      {webp(64, 64), "image/webp", 320, 320},  {kGif, "image/gif", 320, 320},
  };
  for (const auto& c : cases) {
    const auto info = preview_info(picture_preview(c.bytes, c.mime));
    EXPECT_EQ(info.width, c.width) << c.mime;
    EXPECT_EQ(info.height, c.height) << c.mime;
    EXPECT_EQ(info.components, 3) << c.mime;
  }
}

TEST(PicturePreview, only_the_named_format_is_decoded) {
  EXPECT_FALSE(picture_preview(png(8, 8), "image/jpeg")) << "a PNG is not decoded as a JPEG";
  EXPECT_FALSE(picture_preview("not a picture", "image/png"));
  EXPECT_FALSE(picture_preview(png(8, 8).substr(0, 40), "image/png")) << "cut short";
  EXPECT_FALSE(picture_preview("<svg/>", "image/svg+xml"));
  // A header claiming 12000 x 12000 pixels (over 512 MiB as RGBA) is refused
  // before decoding.
  std::string huge = png(1, 1);
  huge.replace(16, 8, std::string("\x00\x00\x2e\xe0\x00\x00\x2e\xe0", 8));
  int width = 0, height = 0, channels = 0;
  ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(huge.data()), static_cast<int>(huge.size()),
                                    &width, &height, &channels));
  ASSERT_EQ(width, 12000);
  EXPECT_FALSE(picture_preview(huge, "image/png"));
}

TEST(PicturePreview, is_a_baseline_jfif_jpeg_with_the_tables_at_quality_72) {
  const auto preview = picture_preview(png(10, 10), "image/png");
  ASSERT_TRUE(preview);
  const auto bytes = base64_decode(preview->substr(23));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(6, 5), std::string("JFIF\0", 5));
  EXPECT_NE(bytes->find("\xff\xc0"), std::string::npos) << "baseline frame";
  // Both quantisation tables: the first entry of Annex K's luminance table
  // (16) and of its chrominance table (17), scaled as (e * 56 + 50) / 100.
  const auto dqt = bytes->find("\xff\xdb");
  ASSERT_NE(dqt, std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[dqt + 5]), (16 * 56 + 50) / 100);
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[dqt + 5 + 65]), (17 * 56 + 50) / 100);
}

TEST(SniffedTypes, by_the_first_bytes) {
  EXPECT_EQ(sniff_mime_type(png(1, 1)), "image/png");
  EXPECT_EQ(sniff_mime_type("\xff\xd8\xff"), "image/jpeg");
  EXPECT_EQ(sniff_mime_type("GIF87a"), "image/gif");
  EXPECT_EQ(sniff_mime_type(std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(sniff_mime_type(std::string("RIFF\x10\x00\x00\x00WAVE", 12)), std::nullopt);
  EXPECT_EQ(sniff_mime_type("%PDF-1.7"), "application/pdf");
  EXPECT_EQ(sniff_mime_type("\x89PNG\r\n\x1a"), std::nullopt) << "one byte short";
  EXPECT_EQ(sniff_mime_type(""), std::nullopt);
}

}  // namespace
}  // namespace quellmar::workspace
