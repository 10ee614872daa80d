#pragma once
// Giving memory that the program freed back to the system.

namespace quellmar::core {

/// Asks the allocator to return the free pages it keeps to the system (after
/// a load, glibc keeps the high-water mark of every thread's arena). Takes a
/// few milliseconds on a large heap: call it when a load has ended, not on
/// every free.
void return_free_memory();

}  // namespace quellmar::core
