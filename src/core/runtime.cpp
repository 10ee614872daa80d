// Runtime: worker threads over one io_context, and a pool for blocking work.
#include "core/runtime.hpp"
#include <cstdio>
namespace quellmar::core {
Runtime::Runtime(unsigned workers, unsigned blocking) : work_(io_.get_executor()), blocking_(blocking) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}
Runtime::~Runtime() { stop(); }
void Runtime::stop() {
  work_.reset(); io_.stop();
  for (auto& t : threads_) if (t.joinable()) t.join();
  blocking_.join();
}
void Runtime::report_task_exception(std::exception_ptr e) {
  if (!e) return;
  try { std::rethrow_exception(e); } catch (const std::exception& x) { std::fprintf(stderr, "task failed: %s\n", x.what()); }
}
}
