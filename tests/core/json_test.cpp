#include <gtest/gtest.h>
#include "core/json.hpp"
using namespace quellmar;
TEST(Json, GenericObjectsAreWrittenWithSortedKeys) {
  Json j; j["b"] = 1; j["a"] = 2;
  EXPECT_EQ(json::to_text(j), R"({"a":2,"b":1})");
}
