/*
 * Checks the status files from single names and times up to whole directories. The early tests
 * feed tables of inputs to one function each; the later ones lay out real files in a temporary
 * folder and read them back through statuses_for_agent_with or gui_mod_statuses_blocking. The
 * directory tests steer status_dir by environment variables alone, so their guards must be in
 * place before it is called and must outlive the last call. Log lines count as results too: where
 * a file or directory is refused, the tests expect exactly one warning.
 */
#include "agents-plugin/providers/shared/mod_status/files.hpp"
#include "agents-plugin/providers/shared/mod_status/mods.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace mod_status {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;

// The stream is closed on return, so the text is in the file before the caller reads it. An
// existing file is replaced.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The doubled braces are fmt's escape for a single one. The values go in unescaped, so they must
// hold no quote or backslash.
std::string record(std::string_view agent, std::string_view plugin, std::string_view at,
                   std::string_view state = "ready") {
  return fmt::format(R"({{"agentId":"{}","plugin":"{}","state":"{}","at":"{}"}})", agent, plugin, state, at);
}

// Each accepted text is parsed and written back, so the comparison covers the reader and to_json
// together.
TEST(ModStatusFiles, ReadsTheObjectAndThePositionalForms) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string want_json;  // the record as written back
  };
  // Its members stand in the order to_json writes them, so the same text serves as input and as
  // expected output, also for the positional form.
  const std::string full =
      R"({"agentId":"a1","plugin":"p","state":"error","event":"SessionStart","message":"m","sessionId":"s","at":"t"})";
  // Optional members come back as explicit nulls whether they were absent or null, so both
  // spellings give the same JSON.
  const Case cases[] = {
      {"full object", full, true, full},
      {"optional members absent", R"({"at":"t","state":"ready","plugin":"p","agentId":"a1"})", true,
       R"({"agentId":"a1","plugin":"p","state":"ready","event":null,"message":null,"sessionId":null,"at":"t"})"},
      {"optional members null, others ignored",
       R"({"agentId":"a1","plugin":"p","state":"notLoaded","event":null,"x":[1,{}],"at":"t"})", true,
       R"({"agentId":"a1","plugin":"p","state":"notLoaded","event":null,"message":null,"sessionId":null,"at":"t"})"},
      {"positional", R"(["a1","p","error","SessionStart","m","s","t"])", true, full},
      {"state as a unit variant", R"({"agentId":"a1","plugin":"p","state":{"ready":null},"at":"t"})", true,
       R"({"agentId":"a1","plugin":"p","state":"ready","event":null,"message":null,"sessionId":null,"at":"t"})"},
      {"member given twice", R"({"agentId":"a1","agentId":"a2","plugin":"p","state":"ready","at":"t"})", false, ""},
      {"missing at", R"({"agentId":"a1","plugin":"p","state":"ready"})", false, ""},
      {"unknown state", R"({"agentId":"a1","plugin":"p","state":"loaded","at":"t"})", false, ""},
      {"positional too short", R"(["a1","p","ready"])", false, ""},
      {"wrong type", R"({"agentId":1,"plugin":"p","state":"ready","at":"t"})", false, ""},
      {"not JSON", "{", false, ""},
      {"trailing text", full + "x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Result<ModStatus> got = read_status_file(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().description);
    // A refused text has no record to write back.
    if (!got) continue;
    std::string out;
    got->to_json(out);
    EXPECT_EQ(out, c.want_json);
  }
}

TEST(ModStatusFiles, NamesOfStatusFiles) {
  // The space, the two bytes of the u-umlaut and the dot each become one underscore, which makes
  // the four in "p____x".
  EXPECT_EQ(status_file_name("a/1", "p \xc3\xbc.x"), "a_1.p____x.json");
  EXPECT_EQ(status_file_name("Ab-9", "hooks"), "Ab-9.hooks.json");
  struct Case {
    std::string name;
    bool status;
  };
  // The .tmp names show that a file still being written under a temporary name is not taken for a
  // report, and "\xff.p.json" is refused only because it is not valid UTF-8.
  const Case cases[] = {
      {"a.p.json", true}, {"a.json", true},    {".json", false},          {".a.p.json", false},
      {"json", false},    {"a.p.JSON", false}, {"a.p.json.tmp", false},   {"\xff.p.json", false},
      {"x.json", true},   {"ajson", false},    {".a.p.json.1-2.tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_status_file_name(c.name), c.status) << c.name;
}

TEST(ModStatusFiles, ReportTimes) {
  struct Case {
    std::string at;
    std::optional<std::int64_t> want;
  };
  // 2025-01-02T03:04:05Z
  constexpr std::int64_t t0 = 1735787045;
  // The offsets are subtracted: 04:04:05+01:00 is 03:04:05Z, and 21:34:05-05:30 on the 1st is
  // 03:04:05Z on the 2nd. Several refused texts differ from a good one in a single place, such as
  // the lower-case z, the point without digits or the x in place of the offset's colon.
  const Case cases[] = {
      {"2025-01-02T03:04:05.678Z", t0},
      {"2025-01-02T03:04:05Z", t0},
      {"2025-01-02T04:04:05.123+01:00", t0},
      {"2025-01-01T21:34:05-05:30", t0},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:60Z", 1709164860},
      {"2025-01-02T03:04:05", std::nullopt},
      {"2025-01-02T03:04:05+01", std::nullopt},
      {"2025-01-02T03:04:05+24:00", std::nullopt},
      {"2025-01-02T03:04:05+01:60", std::nullopt},
      {"2025-13-02T03:04:05Z", std::nullopt},
      {"2025-01-32T03:04:05Z", std::nullopt},
      {"2025-01-02-01T03:04:05Z", std::nullopt},
      {"2025-01-02T24:00:00Z", std::nullopt},
      {"2025-01-02T03:60:00Z", std::nullopt},
      {"2025-01-02T03:04:61Z", std::nullopt},
      {"2025-01-02T03:04:05:06Z", std::nullopt},
      {"2025-01-02T03:04:05.Z", std::nullopt},
      {"2025-01-02 03:04:05Z", std::nullopt},
      {"2025-+1-02T03:04:05Z", std::nullopt},
      {"", std::nullopt},
      {"2025-1-2T3:4:5Z", t0},  // leading zeros left out
      {"2025-01-02T03:04:05z", std::nullopt},
      {"0000002025-01-02T03:04:05Z", std::nullopt},
      {"2025-01-02T04:04:05+01x00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_at(c.at), c.want) << c.at;
  // The written form reads back to its second.
  EXPECT_EQ(parse_at(at_text(t0 * 1000 + 999)), t0);
}

TEST(ModStatusFiles, CappedRead) {
  testing_support::TempDir tmp;
  const fs::path at_limit = tmp.path() / "limit.json";
  const fs::path over = tmp.path() / "over.json";
  // The limit is inclusive: 65536 bytes are read, 65537 are refused.
  write_file(at_limit, std::string(kMaxStatusBytes, 'x'));
  write_file(over, std::string(kMaxStatusBytes + 1, 'x'));
  write_file(tmp.path() / "bad.json", "\xff\xfe");
  // Nobody opens this FIFO for writing, so a blocking open in read_capped would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(tmp.path() / "dir.json");

  const CappedRead limit = read_capped(at_limit);
  // ASSERT, because std::get on another alternative would throw.
  ASSERT_TRUE(std::holds_alternative<std::string>(limit));
  EXPECT_EQ(std::get<std::string>(limit).size(), kMaxStatusBytes);
  EXPECT_TRUE(std::holds_alternative<TooLarge>(read_capped(over)));
  EXPECT_TRUE(std::holds_alternative<Missing>(read_capped(tmp.path() / "none.json")));
  EXPECT_TRUE(std::holds_alternative<Unreadable>(read_capped(tmp.path() / "bad.json")));
  EXPECT_TRUE(std::holds_alternative<Unreadable>(read_capped(tmp.path() / "fifo.json")));
  EXPECT_TRUE(std::holds_alternative<Unreadable>(read_capped(tmp.path() / "dir.json")));
}

// Eight files lie in the folder and three records come back; each of the other five is left out
// for a different reason.
TEST(ModStatusFiles, OneAgentsStatuses) {
  testing_support::TempDir tmp;
  const fs::path& dir = tmp.path();
  write_file(dir / "a1.zeta.json", record("a1", "zeta", "2025-01-02T03:04:05.000Z"));
  write_file(dir / "a1.alpha.json", record("a1", "alpha", "2025-01-02T03:04:09.000Z"));
  // Another spelling of the same plug-in, earlier: sorted by plugin, then at.
  write_file(dir / "a1.alpha2.json", record("a1", "alpha", "2025-01-02T03:04:01.000Z"));
  write_file(dir / "a10.alpha.json", record("a10", "alpha", "t"));   // another agent's prefix
  write_file(dir / "a1.forged.json", record("a2", "forged", "t"));   // right prefix, other agent
  // Right name, but the text does not parse: the file is skipped without spoiling the others.
  write_file(dir / "a1.broken.json", "{");
  write_file(dir / ".a1.hidden.json", record("a1", "hidden", "t"));
  write_file(dir / "a1.big.json", std::string(kMaxStatusBytes + 1, ' '));
  // Has to exist before the call whose warning it is to catch.
  testing_support::LogCapture log;
  const std::vector<ModStatus> got = statuses_for_agent_with(dir, "a1");
  // ASSERT, because the lines below index up to got[2].
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].plugin, "alpha");
  EXPECT_EQ(got[0].at, "2025-01-02T03:04:01.000Z");
  EXPECT_EQ(got[1].plugin, "alpha");
  EXPECT_EQ(got[1].at, "2025-01-02T03:04:09.000Z");
  EXPECT_EQ(got[2].plugin, "zeta");
  EXPECT_EQ(log.matching("WARN mod_status.oversize file=a1.big.json").size(), 1u);
  // A directory that does not exist gives an empty list, not an error.
  EXPECT_TRUE(statuses_for_agent_with(dir / "missing", "a1").empty());
  EXPECT_EQ(statuses_json({}), "[]");
  EXPECT_EQ(statuses_json({got[2]}),
            R"([{"agentId":"a1","plugin":"zeta","state":"ready","event":null,"message":null,"sessionId":null,)"
            R"("at":"2025-01-02T03:04:05.000Z"}])");
}

// A HOME whose configuration directory cannot be made (its parent is a
// file), so the data directory is unusable, and a temporary directory of the
// test's own for the fallback.
struct NoDataDir {
  // The order of the members matters: the paths and guards below are built from `tmp`, and as the
  // first member it is destroyed last, after the guards.
  testing_support::TempDir tmp;
  fs::path blocker = tmp.path() / "blocker";
  fs::path tmpdir = tmp.path() / "tmp";
  EnvGuard home{EnvGuard::Unprefixed{}, "HOME", tmp.path().string()};
  EnvGuard config{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", (blocker / "config").string()};
  EnvGuard temp{EnvGuard::Unprefixed{}, "TMPDIR", tmpdir.string()};
  // Runs after the guards have named both paths, which is early enough because status_dir is
  // called only once the object is complete.
  NoDataDir() {
    write_file(blocker, "");
    fs::create_directory(tmpdir);
  }
  fs::path fallback() const { return tmpdir / "vantory-mod-status"; }
};

TEST(ModStatusDir, InTheDataDirectory) {
  testing_support::TempDir tmp;
  EnvGuard home(EnvGuard::Unprefixed{}, "HOME", tmp.path().string());
  EnvGuard config(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  const kit::AppHandle app;
  const auto dir = status_dir(app);
  ASSERT_TRUE(dir) << dir.error().describe();
  EXPECT_EQ(*dir, tmp.path() / "cfg" / "vantory" / "mod-status");
  // status_dir only names the directory; it is status_dir_for_launch below that makes it.
  EXPECT_FALSE(fs::exists(*dir));
  const auto launch = status_dir_for_launch(app);
  ASSERT_TRUE(launch);
  EXPECT_EQ(*launch, *dir);
  EXPECT_TRUE(fs::is_directory(*dir));
}

// The two blocks differ in what stands at the fallback path beforehand: nothing, so a private
// folder is made, or a folder open to all, which is refused. Each block has its own environment,
// gone before the next begins.
TEST(ModStatusDir, FallbackOnlyWhenItIsPrivate) {
  {
    NoDataDir env;
    const auto dir = status_dir(kit::AppHandle{});
    ASSERT_TRUE(dir) << dir.error().describe();
    EXPECT_EQ(*dir, env.fallback());
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link would not pass for the folder. The mask
    // 07777 includes the set-id and sticky bits: the mode must be exactly 0700.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  {
    // Another account's open drop box: nothing is read from it.
    NoDataDir env;
    // The test's own account owns this folder, so its open mode alone must be enough for the
    // refusal.
    fs::create_directory(env.fallback());
    fs::permissions(env.fallback(), fs::perms::all);
    // A valid record for the very agent asked about: "[]" below then means that the folder was not
    // read, not that it held nothing.
    write_file(env.fallback() / "a1.p.json", record("a1", "p", "2025-01-02T03:04:05.000Z"));
    testing_support::LogCapture log;
    EXPECT_FALSE(status_dir(kit::AppHandle{}));
    EXPECT_EQ(gui_mod_statuses_blocking(kit::AppHandle{}, "a1", env.tmp.path()), "[]");
    EXPECT_FALSE(status_dir_for_launch(kit::AppHandle{}));
    // dir=- because no directory was chosen at all. One line for three calls: only
    // status_dir_for_launch logs this warning.
    const auto lines = log.matching("WARN mod_status.dir_unavailable dir=- err=refuse fallback dir");
    EXPECT_EQ(lines.size(), 1u);
  }
}

}  // namespace
}  // namespace mod_status
