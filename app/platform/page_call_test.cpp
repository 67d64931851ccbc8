#include "app/platform/page_call.hpp"

#include <gtest/gtest.h>

#include "app/context/authority.hpp"

namespace page_call_test {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    std::vector<std::uint8_t> bytes(all.begin(), all.begin() + n);
    auto text = platform::base64_encode(bytes.data(), bytes.size());
    auto back = platform::base64_decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
  EXPECT_EQ(platform::base64_encode(reinterpret_cast<const std::uint8_t*>("\x01\x02\x03\xfa"), 4), "AQID+g==");
}

TEST(Base64, RefusesWhatIsNotPaddedStandardBase64) {
  for (std::string_view bad : {"A", "AQI", "AQ=D", "A===", "AQ-_", "=AAA", "AQ==AQID", "AQ\n=", "AQ%%"}) {
    EXPECT_FALSE(platform::base64_decode(bad)) << bad;
  }
}

TEST(BodyFromBridge, JsonTextStaysAsGivenAndRawCarriesHeadersInOrder) {
  auto json = platform::body_from_bridge(R"({"a":1})", "[]", false);
  ASSERT_TRUE(json);
  EXPECT_EQ(std::get<std::string>(*json), R"({"a":1})");

  auto raw = platform::body_from_bridge("AAH/", R"([["X-B","2"],["x-a","1"],["X-B","3"]])", true);
  ASSERT_TRUE(raw);
  const auto& body = std::get<api::RawBody>(*raw);
  EXPECT_EQ(body.bytes, (std::vector<std::uint8_t>{0, 1, 255}));
  ASSERT_EQ(body.headers.size(), 3u);
  EXPECT_EQ(body.headers[0], (std::pair<std::string, std::string>{"X-B", "2"}));
  EXPECT_EQ(body.headers[1], (std::pair<std::string, std::string>{"x-a", "1"}));
  EXPECT_EQ(body.headers[2], (std::pair<std::string, std::string>{"X-B", "3"}));

  for (std::string_view headers : {"{}", "[[1,2]]", "[[\"a\"]]", "not json", "[\"a\",\"b\"]"}) {
    EXPECT_FALSE(platform::body_from_bridge("AAH/", headers, true)) << headers;
  }
  EXPECT_FALSE(platform::body_from_bridge("A", "[]", true));
}

TEST(Admit, TheCurrentPageAndTheLabelsDecide) {
  const auto authority = app_context::Authority::build({});
  struct Case {
    std::string_view name, window, webview, uri;
    bool admitted;
  };
  const Case cases[] = {
      {"plugin:agents|workspace_load", "main", "main", "vantory://localhost/index.html", true},
      {"plugin:agents|workspace_load", "main", "main-aux", "vantory://localhost/", true},
      {"plugin:agents|workspace_load", "other", "other", "vantory://localhost/", false},
      {"plugin:agents|workspace_load", "Main", "Main", "vantory://localhost/", false},
      {"plugin:agents|workspace_load", "main2", "main2", "vantory://localhost/", false},
      {"plugin:agents|workspace_load", "main", "main", "http://127.0.0.1:8080/probe.html", false},
      {"plugin:agents|workspace_load", "main", "main", "", false},
      {"plugin:agents|workspace_load", "main", "main", "about:blank", false},
      {"log_event", "other", "other", "vantory://localhost/", true},
      {"log_event", "main", "main", "http://127.0.0.1:8080/", false},
      {"plugin:event|listen", "main", "main", "vantory://localhost/", true},
      {"plugin:event|listen", "other", "other", "vantory://localhost/", false},
  };
  for (const Case& c : cases) {
    auto verdict = platform::admit(authority, c.name, c.window, c.webview, c.uri);
    EXPECT_EQ(verdict.admitted, c.admitted) << c.name << " " << c.window << " " << c.uri;
    if (!c.admitted) {
      EXPECT_EQ(verdict.error, "Command " + std::string(c.name) + " not allowed by ACL");
    }
  }
}

}  // namespace page_call_test
