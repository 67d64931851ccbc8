/*
 * Pins the exact JSON text of a status, byte for byte, in two ways. One test runs a table of
 * statuses through to_json; the other builds the multi-provider record by hand from the shared
 * member writers and compares it with the output of to_json. A change to member order, spelling or
 * null handling therefore shows up here.
 */
#include "agents-plugin/providers/claude/claude_cli/status.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace claude_cli {
namespace {

TEST(CliStatus, GoldenTexts) {
  // `want` is only a view, which holds because each expected text is a string literal and lives
  // for the whole program.
  struct Case {
    CliStatus status;
    std::string_view want;
  };
  const Case cases[] = {
      // Never checked, no machines.
      {{}, R"({"target":null,"targetSource":null,"syncing":false,"checkedAtMs":null,"devices":[]})"},
      // Never checked, with the rows it holds; a row without version or error.
      {{std::nullopt, std::nullopt, false, std::nullopt, {{"mac", "Studio", std::nullopt, DeviceState::not_installed, std::nullopt}}},
       R"({"target":null,"targetSource":null,"syncing":false,"checkedAtMs":null,)"
       R"("devices":[{"id":"mac","label":"Studio","version":null,"state":"notInstalled","error":null}]})"},
      {{"2.1.348",
        TargetSource::newest_device,
        true,
        18446744073709551615ull,
        {{"d1", "Laptop", "2.1.348", DeviceState::current, std::nullopt},
         {"d2", "Box \"2\"", "2.1.300", DeviceState::behind, std::nullopt},
         {"d3", "Ahead", "2.2.0", DeviceState::ahead, std::nullopt},
         {"d4", "Busy", std::nullopt, DeviceState::updating, std::nullopt},
         {"d5", "Broken", "2.1.1", DeviceState::failed, "npm exited 1\n"},
         {"d6", "Gone", std::nullopt, DeviceState::unreachable, "ssh: timeout"}}},
       R"({"target":"2.1.348","targetSource":"newestDevice","syncing":true,"checkedAtMs":18446744073709551615,)"
       R"("devices":[{"id":"d1","label":"Laptop","version":"2.1.348","state":"current","error":null},)"
       R"({"id":"d2","label":"Box \"2\"","version":"2.1.300","state":"behind","error":null},)"
       R"({"id":"d3","label":"Ahead","version":"2.2.0","state":"ahead","error":null},)"
       R"({"id":"d4","label":"Busy","version":null,"state":"updating","error":null},)"
       R"({"id":"d5","label":"Broken","version":"2.1.1","state":"failed","error":"npm exited 1\n"},)"
       R"({"id":"d6","label":"Gone","version":null,"state":"unreachable","error":"ssh: timeout"}]})"},
      {{"2.2.0", TargetSource::latest, false, 0, {}},
       R"({"target":"2.2.0","targetSource":"latest","syncing":false,"checkedAtMs":0,"devices":[]})"},
      {{std::nullopt, std::nullopt, false, std::nullopt, {{"\xfe", "l", std::nullopt, DeviceState::current, "e\xc0"}}},
       "{\"target\":null,\"targetSource\":null,\"syncing\":false,\"checkedAtMs\":null,"
       "\"devices\":[{\"id\":\"\uFFFD\",\"label\":\"l\",\"version\":null,\"state\":\"current\",\"error\":\"e\uFFFD\"}]}"},
  };
  for (const Case& c : cases) {
    std::string out;
    // to_json appends, so each case needs its own empty string.
    c.status.to_json(out);
    EXPECT_EQ(out, c.want);
  }
}

// The multi-provider event puts "harness" first and uses the same member writers.
TEST(CliStatus, MemberWritersComposeTheCliStatusEvent) {
  const CliStatus status{"0.169.0", TargetSource::latest, false, 1700000000000ull,
                         {{"d1", "Laptop", "0.168.0", DeviceState::behind, std::nullopt}}};
  std::string out;
  json::StringSink sink(out);
  TextWriter w(sink);
  w.begin_object();
  w.key("harness");
  w.string("codex");
  w.key("target");
  // Dereferenced without a check, as is checked_at_ms below: the status above sets both.
  w.string(*status.target);
  write_target_source_member(w, status.target_source);
  w.key("syncing");
  w.boolean(status.syncing);
  w.key("checkedAtMs");
  w.u64(*status.checked_at_ms);
  write_devices_member(w, status.devices);
  w.end_object();

  std::string plain;
  status.to_json(plain);
  // substr(1) drops the opening brace of the plain text, so `{"target":...}` continues the record
  // right after `{"harness":"codex",`.
  EXPECT_EQ(out, R"({"harness":"codex",)" + plain.substr(1));
}

}  // namespace
}  // namespace claude_cli
