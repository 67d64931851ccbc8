// Upload names, and the read-back of stored uploads over real folders on
// this computer and on a loopback SSH host.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/one_agent_world.hpp"
#include "agents-plugin/agents/sessions/uploads/uploads.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"

namespace uploads_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `folder/` has an empty last segment and so falls back to `pasted`, and the row with U+3000 shows
// that the trim goes beyond ASCII spaces.
TEST(UploadName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.png", "photo.png"},
      {"C:\\Users\\me\\.photo.png", "photo.png"},
      {"dir/sub/shot.jpg", "shot.jpg"},
      {"...", "pasted"},
      {"", "pasted"},
      {"folder/", "pasted"},
      {"folder\\", "pasted"},
      {"a\tb.png", "a_b.png"},
      {"  spaced.txt \u3000", "spaced.txt"},
      {"bell\x07\xC2\x85" "x", "bell__x"},  // U+0085 inside the name is a control character
      {"..hidden", "hidden"},
      {" .x", ".x"},  // the dots go before the trim
      {"über.txt", "über.txt"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(gui::upload_name(given), want) << given;
}

// Reads as agent `a1` of project `p1`. `cwd` comes from the base, which is built first, so
// `pasted` can be derived from it in its initialiser. The remote test makes the upload folders on
// the host's side itself.
struct ReadWorld : session_test::OneAgentWorld {
  fs::path pasted = cwd / ".git" / "vantory-pasted-images";

  explicit ReadWorld(std::optional<std::string> host = std::nullopt, std::optional<fs::path> remote_cwd = std::nullopt)
      : OneAgentWorld("vantory-attach", std::move(host), std::move(remote_cwd)) {
    fs::create_directories(pasted);
  }
  // A budget of 20 seconds keeps a stuck remote read from holding the test for the default 60.
  gui::Service<std::string> read(const std::string& path) {
    return gui::read_uploaded_attachment(*state, "p1", "a1", path, 20s);
  }
};

TEST(ReadAttachment, LocalAdmissionAndLimits) {
  ReadWorld w;
  testing_support::spill(w.pasted / "shot.png", "png bytes");
  // This file and the next two exist, so their refusals below come from the path or the name and
  // not from a missing file.
  testing_support::spill(w.pasted / ".dot.png", "x");
  testing_support::spill(w.cwd / "outside.png", "x");
  fs::create_directories(w.pasted / "sub");
  testing_support::spill(w.pasted / "sub" / "deep.png", "x");
  testing_support::LogCapture logs;
  auto ok = w.read((w.pasted / "shot.png").string());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "png bytes");
  EXPECT_EQ(logs.matching("INFO gui.read_attachment agent=a1 remote=false outcome=read bytes=9 took_ms=").size(), 1u);

  const std::string p = w.pasted.string();
  // The last two rows pass the admission and fail in the read: `missing.png` because it cannot be
  // opened, `sub` at the check for a regular file. The rest are refused by comparing the path,
  // including two other spellings of the path to `shot.png`.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {(w.cwd / "outside.png").string(), "notAnUpload"},
      {p + "/.dot.png", "notAnUpload"},
      {p + "/sub/deep.png", "notAnUpload"},
      {w.cwd.string() + "//.git/vantory-pasted-images/shot.png", "notAnUpload"},
      {p + "/../vantory-pasted-images/shot.png", "notAnUpload"},
      {p + "/", "notAnUpload"},
      {"", "notAnUpload"},
      {p + "/missing.png", "attachmentUnreadable"},
      {p + "/sub", "notAnUpload"},  // admitted by name, but not a regular file
  };
  for (const auto& [path, want] : refused) EXPECT_EQ(w.read(path).error(), want) << path;
  EXPECT_FALSE(logs.matching("WARN gui.read_attachment agent=a1 remote=false outcome=refused reason=notAnUpload").empty());
  // Admission refusals log `outcome=refused` and read errors `outcome=failed`, so among the rows
  // only `missing.png` matches here; `sub` failed too, but with another reason.
  EXPECT_EQ(logs.matching("outcome=failed reason=attachmentUnreadable").size(), 1u);

  // Exactly the limit is read; one byte more is refused.
  testing_support::spill(w.pasted / "limit.bin", std::string(gui::kMaxAttachmentBytes, 'a'));
  testing_support::spill(w.pasted / "over.bin", std::string(gui::kMaxAttachmentBytes + 1, 'a'));
  EXPECT_EQ(w.read(p + "/limit.bin").value().size(), gui::kMaxAttachmentBytes);
  EXPECT_EQ(w.read(p + "/over.bin").error(), "attachmentTooLarge");

  // A link in place of the file is refused, never followed.
  fs::create_symlink(w.pasted / "shot.png", w.pasted / "link.png");
  // The link's target is a stored upload that reads well under its own name, so the link alone
  // causes the refusal.
  EXPECT_EQ(w.read(p + "/link.png").error(), "notAnUpload");

  // Snapshot errors pass without a line.
  logs.take();
  EXPECT_EQ(gui::read_uploaded_attachment(*w.state, "p1", "nobody", p + "/shot.png").error(), "agent not found");
  EXPECT_TRUE(logs.matching("gui.read_attachment").empty());
}

TEST(ReadAttachment, LinkedPastedFolderIsRefusedLocally) {
  ReadWorld w;
  const fs::path elsewhere = w.tree.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The target holds a readable file, so a walk that followed the link would return `secret` and
  // fail the test.
  testing_support::spill(elsewhere / "secret.png", "secret");
  fs::remove_all(w.pasted);
  fs::create_symlink(elsewhere, w.pasted);
  EXPECT_EQ(w.read((w.pasted / "secret.png").string()).error(), "notAnUpload");
  // A linked .git is refused the same way.
  fs::remove_all(w.cwd / ".git");
  // Now the pasted-images folder is a real one and only `.git` is a link, so the first step of the
  // walk is the one tested.
  fs::create_directories(elsewhere / "vantory-pasted-images");
  testing_support::spill(elsewhere / "vantory-pasted-images" / "secret.png", "secret");
  fs::create_symlink(elsewhere, w.cwd / ".git");
  EXPECT_EQ(w.read((w.pasted / "secret.png").string()).error(), "notAnUpload");
}

TEST(ReadAttachment, RemoteHost) {
  // Held by pointer so that the server can be stopped before the test ends.
  auto sshd = std::make_unique<remote_test::LoopbackSshd>();
  if (!sshd->unavailable().empty()) GTEST_SKIP() << sshd->unavailable();
  // The trailing slash tests that the admission strips it before adding the folders.
  const fs::path remote_cwd = sshd->home() / "work/";
  ReadWorld w(std::string("h1"), remote_cwd);
  {
    auto ws = w.state->store().workspace.lock();
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    ws->hosts = {h};
  }
  const fs::path pasted = sshd->home() / "work" / ".git" / "vantory-pasted-images";
  fs::create_directories(pasted);
  // The length is given because the text has a NUL inside: 6 + 1 + 5 = 12 bytes, which must come
  // through the host's output unchanged.
  testing_support::spill(pasted / "shot.png", std::string("remote\0bytes", 12));
  testing_support::spill(pasted / "limit.bin", std::string(gui::kMaxAttachmentBytes, 'b'));
  testing_support::spill(pasted / "over.bin", std::string(gui::kMaxAttachmentBytes + 1, 'b'));
  const std::string base = (sshd->home() / "work").string() + "/.git/vantory-pasted-images/";

  testing_support::LogCapture logs;
  EXPECT_EQ(w.read(base + "shot.png").value(), std::string("remote\0bytes", 12));
  EXPECT_EQ(logs.matching("INFO gui.read_attachment agent=a1 remote=true outcome=read bytes=12").size(), 1u);
  EXPECT_EQ(w.read(base + "limit.bin").value().size(), gui::kMaxAttachmentBytes);
  EXPECT_EQ(w.read(base + "over.bin").error(), "attachmentTooLarge");
  // Where the local read says unreadable, the script's `-f` test gives a missing file exit code 3.
  EXPECT_EQ(w.read(base + "missing.png").error(), "notAnUpload");
  EXPECT_EQ(w.read(base + ".dot.png").error(), "notAnUpload");
  EXPECT_EQ(w.read((sshd->home() / "work").string() + "//.git/vantory-pasted-images/shot.png").error(),
            "notAnUpload");

  // A linked pasted-images folder is refused on the host too.
  const fs::path elsewhere = sshd->home() / "elsewhere";
  fs::create_directories(elsewhere);
  testing_support::spill(elsewhere / "secret.png", "secret");
  fs::rename(pasted, sshd->home() / "old-pasted");
  fs::create_symlink(elsewhere, pasted);
  EXPECT_EQ(w.read(base + "secret.png").error(), "notAnUpload");

  // A host missing from the workspace; then a host that no longer answers (ssh exits 255).
  w.state->store().workspace.lock()->projects[0].agents[0].host_id = "gone";
  // The path is unchanged and still admitted; only the lookup of the host fails.
  EXPECT_EQ(w.read(base + "shot.png").error(), "attachmentUnreadable");
  w.state->store().workspace.lock()->projects[0].agents[0].host_id = "h1";
  sshd.reset();
  // `base` is a string of its own, so it stays valid after the server object is gone.
  EXPECT_EQ(w.read(base + "shot.png").error(), "hostUnreachable");
}

}  // namespace uploads_test
