#include "core/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

/// Resident memory of this process in MB (unused where the sanitizers'
/// allocator skips the test below).
[[maybe_unused]] double resident_mb() {
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    long total = 0;
    if (std::fscanf(statm, "%ld %ld", &total, &pages) != 2) pages = 0;
    std::fclose(statm);
  }
  return static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

// After a load, the allocator keeps the freed middle of its heap: small
// blocks still in use between the freed ones hold its top in place, so
// only an explicit trim gives those pages back.
TEST(Memory, freed_memory_held_between_live_blocks_goes_back_to_the_system) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#else
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc keeps freed pages until asked";
#endif
  constexpr int kBlocks = 4096;  // 64 MB of 16 KB buffers
  std::vector<char*> buffers;
  std::vector<std::unique_ptr<char[]> > pins;
  buffers.reserve(kBlocks);
  pins.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    buffers.push_back(static_cast<char*>(std::malloc(16 * 1024)));
    for (int at = 0; at < 16 * 1024; at += 4096) buffers.back()[at] = 1;
    pins.push_back(std::make_unique<char[]>(64));
  }
  for (char* buffer : buffers) std::free(buffer);
  const double held = resident_mb();

  quellmar::core::return_free_memory();

  const double after = resident_mb();
  EXPECT_LT(after, held - 32) << "held " << held << " MB, after the trim " << after << " MB";
#endif
}
