#include "agents-plugin/clones/sides/promote_candidates/promote.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/sides/baseline/baseline.hpp"
#include "agents-plugin/clones/sides/close_verdict/close_assessment.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/clones/sides/clone_sides/sides.hpp"
#include "agents-plugin/clones/sides/remote_seed/clone_side.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace agents::clone {

void PrintTo(const PromoteCandidate& c, std::ostream* os) {
  *os << c.rel << " kind=" << static_cast<int>(c.kind) << " collision=" << c.collision << " size=" << c.size
      << " keys=";
  for (const std::string& k : c.changed_keys) *os << k << ",";
}

}  // namespace agents::clone

namespace promote_test {

namespace fs = std::filesystem;
using agents::clone::assess_promote;
using agents::clone::CheckedPaths;
using agents::clone::CloneRead;
using agents::clone::CloneSide;
using agents::clone::Fingerprints;
using agents::clone::LocalCloneSide;
using agents::clone::PromoteAssessment;
using agents::clone::PromoteCandidate;
using agents::clone::PromoteKind;
using remote_seed::RemoteCloneSide;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::spill;

using Strings = std::vector<std::string>;
using Text = std::optional<std::string>;

// Another side, with something done to the clone between its listing and the
// reads that follow.
class AfterListing final : public CloneSide {
 public:
  AfterListing(const CloneSide& inner, std::function<void()> after) : inner_(inner), after_(std::move(after)) {}
  std::vector<std::string> meaningful(std::span<const std::string> p) const override { return inner_.meaningful(p); }
  std::optional<std::uint64_t> clone_hash(std::string_view rel) const override { return inner_.clone_hash(rel); }
  std::uint64_t clone_size(std::string_view rel) const override { return inner_.clone_size(rel); }
  std::optional<std::uint64_t> project_hash(const fs::path& f) const override { return inner_.project_hash(f); }
  std::vector<std::string> dotenv_changed_keys(std::string_view rel, const fs::path& f) const override {
    return inner_.dotenv_changed_keys(rel, f);
  }
  CheckedPaths meaningful_checked(std::span<const std::string> p) const override {
    CheckedPaths listed = inner_.meaningful_checked(p);
    after_();
    return listed;
  }
  CloneRead clone_read(std::string_view rel) const override { return inner_.clone_read(rel); }

 private:
  const CloneSide& inner_;
  std::function<void()> after_;
};

// One file of the fixture: its content at the baseline, in the clone and in
// the project (none: absent there).
struct File {
  std::string rel;
  Text baseline;
  Text clone;
  Text project;
};

std::uint64_t sha_prefix(const fs::path& file) {
  const auto fp = remote_seed::parse_hex16_prefix(sh_out("sha256sum " + sh_quote(file) + " | cut -c1-16"));
  EXPECT_TRUE(fp.has_value()) << file;
  return fp.value_or(0);
}

PromoteCandidate added(std::string rel, std::uint64_t size, Strings keys = {}) {
  return {std::move(rel), std::move(keys), size, false, PromoteKind::Added};
}
PromoteCandidate modified(std::string rel, std::uint64_t size, bool collision, Strings keys = {}) {
  return {std::move(rel), std::move(keys), size, collision, PromoteKind::Modified};
}

const std::vector<File>& files() {
  static const std::vector<File> all = {
      {"a.txt", "1", "1", "2"},  // the agent left it as it was: not offered though the project changed
      {"b.txt", "1", "22", "22"},  // the project has the agent's content already
      {"c.txt", "1", "22", "1"},   // the project's copy is still the baseline's: no collision
      {"d.txt", "1", "22", "333"},  // the project changed it since the baseline
      {"e.txt", std::nullopt, "22", "333"},  // absent from the baseline: a collision
      {"f.txt", std::nullopt, "new", std::nullopt},
      {".env.local", std::nullopt, "A=1\nB=2\n", std::nullopt},  // added: every key
      {"cfg/.env", "X=1\nY=1\nW=0\n", "X=2\nY=1\nZ=3\n", "X=1\nY=1\nW=0\n"},
      {"gone.txt", std::nullopt, "soon gone", std::nullopt},  // deleted after the listing
      {"build.log", std::nullopt, "log", std::nullopt},        // matched by a promote-ignore pattern
  };
  return all;
}

const Strings kPatterns = {"*.log"};

class Promote : public ::testing::Test {
 protected:
  Promote() {
    EXPECT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(clone_) + " && echo r > " +
                      sh_quote(clone_ / "README") + " && " + std::string(kGit) + " -C " + sh_quote(clone_) +
                      " add README && " + std::string(kGit) + " -C " + sh_quote(clone_) + " commit -qm r"));
    fs::create_directories(project_ / "cfg");
    fs::create_directories(clone_ / "cfg");
    fs::create_directories(base_dir_ / "cfg");
    for (const File& f : files()) {
      if (f.clone) spill(clone_ / f.rel, *f.clone);
      if (f.project) spill(project_ / f.rel, *f.project);
      if (f.baseline) {
        spill(base_dir_ / f.rel, *f.baseline);
        local_baseline_.assign(f.rel, agents::clone::file_fingerprint(base_dir_ / f.rel).value());
        remote_baseline_.assign(f.rel, sha_prefix(base_dir_ / f.rel));
      }
    }
  }

  // The remote side's facts as a gather of this clone gives them, without the
  // file that went before the host hashed it.
  RemoteCloneSide gathered() const {
    RemoteCloneSide side;
    for (const File& f : files()) {
      side.meaningful_paths.push_back(f.rel);
      if (f.rel == "gone.txt") continue;
      side.digests[f.rel] = sha_prefix(clone_ / f.rel);
      side.sizes[f.rel] = f.clone->size();
      if (f.rel.find(".env") != std::string::npos) side.dotenv_keys[f.rel] = remote_seed::dotenv_key_names(*f.clone);
    }
    side.meaningful_paths = remote_seed::clean_listing(side.meaningful_paths);
    return side;
  }

  testing_support::OwnHome home_;
  testing_support::TempDir dir_{"vantory-promote"};
  fs::path clone_ = dir_.path() / "clone";
  fs::path project_ = dir_.path() / "project";
  fs::path base_dir_ = dir_.path() / "baseline";
  Fingerprints local_baseline_;
  Fingerprints remote_baseline_;
};

TEST_F(Promote, TheFilesTheAgentChangedOnEitherSide) {
  const LocalCloneSide local(clone_);
  const AfterListing racing(local, [&] { fs::remove(clone_ / "gone.txt"); });
  const RemoteCloneSide remote = gathered();

  struct Case {
    std::string name;
    const CloneSide& side;
    const Fingerprints* baseline;
    PromoteAssessment want;
    std::function<void()> before = [] {};
  };
  const std::vector<PromoteCandidate> local_found = {
      added(".env.local", 8, {"A", "B"}), modified("c.txt", 2, false), modified("cfg/.env", 12, false, {"W", "X", "Z"}),
      modified("d.txt", 2, true),         modified("e.txt", 2, true),  added("f.txt", 3)};
  const Case cases[] = {
      // A file that goes between the listing and its read is skipped: nothing is missed.
      {"local", racing, &local_baseline_, {local_found, false}},
      // An entry that cannot be read at all (a link to itself) may hide a change.
      {"local, an unreadable entry", racing, &local_baseline_, {local_found, true},
       [&] { fs::create_symlink("loop.txt", clone_ / "loop.txt"); }},
      // The host sends key names only: a changed value is no difference there.
      {"remote",
       remote,
       &remote_baseline_,
       {{added(".env.local", 8, {"A", "B"}), modified("c.txt", 2, false), modified("cfg/.env", 12, false, {"W", "Z"}),
         modified("d.txt", 2, true), modified("e.txt", 2, true), added("f.txt", 3)},
        false}},
      // Without a baseline every file the project lacks or holds otherwise is
      // offered, and every project file counts as changed by the project.
      {"remote without a baseline",
       remote,
       nullptr,
       {{added(".env.local", 8, {"A", "B"}), modified("a.txt", 1, true), modified("c.txt", 2, true),
         modified("cfg/.env", 12, true, {"W", "Z"}), modified("d.txt", 2, true), modified("e.txt", 2, true),
         added("f.txt", 3)},
        false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spill(clone_ / "gone.txt", "soon gone");
    c.before();
    const PromoteAssessment got = assess_promote(c.side, project_, c.baseline, kPatterns);
    EXPECT_EQ(got.candidates, c.want.candidates);
    EXPECT_EQ(got.incomplete, c.want.incomplete);
  }
}

TEST_F(Promote, ARemotePathThatClimbsOutOfTheProjectIsNotRead) {
  spill(dir_.path() / "outside.env", "SECRET_NAME=1\n");
  RemoteCloneSide remote;
  for (const std::string rel : {"../outside.env", "cfg/../../outside.env", "/etc/hostname"}) {
    remote.meaningful_paths.push_back(rel);
    remote.digests[rel] = 1;
    remote.sizes[rel] = 1;
  }
  const PromoteAssessment got = assess_promote(remote, project_, nullptr, {});
  EXPECT_TRUE(got.candidates.empty());
  EXPECT_FALSE(got.incomplete);
}

TEST(PromoteFileWire, TheRecordOfEachKind) {
  using agents::clone::CloseAssessment;
  using agents::clone::CloseCase;
  CloseAssessment a = CloseAssessment::from({CloseCase::OnlyLocal{true, false, false}});
  a.local_files = agents::clone::to_wire({added(".env.local", 8, {"A", "B"}), modified("src/x.txt", 0, true),
                                          modified("y", 18446744073709551615ull, false)});
  std::string out;
  a.to_json(out);
  EXPECT_EQ(out,
            R"({"case":"onlyLocal","hasRemote":true,"dirty":false,"ahead":false,"localFiles":[)"
            R"({"file":".env.local","kind":"added","collision":false,"changedKeys":["A","B"],"size":8},)"
            R"({"file":"src/x.txt","kind":"modified","collision":true,"changedKeys":[],"size":0},)"
            R"({"file":"y","kind":"modified","collision":false,"changedKeys":[],"size":18446744073709551615}],)"
            R"("nestedUnsafe":[],"couldNotVerify":false,"skippedDirs":[]})");
}

}  // namespace promote_test
