#include "core/memory.hpp"

// A C library header first: glibc says who it is (__GLIBC__) only once one
// of its headers is in.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quellmar::core {

void return_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quellmar::core
