/*
 * Compares the JSON of each status kind with its exact text, and checks that writing appends to
 * the buffer.
 */
#include "agents-plugin/engine_link/corrald_client/state/status.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corrald_client {
namespace {

using S = CorraldStatus;

TEST(CorraldStatus, GoldenTexts) {
  struct Case {
    CorraldStatus status;
    std::string_view want;
  };
  // `VersionSkew{3}` leaves the second member at its default, hence the 2 in its text. The ready
  // case needs the raw-string delimiter `x`, because its version text ends in a parenthesis
  // followed by a quote, which would close a plain raw string.
  const Case cases[] = {
      {{S::Idle{}}, R"({"kind":"idle"})"},
      {{S::Connecting{}}, R"({"kind":"connecting"})"},
      {{S::Ready{"0.9.1 (build 412)"}}, R"x({"kind":"ready","daemonVersion":"0.9.1 (build 412)"})x"},
      {{S::VersionSkew{3}}, R"({"kind":"versionSkew","daemonProtocol":3,"appProtocol":2})"},
      {{S::VersionSkew{4294967295u, 0}}, R"({"kind":"versionSkew","daemonProtocol":4294967295,"appProtocol":0})"},
      {{S::StaleBinary{"b41", "b42", true}}, R"({"kind":"staleBinary","daemonBuild":"b41","appBuild":"b42","autoSwap":true})"},
      {{S::StaleBinary{"", "", false}}, R"({"kind":"staleBinary","daemonBuild":"","appBuild":"","autoSwap":false})"},
      {{S::Unavailable{"connect: \"refused\"\n\x01"}},
       R"({"kind":"unavailable","reason":"connect: \"refused\"\n\u0001"})"},
      // A reason holding bytes that are not UTF-8 still gives valid JSON text.
      {{S::Unavailable{"bad \xff byte"}}, "{\"kind\":\"unavailable\",\"reason\":\"bad \uFFFD byte\"}"},
  };
  for (const Case& c : cases) {
    // Each case needs an empty buffer, since `to_json` does not clear it.
    std::string out;
    c.status.to_json(out);
    EXPECT_EQ(out, c.want);
  }
}

// The opening bracket and the comma must survive both calls; the array stays unclosed because
// `to_json` adds only its own object.
TEST(CorraldStatus, AppendsToTheBuffer) {
  std::string out = "[";
  CorraldStatus{S::Idle{}}.to_json(out);
  out += ",";
  CorraldStatus{S::Connecting{}}.to_json(out);
  EXPECT_EQ(out, R"([{"kind":"idle"},{"kind":"connecting"})");
}

}  // namespace
}  // namespace corrald_client
