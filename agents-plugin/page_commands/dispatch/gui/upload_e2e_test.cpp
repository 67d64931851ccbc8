// Uploads through the plug-in's own session services: `gui_upload` handed to
// the dispatcher, the engine client's link to the real corrald (in a network
// namespace of the test's own) and fake_claude's working tree, where the
// engine stores the file; then the file read back as the page asks for it.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"
#include "agents-plugin/agents/sessions/uploads/uploads.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "tests/e2e/harness.hpp"

namespace upload_e2e_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;

const char* const kUpFake = VANTORY_FAKE_CLAUDE;

// Members go in reverse order once the destructor body has run: the client and the leftovers
// first, then the supervision, and the engine last.
struct UploadLinked : session_test::Rig {
  std::unique_ptr<e2e::Engine> engine;
  std::unique_ptr<cc::Supervision> supervision;
  e2e::Leftovers leftovers;
  cc::ClientPtr client = state->local_client();

  ~UploadLinked() {
    // The child pids are gathered before the supervision stops, from a copy, so the loop does not
    // walk the client's live map.
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    // Null if `start` gave up before the link was supervised.
    if (supervision) supervision->stop();
  }
  bool start() {
    // The engine comes first because `work()` reads its folder. The services, the workspace and
    // the folder are in place before the link is started.
    engine = session_test::launch_slot_engine();
    if (!engine) return false;
    state->services.sessions = std::make_shared<gui::AdmissionSessions>(gui::SpawnSeams{});
    workspace::Agent a1 = session_test::test_agent("a1");
    // In place means the agent works in the project folder itself, which is why the stored file is
    // later looked for under `work()`.
    a1.in_place = true;
    workspace::Agent far = session_test::test_agent("far", workspace::AgentKind::claude, std::string("h1"));
    put_workspace(session_test::test_workspace({a1, far}, work().string()));
    fs::create_directories(work());
    supervision = session_test::supervise_local(*state, *engine);
    // The link comes up in the background, so readiness is polled for.
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
  fs::path work() const { return engine->dir() / "work"; }
  bool spawn(std::string_view agent) {
    // A successful send says just that the frame went out; the child counts as started once the
    // client sees it live.
    const auto sent = cc::send_spawn_frame(client, agent, sv_test::fake_claude_spawn(*engine, kUpFake, {}),
                                           cc::kBypassFalse);
    EXPECT_TRUE(sent) << sent.error();
    return testing_support::eventually([&] { return client->child_live_here(agent); }, e2e::kWait);
  }
};

std::vector<std::uint8_t> up_pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // Byte 1 is 131, byte 2 is 262 & 255 = 6. The product alone would repeat after 256 bytes; the `i
  // / 251` term breaks that, so byte 0 is 0 but byte 256 is 1, and a swapped or repeated block
  // shows up in the comparison.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
  return out;
}

TEST(UploadE2e, AFileReachesTheWorkingTreeByteForByteAndReadsBack) {
  // The Windows-style name loses its folders and its leading dot and is stored as `photo.png`. The
  // upload's `ok null` does not promise a finished file, hence the polling. 1 << 20 is the 1048576
  // in the log line. The oversized upload is one byte above 33554432 (32 MiB), and an unchanged
  // link generation shows that the refusal cost no reconnect.
  SESSION_IN_NETNS({
    UploadLinked l;
    ASSERT_TRUE(l.start());
    ASSERT_TRUE(l.spawn("a1"));
    testing_support::LogCapture log;
    const std::vector<std::uint8_t> bytes = up_pattern(1 << 20);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"x-vantory-agent-id", "a1"}, {"x-vantory-filename", "C:\\Users\\me\\.photo.png"},
        {"x-vantory-upload-id", "up-1"}};
    ASSERT_EQ(l.raw_call("gui_upload", api::RawBody{bytes, headers}), "ok null");
    EXPECT_EQ(log.matching("INFO gui.upload agent=a1 bytes=1048576").size(), 1u);
    const fs::path stored = l.work() / ".git" / "vantory-pasted-images" / "photo.png";
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          // While the file is missing, this overload returns the largest possible value and does
          // not throw, so the comparison is simply false. Waiting for the full size, not for
          // existence, avoids reading a half-written file.
          std::error_code ec;
          return fs::file_size(stored, ec) == bytes.size();
        },
        e2e::kWait))
        << l.engine->stderr_text();
    const std::string on_disk = testing_support::slurp(stored);
    EXPECT_TRUE(on_disk == std::string(bytes.begin(), bytes.end()));

    auto back = gui::read_uploaded_attachment(*l.state, "p1", "a1", stored.string());
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == on_disk);

    // Over the cap: refused before anything is sent, and the link stays.
    const std::uint64_t generation = l.client->link_generation.load();
    auto over = l.state->services.sessions->upload_to_daemon(*l.state, "a1", "big.bin",
                                                             std::vector<std::uint8_t>(cc::kMaxUploadBytes + 1, 1),
                                                             std::string("up-2"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "upload exceeds 33554432 bytes");
    EXPECT_TRUE(l.client->is_ready());
    EXPECT_EQ(l.client->link_generation.load(), generation);
    ASSERT_EQ(l.raw_call("gui_upload", api::RawBody{{'o', 'k'}, {{"x-vantory-agent-id", "a1"},
                                                                  {"x-vantory-filename", "after.txt"}}}),
              "ok null");
    EXPECT_TRUE(testing_support::eventually(
        [&] { return fs::exists(l.work() / ".git" / "vantory-pasted-images" / "after.txt"); }, e2e::kWait));

    // A host without an engine client of its own: no connection is made.
    EXPECT_EQ(l.raw_call("gui_upload", api::RawBody{{'x'}, {{"x-vantory-agent-id", "far"},
                                                            {"x-vantory-filename", "x.txt"}}}),
              "err corrald not connected");
  });
}

}  // namespace upload_e2e_test
