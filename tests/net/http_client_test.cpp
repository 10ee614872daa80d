// The HTTP client's settings read from the environment, and its POST bodies.
// GET requests, redirects and time limits are exercised through the
// model-list fetches of the agents.

#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/recording_http_server.hpp"

namespace quellmar::net {
namespace {

TEST(ProxySettings, pick_the_variable_for_the_scheme) {
  const auto env =
      core::map_env_lookup({{"HTTPS_PROXY", "http://s:1"}, {"http_proxy", "http://p:2"}, {"NO_PROXY", "internal"}});
  // The scheme of the URL picks the variable, and the names are accepted in upper case, as here,
  // or in lower case, as in http_proxy below.
  EXPECT_EQ(proxy_settings_for("https://a/models", env).proxy, "http://s:1");
  EXPECT_EQ(proxy_settings_for("http://a/models", env).proxy, "http://p:2");
  EXPECT_EQ(proxy_settings_for("http://a/models", env).no_proxy, "internal");
  // A variable that is set but empty gives an empty proxy.
  EXPECT_EQ(proxy_settings_for("https://a", core::map_env_lookup({{"HTTPS_PROXY", ""}})).proxy, "");
}

using namespace std::chrono_literals;
using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingHttpServer;

HttpClient quick_client() {
  HttpClientOptions options;
  options.timeout = 10s;
  // An empty environment keeps proxy variables of the machine running the tests from influencing
  // requests to the local server.
  options.env = core::map_env_lookup({});
  return HttpClient::create(std::move(options)).value();
}

TEST(HttpPost, a_redirected_post_keeps_its_body_only_for_307_and_308) {
  struct Case {
    int status;
    const char* second_request_line;
    bool body_repeated;
  };
  // 307 and 308 require the method and body to be repeated, while after 302 and 303 the client is
  // expected to switch to GET and drop the body.
  const Case cases[] = {
      {307, "POST /next HTTP/1.1", true},
      {308, "POST /next HTTP/1.1", true},
      {303, "GET /next HTTP/1.1", false},
      {302, "GET /next HTTP/1.1", false},
  };
  for (const Case& c : cases) {
    RecordingHttpServer server([&](const RecordedRequest& r) {
      // Only the first path redirects; the follow-up gets a 200 whether it comes as POST or GET,
      // so a wrong method shows up in the recorded request line below.
      if (r.request_line().starts_with("POST /first")) {
        return RecordedReply{c.status, "", "text/plain", 0ms, {"location: /next"}};
      }
      return RecordedReply{200, "done"};
    });
    const auto response =
        quick_client().post({server.base() + "/first", {}, {}, {}}, HttpBody::raw("application/json", "{\"a\":1}"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "done");
    const auto requests = server.requests();
    // Stops here on a wrong count, because the checks below index both requests.
    ASSERT_EQ(requests.size(), 2u) << c.status;
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].request_line(), c.second_request_line) << c.status;
    EXPECT_EQ(requests[1].body, c.body_repeated ? "{\"a\":1}" : "") << c.status;
  }
}

TEST(HttpPost, a_multipart_form_carries_text_and_file_parts) {
  RecordingHttpServer server([](const RecordedRequest&) { return RecordedReply{200, "{}"}; });
  // The first part has neither file name nor content type, so its value must follow the
  // disposition header directly after the blank line.
  std::vector<MultipartPart> parts = {{"field", "value", std::nullopt, std::nullopt},
                                      {"file",
                                       std::string("\0\x89"
                                                   "bin",
                                                   5),
                                       "a.png", "image/png"}};
  ASSERT_TRUE(quick_client().post({server.base() + "/form", {}, {}, {}}, HttpBody::multipart(parts)));
  const RecordedRequest r = server.requests().at(0);
  // The client picks the boundary, so only the text before it can be compared.
  EXPECT_TRUE(r.header("content-type").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(r.body.find("Content-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n"), std::string::npos);
  EXPECT_NE(r.body.find("Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                        "Content-Type: image/png\r\n\r\n" +
                        std::string("\0\x89"
                                    "bin",
                                    5)),
            std::string::npos);
}

TEST(HttpPost, a_cancelled_request_stops_without_waiting_for_the_answer) {
  // The answer is held back for 60 s and quick_client gives up after 10 s, so the flag set after
  // 100 ms comes first. No time is measured: the error text at the end shows that the
  // cancellation, not the time limit, ended the request.
  RecordingHttpServer server([](const RecordedRequest&) { return RecordedReply{200, "late", "text/plain", 60s}; });
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel->store(true);
  });
  HttpRequest request{server.base() + "/slow", {}, {}, cancel};
  const auto response = quick_client().post(request, HttpBody::raw("text/plain", "x"));
  // Joined before the assertion, since a failing ASSERT returns at once and destroying a joinable
  // thread terminates the program.
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "error sending request for url (" + server.base() + "/slow): request cancelled");
}

}  // namespace
}  // namespace quellmar::net
