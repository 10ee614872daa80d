#pragma once
// The page's companion commands. Each answers with JSON text: the whole list
// of views (list, enable, delete) or the new companion's view (generate).

#include <filesystem>
#include <string>

#include "companion/generation.hpp"
#include "companion/images_client.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace quellmar::companion {

struct CompanionContext {
  core::Runtime& runtime;
  /// Held while a command reads, changes and writes index.json, so that two
  /// commands at once cannot undo each other's change.
  core::AsyncMutex& store_lock;
  /// The application data directory, or the shell's error text.
  Result<std::filesystem::path> data_dir;
  ImageServiceSettings images;
};

[[nodiscard]] awaitable<Result<std::string>> companion_list(CompanionContext context);
[[nodiscard]] awaitable<Result<std::string>> companion_set_enabled(CompanionContext context, std::string id,
                                                                   bool enabled);
[[nodiscard]] awaitable<Result<std::string>> companion_delete(CompanionContext context, std::string id);
/// Draws the idle picture, then the four other states at once in its
/// likeness; stores the five pictures and enables the new companion.
[[nodiscard]] awaitable<Result<std::string>> companion_generate(CompanionContext context,
                                                                CompanionGenerationRequest request);

}  // namespace quellmar::companion
