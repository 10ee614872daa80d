// The test process's own environment, set once before any test starts its
// threads: stored provider settings go to a private folder, and variables a
// developer may have set for real agents do not leak into the tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quellmar-peer-data-XXXXXX").string();
    data_ = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    for (const char* name :
         {"XAI_API_KEY", "XAI_API_BASE_URL", "CODEX_BINARY", "CURSOR_AGENT_BINARY", "GROK_BINARY", "CODEX_HOME"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }

 private:
  std::string data_;
};

[[maybe_unused]] const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

}  // namespace
