#pragma once
// Helpers for the Git, attachment and preview tests: wait for a coroutine's
// result, run shell commands to build fixtures, write small scripts.

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "support/temp_dir.hpp"

namespace quellmar::workspace::testing {

using quellmar::testing::read_all;
using quellmar::testing::TempDir;

/// Runs `make()` (a callable giving an awaitable<T>) on the runtime and waits
/// for its value.
template <class F>
auto block_on(core::Runtime& runtime, F make) {
  using T = typename decltype(make())::value_type;
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime.spawn([promise, make = std::move(make)]() -> awaitable<void> { promise->set_value(co_await make()); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not finish";
    std::abort();
  }
  return future.get();
}

struct ShellOutput {
  int status = -1;
  std::string output;  // standard output and error together
};

/// Runs one /bin/sh command line (the caller quotes what needs quoting).
inline ShellOutput sh(const std::string& command) {
  ShellOutput result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

/// A single-quoted shell word.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// Writes an executable /bin/sh script.
inline std::filesystem::path write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace quellmar::workspace::testing
