#include "lib/run.hpp"

namespace quellmar {
int run(int, char**) { return 0; }
}  // namespace quellmar
