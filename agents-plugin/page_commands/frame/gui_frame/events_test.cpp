// Events to the page: the name rule, null payloads, and payload keys that
// are left out or written as null.
#include "agents-plugin/page_commands/frame/gui_frame/events.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "testing/recording_app.hpp"

namespace events_test {

using testing_support::RecordingApp;

// Runs every row against its own app and checks both the result returned and what reached the app.
// A row with an error text must deliver nothing; any other row must deliver exactly one event.
TEST(PageEvents, NamesNullPayloadsAndOptionalKeys) {
  // `error` picks the branch of the checks in the loop: when it is set, `name` and `payload` are
  // not read, so refused rows leave them empty. In a delivered row, a `payload` without a value
  // means the event carried null, which is distinct from a payload text.
  struct Row {
    std::string what;
    std::function<gui::Emitted(api::App&)> emit;
    std::string name;                    // the event delivered
    std::optional<std::string> payload;  // its payload (none: null)
    std::string error;                   // set: refused with this text, nothing delivered
  };
  // Ends with the space that precedes the name, so the row with an empty name expects exactly this
  // text and nothing after it.
  const std::string kRule = "only alphanumeric, '-', '/', ':', '_' permitted for event names: ";
  // Builds an emit that passes ready JSON through without a writer. The closure captures copies
  // because it runs later, in the loop, when these parameters are gone.
  const auto plain = [](std::string name, std::string payload) {
    return [name, payload](api::App& app) { return gui::emit_event(app, name, payload); };
  };
  const std::vector<Row> rows = {
      {"a plain name", plain("gui:status", R"({"agentId":"a1","status":"idle"})"), "gui:status",
       R"({"agentId":"a1","status":"idle"})", ""},
      {"slashes", plain("agents://mouse-held", "true"), "agents://mouse-held", "true", ""},
      // The shell delivers ASCII names only: what it would refuse is refused here.
      {"letters of other scripts", plain("pty:data:gui-shell:ägent_日本٣", R"({"chunk":"x"})"), "", std::nullopt,
       kRule + "pty:data:gui-shell:ägent_日本٣"},
      {"an empty name", plain("", "null"), "", std::nullopt, kRule},
      {"a space", plain("gui:status now", "null"), "", std::nullopt, kRule + "gui:status now"},
      {"a dot", plain("gui.status", "null"), "", std::nullopt, kRule + "gui.status"},
      {"a comma", plain("a,b", "null"), "", std::nullopt, kRule + "a,b"},
      {"a null event name checked too", [](api::App& app) { return gui::emit_event_null(app, "gc sweep"); }, "",
       std::nullopt, kRule + "gc sweep"},
      {"a written payload's name is checked before it is written",
       [](api::App& app) {
         // The dot breaks the name rule, so emit_written must return before it calls this filler.
         // Reaching the filler fails the test even when the returned error text is right.
         return gui::emit_written(app, "x.y", [](gui::PayloadWriter&) { ADD_FAILURE() << "payload written"; });
       },
       "", std::nullopt, kRule + "x.y"},
      {"no data: null, not an empty object", [](api::App& app) { return gui::emit_event_null(app, "gc:sweep-complete"); },
       "gc:sweep-complete", std::nullopt, ""},
      {"a record that cannot be written",
       [](api::App& app) {
         // This filler returns a result, which selects the branch of emit_written that inspects
         // it. The object is still open when it fails, but the filler's error is returned before
         // the writer's status is read, so the expected text is the filler's own behind "JSON
         // error: ".
         return gui::emit_written(app, "agents:workspace-compat", [](gui::PayloadWriter& w) -> workspace::Written {
           w.begin_object();
           return std::unexpected(std::string("path contains invalid UTF-8 characters"));
         });
       },
       "", std::nullopt, "JSON error: path contains invalid UTF-8 characters"},
      {"provider setup without an error",
       [](api::App& app) {
         return gui::emit_payload(app, "agents:provider-setup", gui::ProviderSetup{"codex", "running", std::nullopt});
       },
       "agents:provider-setup", R"({"provider":"codex","step":"install","state":"running"})", ""},
      {"provider setup failed",
       [](api::App& app) {
         // The quotes inside the error text must come back escaped, so the value has to go through
         // the JSON writer and not be pasted in.
         return gui::emit_payload(app, "agents:provider-setup", gui::ProviderSetup{"muse", "failed", "npm \"exit\" 1"});
       },
       "agents:provider-setup", R"({"provider":"muse","step":"install","state":"failed","error":"npm \"exit\" 1"})",
       ""},
      {"progress without a percentage",
       [](api::App& app) { return gui::emit_payload(app, "distro://progress", gui::DistroProgress{"import", {}}); },
       "distro://progress", R"({"step":"import"})", ""},
      {"progress at 0 %",
       [](api::App& app) { return gui::emit_payload(app, "distro://progress", gui::DistroProgress{"import", 0}); },
       "distro://progress", R"({"step":"import","pct":0})", ""},
      {"a download without path or block",
       [](api::App& app) {
         // With both optional values absent, "host" follows "outcome" directly and closes the
         // object.
         return gui::emit_payload(app, "browser:download",
                                  gui::BrowserDownload{"a1", "f.zip", "started", std::nullopt, "example.test", std::nullopt});
       },
       "browser:download", R"({"agentId":"a1","fileName":"f.zip","outcome":"started","host":"example.test"})", ""},
      {"a blocked download",
       [](api::App& app) {
         // With both values present, "path" lands between "outcome" and "host", and "blockId"
         // comes last. The payload is compared as text, so the key order counts too.
         return gui::emit_payload(app, "browser:download",
                                  gui::BrowserDownload{"a1", "f.zip", "blocked", "/d/f.zip", "example.test", "b7"});
       },
       "browser:download",
       R"({"agentId":"a1","fileName":"f.zip","outcome":"blocked","path":"/d/f.zip","host":"example.test","blockId":"b7"})",
       ""},
      {"the Codex prompt confirms the code it shows",
       [](api::App& app) {
         // The code is given once and must appear twice, under "code" and "confirmCode".
         return gui::emit_payload(app, "codex:login:prompt",
                                  gui::CodexLoginPrompt{"a1", "https://auth.example.test/device", "AB-12"});
       },
       "codex:login:prompt",
       R"({"agentId":"a1","url":"https://auth.example.test/device","code":"AB-12","needsCode":false,"confirmCode":"AB-12"})",
       ""},
      {"a Muse prompt without a code keeps its null",
       [](api::App& app) {
         // Unlike the optional keys of the other payloads, this one stays in the object when there
         // is no value.
         return gui::emit_payload(app, "muse:login:prompt", gui::MuseLoginPrompt{"a1", std::nullopt});
       },
       "muse:login:prompt", R"({"agentId":"a1","needsCode":true,"confirmCode":null})", ""},
      {"a Muse prompt with a code",
       [](api::App& app) { return gui::emit_payload(app, "muse:login:prompt", gui::MuseLoginPrompt{"a1", "9F"}); },
       "muse:login:prompt", R"({"agentId":"a1","needsCode":false,"confirmCode":"9F"})", ""},
  };
  for (const Row& row : rows) {
    // A new recorder for each row, so the count of one event below covers this row's emit alone.
    RecordingApp app;
    const gui::Emitted got = row.emit(app);
    const auto emitted = app.emitted();
    if (!row.error.empty()) {
      // Asserted because error() may only be read on a failed result. A failed assertion leaves
      // the whole test, so the rows after it do not run.
      ASSERT_FALSE(got.has_value()) << row.what;
      EXPECT_EQ(got.error(), row.error) << row.what;
      // The error text alone would not catch an emit that delivered the event and still reported a
      // failure.
      EXPECT_TRUE(emitted.empty()) << row.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << row.what << ": " << got.error();
    // Must stop the test on a mismatch, since the checks below index the first element.
    ASSERT_EQ(emitted.size(), 1u) << row.what;
    EXPECT_EQ(emitted[0].event, row.name) << row.what;
    // Compares optionals, so a row without a payload does not match an event that carried a text,
    // not even an empty one.
    EXPECT_EQ(emitted[0].payload, row.payload) << row.what;
    EXPECT_FALSE(emitted[0].window.has_value()) << row.what << ": every event is a broadcast";
  }
}

}  // namespace events_test
