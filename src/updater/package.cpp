// The parts of the self-updater that judge a downloaded package: its minisign
// signature and its archive.

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstring>
#include <system_error>

#include "updater/updater.hpp"

namespace quellmar::updater {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::string> base64_decode(std::string_view text) {
  text = trim(text);
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim(line).empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ensure_sodium() { return sodium_init() >= 0; }

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  if (!ensure_sodium()) return Error{"the signature library could not be set up"};
  std::string decoded_file;
  text = trim(text);
  // The 152-character form is base64 of the whole key file.
  if (!starts_with(text, "untrusted comment:") && text.size() > 60) {
    auto file = base64_decode(text);
    if (!file) return Error{"the update public key is not valid base64"};
    decoded_file = std::move(*file);
    text = decoded_file;
  }
  auto lines = lines_of(text);
  if (!lines.empty() && starts_with(lines.front(), "untrusted comment:")) lines.erase(lines.begin());
  if (lines.size() != 1) return Error{"the update public key is not a minisign public key"};
  const auto raw = base64_decode(lines.front());
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return Error{"the update public key is not a minisign public key"};
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<void> verify_signature(std::string_view data, std::string_view signature, const PublicKey& key) {
  if (!ensure_sodium()) return Error{"the signature library could not be set up"};
  std::string decoded_file;
  signature = trim(signature);
  // The manifest carries the signature file as base64.
  if (!starts_with(signature, "untrusted comment:")) {
    auto file = base64_decode(signature);
    if (!file) return Error{"the update signature is not valid base64"};
    decoded_file = std::move(*file);
    signature = decoded_file;
  }
  const auto lines = lines_of(signature);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], kTrusted))
    return Error{"the update signature is not a minisign signature"};
  const auto sig = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return Error{"the update signature is not a minisign signature"};
  const std::string_view algorithm(sig->data(), 2);
  if (algorithm != "Ed" && algorithm != "ED") return Error{"the update signature uses an unknown algorithm"};
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return Error{"the update signature was made with a different key"};
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  bool valid;
  if (algorithm == "ED") {
    // Prehashed: the signature covers the BLAKE2b-512 hash of the file.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                        key.key.data()) == 0;
  }
  if (!valid) return Error{"the update signature does not match the package"};

  // The trusted comment is signed too, together with the signature.
  std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return Error{"the update signature's trusted comment does not verify"};
  return {};
}

// ---- archives --------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// A relative path with no "..", no empty name and no root; "./" prefixes
// and trailing slashes are dropped.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const auto part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A name made of "." parts only ("./", ".", ".//").
bool is_top_folder(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (char c : name) {
    if (c != '.' && c != '/') return false;
  }
  return name.find("..") == std::string_view::npos;
}

// True when `path` is `root` or below it.
bool inside(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Every symbolic link of the unpacked tree, resolved through the links
// before it (a chain of links each named harmlessly can still lead out),
// must end inside the root.
Result<void> links_stay_inside(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const std::string name = it->path().lexically_relative(root).string();
    std::error_code resolve_ec;
    const fs::path resolved = fs::weakly_canonical(it->path(), resolve_ec);
    if (resolve_ec || !inside(root, resolved)) return Error{"the update package holds an unsafe link `" + name + "`"};
  }
  if (ec) return Error{"the update could not be unpacked: " + ec.message()};
  return {};
}

// Whether a symbolic link at `entry` (relative to the root) pointing to
// `target` stays inside the root, judged on the names alone.
bool link_stays_inside(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  for (const auto& part : entry.parent_path()) {
    (void)part;
    ++depth;
  }
  while (!target.empty()) {
    const auto slash = target.find('/');
    const auto part = target.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// The library's description of its last failure; it may have none.
std::string why(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

struct ArchiveCloser {
  archive* reader;
  archive* writer;
  ~ArchiveCloser() {
    archive_read_free(reader);
    archive_write_free(writer);
  }
};

Result<void> unpack(std::string_view bytes, const fs::path& root) {
  ArchiveCloser a{archive_read_new(), archive_write_disk_new()};
  archive_read_support_filter_gzip(a.reader);
  archive_read_support_format_tar(a.reader);
  // Modes come from the package without their special bits and through the
  // user's umask (no ARCHIVE_EXTRACT_PERM): nothing installs setuid or
  // writable by others.
  archive_write_disk_set_options(
      a.writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(a.reader, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return Error{std::string("the update package is not a readable archive: ") + why(a.reader)};
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.reader, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      return Error{std::string("the update package is not a readable archive: ") + why(a.reader)};
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    // "./" (or ".") is the package's top folder itself, which the install
    // folder stands for: as made by `tar czf pkg.tar.gz -C dir .`.
    if (is_top_folder(name) && archive_entry_filetype(entry) == AE_IFDIR) continue;
    const auto rel = safe_relative(name);
    if (!rel) return Error{"the update package holds an unsafe entry `" + name + "`"};
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      const auto link_rel = safe_relative(hardlink);
      if (!link_rel) return Error{"the update package holds an unsafe link `" + name + "`"};
      archive_entry_set_hardlink(entry, (root / *link_rel).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*rel, target))
        return Error{"the update package holds an unsafe link `" + name + "`"};
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Error{"the update package holds an unsupported entry `" + name + "`"};
    }
    archive_entry_set_pathname(entry, (root / *rel).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(a.writer, entry) != ARCHIVE_OK)
      return Error{"the update could not be unpacked (" + name + "): " + why(a.writer)};
    if (archive_entry_size(entry) > 0 && !hardlink) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        const int rb = archive_read_data_block(a.reader, &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) return Error{std::string("the update package is damaged: ") + why(a.reader)};
        if (archive_write_data_block(a.writer, block, size, offset) != ARCHIVE_OK)
          return Error{"the update could not be unpacked (" + name + "): " + why(a.writer)};
      }
    }
    if (archive_write_finish_entry(a.writer) != ARCHIVE_OK)
      return Error{"the update could not be unpacked (" + name + "): " + why(a.writer)};
  }
  return {};
}

}  // namespace

Result<void> install_archive(std::string_view archive, const fs::path& target_in) {
  const fs::path target = target_in.lexically_normal();
  const fs::path parent = target.parent_path();
  const std::string base = target.filename().string();
  if (base.empty() || parent.empty()) return Error{"the update's install folder is not valid: " + target.string()};
  const fs::path staging = parent / ("." + base + ".update-staging");
  const fs::path old = parent / ("." + base + ".update-old");
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec) || ec)
    return Error{"the update's staging folder could not be made: " + staging.string()};
  // Entries are written under the staging folder's real path: the writer
  // refuses to pass through symbolic links, and the folders above the
  // install folder may be links themselves.
  const fs::path root = fs::canonical(staging, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    return Error{"the update's staging folder could not be made: " + staging.string()};
  }
  if (auto unpacked = unpack(archive, root); !unpacked) {
    fs::remove_all(staging, ec);
    return unpacked;
  }
  if (auto contained = links_stay_inside(root); !contained) {
    fs::remove_all(staging, ec);
    return contained;
  }
  fs::permissions(staging,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  fs::remove_all(old, ec);
  const bool had_target = fs::exists(target);
  if (had_target) {
    fs::rename(target, old, ec);
    if (ec) {
      fs::remove_all(staging, ec);
      return Error{"the installed version could not be moved aside: " + ec.message()};
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    const std::string why = ec.message();
    std::error_code ignored;
    if (had_target) fs::rename(old, target, ignored);
    fs::remove_all(staging, ignored);
    return Error{"the update could not be put in place: " + why};
  }
  // The old files may still be in use by this process; on Linux removing
  // them is safe, and a leftover is cleared by the next install.
  fs::remove_all(old, ec);
  return {};
}

}  // namespace quellmar::updater
