#pragma once
// The companion store: "companions/index.json" in the application data
// directory and one folder of pictures per companion.
//
//   companions/index.json            the CompanionStore
//   companions/{id}/{state}.png      one picture per state
//   companions/{id}/reference.{ext}  the user's reference picture, if any
//
// Nothing is held in memory between commands: each command loads the index,
// changes its copy and writes it back. The functions here block; run them on
// the runtime's blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quellmar::companion {

/// The five states, in the order they are always handled. idle is the main
/// picture; the others fall back to it.
inline constexpr std::array<std::string_view, 5> kCompanionStates = {"idle", "working", "attention", "success",
                                                                     "error"};

inline constexpr std::size_t kMaxEnabledCompanions = 8;
inline constexpr std::size_t kMaxStoredCompanions = 24;

struct CompanionManifest {
  std::string id;
  std::string name;
  std::string kind;
  std::string requirements;
  /// State name to file name inside the companion's folder.
  std::vector<std::pair<std::string, std::string>> assets;
  std::optional<std::string> reference_file;
  std::uint64_t created_at = 0;
  std::string model;
};

struct CompanionStore {
  /// Enabled companions in the order they were enabled.
  std::vector<std::string> active_ids;
  /// The older single-id form; only read, cleared by loading.
  std::optional<std::string> active_id;
  /// Newest first.
  std::vector<CompanionManifest> companions;
};

struct CompanionView {
  std::string id;
  std::string name;
  std::string kind;
  std::string requirements;
  std::string image_data_url;
  /// State name to data URL.
  std::vector<std::pair<std::string, std::string>> assets;
  std::uint64_t created_at = 0;
  bool enabled = false;
  std::string model;
};

/// `data_dir`/companions, or "无法确定陪伴角色存储目录: " + the error.
[[nodiscard]] Result<std::filesystem::path> companions_dir_path(const Result<std::filesystem::path>& data_dir);

/// A companion id as generation makes them: a lowercase hyphenated UUID.
[[nodiscard]] bool valid_companion_id(std::string_view id);
/// A plain file name: not empty, not "." or "..", no "/", "\" or NUL.
[[nodiscard]] bool valid_asset_file_name(std::string_view name);

/// Parses the text of index.json and normalises it: the old activeId fills
/// an empty activeIds, activeIds keeps only stored ids, once each, at most 8.
/// Ids and file names that could leave the companion's folder are refused.
[[nodiscard]] Result<CompanionStore> parse_companion_store(std::string_view text);
/// Reads `dir`/index.json; a missing file is an empty store.
[[nodiscard]] Result<CompanionStore> load_companion_store(const std::filesystem::path& dir);

/// The text of index.json: indented by two spaces, keys in declared order,
/// no final newline.
[[nodiscard]] std::string companion_store_text(const CompanionStore& store);
/// Creates `dir` and replaces index.json whole.
[[nodiscard]] Result<void> save_companion_store(const std::filesystem::path& dir, const CompanionStore& store);

/// Removes a companion: its entry leaves index.json first, then its folder
/// goes, so that an end between the two leaves only a folder no entry names
/// (swept at the next load) and never an entry whose pictures are gone.
/// `between` runs between the two steps (tests end the removal there).
/// Fails with "找不到要删除的陪伴角色" for an id the store does not hold.
[[nodiscard]] Result<CompanionStore> remove_companion(const std::filesystem::path& dir, std::string_view id,
                                                      const std::function<void()>& between = nullptr);
/// Removes the folders in `dir` named as companion ids that no entry of
/// `store` names: what a removal or a generation cut short left behind.
/// Nothing is swept while index.json is missing.
void sweep_unnamed_folders(const std::filesystem::path& dir, const CompanionStore& store);

/// The views of every companion whose idle picture exists, newest first.
[[nodiscard]] Result<std::vector<CompanionView>> load_companion_views(const std::filesystem::path& dir,
                                                                      const CompanionStore& store);
/// One view as compact JSON.
[[nodiscard]] std::string companion_view_json(const CompanionView& view);
/// The JSON array of the views, compact.
[[nodiscard]] std::string companion_views_json(const std::vector<CompanionView>& views);

}  // namespace quellmar::companion
