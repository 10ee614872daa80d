#include "agents/settings/provider_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace quellmar::agents {

namespace {

constexpr std::string_view kVersionTag = "v1.";
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// AES-GCM takes at most 2^39 - 256 bits of plaintext under one nonce.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

struct FileRead {
  int err = 0;  // 0 on success
  std::string data;
};

// The whole file, keeping errno so that "missing" can be told from other
// failures (the key is only made when its file does not exist).
FileRead read_whole(const std::filesystem::path& path) {
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      out.data.clear();
      break;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
  const std::size_t cap = sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Strict RFC 4648 decoding: padding present and canonical, no stray bits, no
// whitespace. libsodium refuses all of those when no ignore set and no end
// pointer are given.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP takes int lengths; feed large texts in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

Result<std::string> gcm_seal(const ConfigKey& key, const unsigned char* nonce, std::string_view plain) {
  const Error failed{"Provider 配置加密失败"};
  if (plain.size() > kMaxPlaintext) return failed;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return failed;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return failed;
  }
  std::string out(plain.size() + kTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(plain.data());
  std::size_t done = 0;
  while (done < plain.size()) {
    const std::size_t piece = std::min(kChunk, plain.size() - done);
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + done, &n, src + done, static_cast<int>(piece)) != 1) {
      return failed;
    }
    done += static_cast<std::size_t>(n);
  }
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + done, &n) != 1) return failed;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + plain.size()) != 1) {
    return failed;
  }
  return out;
}

// Opens ciphertext || tag; nothing when the tag does not match (OpenSSL
// compares the tag in constant time) or the input is too short.
std::optional<std::string> gcm_open(const ConfigKey& key, const std::vector<unsigned char>& nonce,
                                    const std::vector<unsigned char>& sealed) {
  if (sealed.size() < kTagBytes) return std::nullopt;
  const std::size_t size = sealed.size() - kTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  std::string plain(size, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  std::size_t done = 0;
  while (done < size) {
    const std::size_t piece = std::min(kChunk, size - done);
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), dst + done, &n, sealed.data() + done, static_cast<int>(piece)) != 1) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  std::array<unsigned char, kTagBytes> tag{};
  std::memcpy(tag.data(), sealed.data() + size, kTagBytes);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) {
    return std::nullopt;
  }
  int n = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), dst + done, &n) != 1) return std::nullopt;
  return plain;
}

// Creates the parent folder of `file` with every missing ancestor.
Result<void> ensure_parent(const std::filesystem::path& file) {
  const auto parent = file.parent_path();
  if (parent.empty()) return Error{"Provider 加密存储目录无效"};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error{"无法创建 Provider 加密存储目录: " + ec.message()};
  return {};
}

// Publishes a new key file without ever replacing one: a temporary file
// created 0600 is written and synced, then hard-linked to the final name.
// EEXIST means another caller won the race; its key is then the key.
// Returns false (no error) in that case.
Result<bool> publish_new_key(const std::filesystem::path& path, const ConfigKey& key) {
  // Locked while open: the temporary of a writer killed meanwhile (it holds
  // a key) is removed by the next write in the folder, this one never.
  auto tmp =
      write_temporary_beside(path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
  if (!tmp) return Error{"无法保存 Provider 加密密钥: " + tmp.error()};
  const int linked = ::link(tmp->path.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp->path.c_str());
  ::close(tmp->fd);
  if (linked == 0) {
    sync_directory(path.parent_path());
    return true;
  }
  if (err == EEXIST) return false;
  return Error{"无法保存 Provider 加密密钥: " + os_error(err)};
}

Result<ConfigKey> key_from_bytes(const std::string& bytes) {
  if (bytes.size() != ConfigKey{}.size()) return Error{"Provider 加密密钥格式无效"};
  ConfigKey key{};
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

// Only white space, Unicode white space included.
bool blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace

Result<ProviderStorePaths> provider_config_store_paths(const Result<std::filesystem::path>& data_dir) {
  if (!data_dir) return Error{"无法确定 Provider 加密存储目录: " + data_dir.error()};
  return ProviderStorePaths{*data_dir / std::string(kSealedConfigFileName),
                            *data_dir / std::string(kConfigKeyFileName)};
}

Result<ConfigKey> load_or_create_provider_config_key(const ProviderStorePaths& paths) {
  // Two rounds at most: the second only after losing the creation race.
  for (int round = 0; round < 2; ++round) {
    FileRead file = read_whole(paths.key);
    if (file.err == 0) return key_from_bytes(file.data);
    if (file.err != ENOENT) return Error{"无法读取 Provider 加密密钥: " + os_error(file.err)};

    ConfigKey key{};
    const auto bytes = random_bytes(key.size());
    std::memcpy(key.data(), bytes.data(), key.size());
    if (auto dir = ensure_parent(paths.key); !dir) return std::move(dir).take_error();
    auto published = publish_new_key(paths.key, key);
    if (!published) return std::move(published).take_error();
    if (*published) return key;
  }
  return Error{"无法读取 Provider 加密密钥: " + os_error(ENOENT)};
}

Result<std::string> seal_provider_document(const ConfigKey& key, std::string_view document) {
  const auto nonce = random_bytes(kNonceBytes);
  auto sealed = gcm_seal(key, nonce.data(), document);
  if (!sealed) return std::move(sealed).take_error();
  std::string out(kVersionTag);
  out += base64_encode(nonce.data(), nonce.size());
  out += '.';
  out += base64_encode(reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size());
  return out;
}

Result<std::optional<std::string>> read_encrypted_provider_configs(const ProviderStorePaths& paths) {
  FileRead file = read_whole(paths.sealed);
  if (file.err == ENOENT) return std::optional<std::string>{};
  if (file.err != 0) return Error{"无法读取 Provider 加密配置: " + os_error(file.err)};
  if (!is_valid_utf8(file.data)) {
    return Error{"无法读取 Provider 加密配置: stream did not contain valid UTF-8"};
  }
  const std::string_view text = file.data;
  if (blank(text)) return std::optional<std::string>{};

  // The text as read, untrimmed: whitespace before the tag or after the
  // sealed field is damage, not formatting.
  if (text.substr(0, kVersionTag.size()) != kVersionTag) {
    return Error{"Provider 加密配置版本不受支持"};
  }
  const std::string_view rest = text.substr(kVersionTag.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return Error{"Provider 加密配置格式无效"};
  const auto nonce = base64_decode(rest.substr(0, dot));
  if (!nonce) return Error{"Provider 加密配置随机数无效"};
  if (nonce->size() != kNonceBytes) return Error{"Provider 加密配置随机数长度无效"};
  const auto sealed = base64_decode(rest.substr(dot + 1));
  if (!sealed) return Error{"Provider 加密配置密文无效"};

  auto key = load_or_create_provider_config_key(paths);
  if (!key) return std::move(key).take_error();
  auto plain = gcm_open(*key, *nonce, *sealed);
  if (!plain) return Error{"Provider 加密配置校验失败"};
  if (!is_valid_utf8(*plain)) return Error{"Provider 加密配置内容无效"};
  return std::optional<std::string>{std::move(*plain)};
}

Result<void> save_encrypted_provider_configs(const ProviderStorePaths& paths, std::string_view document) {
  auto key = load_or_create_provider_config_key(paths);
  if (!key) return std::move(key).take_error();
  auto content = seal_provider_document(*key, document);
  if (!content) return std::move(content).take_error();
  if (auto dir = ensure_parent(paths.sealed); !dir) return dir;
  // Created 0600 from the start and renamed over the old file: a reader sees
  // the old or the new document, and a failed write leaves the old one.
  if (auto written = write_file_atomic(paths.sealed, *content, 0600); !written) {
    return Error{"无法保存 Provider 加密配置: " + written.error()};
  }
  return {};
}

std::optional<std::string> stored_entry_secret(const Json& entry, std::string_view member) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(member);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

awaitable<Result<OrderedJson>> provider_config_read(core::Runtime& runtime, Result<std::filesystem::path> data_dir) {
  // The work is a named local: g++ 12 destroys a capturing lambda twice when
  // it is a temporary inside a co_await expression.
  auto work = [data_dir = std::move(data_dir)]() -> Result<OrderedJson> {
    auto paths = provider_config_store_paths(data_dir);
    if (!paths) return std::move(paths).take_error();
    auto stored = read_encrypted_provider_configs(*paths);
    if (!stored) return std::move(stored).take_error();
    if (!stored->has_value()) return OrderedJson(nullptr);
    return OrderedJson(std::move(**stored));
  };
  auto answer = co_await runtime.run_blocking(std::move(work));
  co_return answer;
}

awaitable<Result<OrderedJson>> provider_config_write(core::Runtime& runtime, Result<std::filesystem::path> data_dir,
                                                     std::string payload) {
  // A named local, as in provider_config_read.
  auto work = [data_dir = std::move(data_dir), payload = std::move(payload)]() -> Result<OrderedJson> {
    auto paths = provider_config_store_paths(data_dir);
    if (!paths) return std::move(paths).take_error();
    auto saved = save_encrypted_provider_configs(*paths, payload);
    if (!saved) return std::move(saved).take_error();
    return OrderedJson(nullptr);
  };
  auto answer = co_await runtime.run_blocking(std::move(work));
  co_return answer;
}

}  // namespace quellmar::agents
