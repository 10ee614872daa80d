// "file:" links read the way the page's own URL parser reads them, so that a
// link the page shows as a local file names the same file here.

#include "workspace/file_urls.hpp"

#include <gtest/gtest.h>

namespace quellmar::workspace {
namespace {

TEST(FileUrls, paths_are_read_as_the_url_standard_reads_them) {
  const struct {
    const char* url;
    const char* path;
  } cases[] = {
      {"file:///home/a b/x.txt", "/home/a b/x.txt"},
      {"file:///home/报告 2024.pdf", "/home/报告 2024.pdf"},
      {"file:///home/%E6%8A%A5%E5%91%8A.txt", "/home/报告.txt"},
      {"file:///100%/x", "/100%/x"},
      {"file:///a%2Fb", "/a/b"},
      {"file:/home/x", "/home/x"},
      {"file:home/x", "/home/x"},
      {"FILE://LOCALHOST/home/x", "/home/x"},
      {"file://%6Cocalhost/x", "/x"},
      {"file:\\\\\\home\\x", "/home/x"},
      {"file:///home/x?query#frag", "/home/x"},
      {"  file:///ho\tme/x\n ", "/home/x"},
      {"file:///a/./b/../c", "/a/c"},
      {"file:///a/%2e%2E/c", "/c"},
      {"file:///a/b/..", "/a/"},
      {"file:////server/x", "//server/x"},
      {"file:///C|/x", "/C:/x"},
      {"file://C:/x", "/C:/x"},
      {"file:///C:/x/../..", "/C:/"},
      {"file:", "/"},
  };
  for (const auto& c : cases) {
    const auto path = file_url_to_path(c.url);
    ASSERT_TRUE(path) << c.url;
    EXPECT_EQ(path->string(), c.path) << c.url;
  }
}

TEST(FileUrls, links_that_name_no_local_file_give_nothing) {
  for (const char* url : {"file://elsewhere/x", "file://localhost:8080/x", "file://user@localhost/x", "file://[::1/x",
                          "file:///%00x", "https://localhost/x", "/home/x"}) {
    EXPECT_FALSE(file_url_to_path(url)) << url;
  }
}

}  // namespace
}  // namespace quellmar::workspace
