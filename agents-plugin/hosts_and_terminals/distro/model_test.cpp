// The probes against the wsl.exe stand-in: preflight and status in each state
// the distribution can be found in, the record's reading, and the refusals
// made on other platforms without any call.
#include "agents-plugin/hosts_and_terminals/distro/model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/distro/standin.hpp"

namespace model_test {

namespace {

using distro::DistroStatus;
using distro_test::Standin;

// Spelled exactly as record_json writes it, compact and in field order, since the record test
// compares the two byte for byte. The same text is seeded into distributions that are to read as
// ready.
const std::string kRecord =
    R"({"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":17,"image":"Ubuntu-24.04"})";

// The second case shuffles the fields and adds an unknown "x", the third is the array form. The
// refused ones lack the image, give a number as a string, give a negative number for an unsigned
// field, stop the array at four elements, or are not JSON.
TEST(DistroRecord, ReadsTheFiveFieldsInAnyOrderAndNothingLess) {
  const distro::DistroRecord expected{1, 2, "2", 17, "Ubuntu-24.04"};
  struct Case {
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {kRecord, true},
      {R"({"image":"Ubuntu-24.04","createdAtMs":17,"generation":"2","provisionRevision":2,"schemaVersion":1,"x":[]})",
       true},
      {R"([1,2,"2",17,"Ubuntu-24.04"])", true},
      {R"({"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":17})", false},
      {R"({"schemaVersion":1,"provisionRevision":"2","generation":"2","createdAtMs":17,"image":"U"})", false},
      {R"({"schemaVersion":1,"provisionRevision":-2,"generation":"2","createdAtMs":17,"image":"U"})", false},
      {R"([1,2,"2",17])", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto record = distro::parse_record(c.text);
    EXPECT_EQ(record.has_value(), c.reads) << c.text;
    // One expected value serves each case that reads, because those cases all spell the same
    // record.
    if (record && c.text.find("Ubuntu") != std::string::npos) {
      EXPECT_EQ(*record, expected) << c.text;
    }
  }
  // The opposite direction: writing the record gives back the text it was read from, so field
  // order and spacing are fixed too.
  EXPECT_EQ(distro::record_json(expected), kRecord);
}

TEST(DistroProbes, ListReadsUtf16WithCrlfAndPlainText) {
  // The length is passed because a plain C string would end at the first NUL, after "V". Seven
  // letters, CR LF, six letters and CR LF make 17 characters, 34 bytes in UTF-16.
  const std::string utf16("V\0a\0n\0t\0o\0r\0y\0\r\0\n\0U\0b\0u\0n\0t\0u\0\r\0\n\0", 34);
  EXPECT_EQ(distro::parse_list(utf16), (std::vector<std::string>{"Vantory", "Ubuntu"}));
  EXPECT_EQ(distro::parse_list("  a \n\n\tb\r\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(distro::parse_list("").empty());
}

// Both operations are asked about the same state, which shows where they part. With a creation
// marker, status answers "broken" but preflight still gives the name, so creation may be tried
// again; with neither a readable record nor a marker the distribution is foreign and both refuse
// it.
TEST(DistroProbes, StatusAndPreflightInEachState) {
  struct Case {
    const char* name;
    std::function<void(const Standin&)> setup;
    DistroStatus status;
    std::string preflight;  // the name, or the refusal's text
  };
  // The expected status starts from report, so a field that a case does not set must be empty in
  // the answer as well.
  const auto st = [](const char* state, std::optional<std::string> reason = std::nullopt) {
    DistroStatus s = distro::report(state, "Vantory");
    s.reason = std::move(reason);
    return s;
  };
  DistroStatus ready = st("ready");
  ready.revision = 2;
  ready.generation = "2";
  ready.user = "dev";
  DistroStatus ready_root = ready;
  ready_root.user = "root";
  // The folder is made first because write does not create parents; without it the marker would
  // silently be missing and the case would turn into "foreign".
  const auto marker = [](const Standin& s, const std::string& text) {
    std::filesystem::create_directories(s.base() / "vantory/wsl");
    Standin::write(distro::creation_marker(s.base(), "Vantory"), text);
  };
  // The reboot cases change only the text that the status call prints, in mixed case, so the
  // wording must be matched without regard to case. In the marker cases "1" and an empty file fall
  // back to "provision", while "claudeInstall" and " userSetup " are trimmed and taken as the
  // stage.
  const std::vector<Case> cases = {
      {"nothing installed", [](const Standin&) {}, st("absent"), "Vantory"},
      {"another distribution only", [](const Standin& s) { s.seed("Ubuntu"); }, st("absent"), "Vantory"},
      {"reboot in capitals with exit 0",
       [](const Standin& s) { s.status_says("A REBOOT is needed to finish.\n"); }, st("wslNeedsReboot"),
       "wslNeedsReboot"},
      {"restart your computer", [](const Standin& s) { s.status_says("Please Restart Your computer\n"); },
       st("wslNeedsReboot"), "wslNeedsReboot"},
      {"status fails", [](const Standin& s) { s.fail("status"); }, st("wslMissing"), "wslMissing"},
      {"ready with its user", [](const Standin& s) { s.seed("Vantory", kRecord, "dev"); }, ready, "Vantory"},
      {"ready as root", [](const Standin& s) { s.seed("Vantory", kRecord); }, ready_root, "Vantory"},
      {"foreign", [](const Standin& s) { s.seed("Vantory"); }, st("broken", "foreignDistro"), "foreignDistro"},
      {"record unreadable, marker 1", [&](const Standin& s) { s.seed("Vantory", "{}"); marker(s, "1\n"); },
       st("broken", "provision"), "Vantory"},
      {"marker claudeInstall", [&](const Standin& s) { s.seed("Vantory"); marker(s, "claudeInstall\n"); },
       st("broken", "claudeInstall"), "Vantory"},
      {"marker userSetup", [&](const Standin& s) { s.seed("Vantory"); marker(s, " userSetup "); },
       st("broken", "userSetup"), "Vantory"},
      {"marker empty", [&](const Standin& s) { s.seed("Vantory"); marker(s, ""); }, st("broken", "provision"),
       "Vantory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Standin s(VANTORY_WSL_STANDIN);
    c.setup(s);
    auto runner = s.runner();
    EXPECT_EQ(distro::status_for(*runner, s.env()), c.status);
    const auto pre = distro::preflight_for(*runner, s.env());
    // Success and refusal are folded into one string, so a single column of the table can hold
    // either.
    EXPECT_EQ(pre ? *pre : distro::refusal_text(pre.error()), c.preflight);
  }
}

// The limit is inclusive: 3071 MB is refused, 3072 MB is enough.
TEST(DistroProbes, DiskRefusalCarriesItsFiguresOnlyForANewDistribution) {
  Standin s(VANTORY_WSL_STANDIN);
  auto runner = s.runner();
  auto env = s.env();
  env.free_space = 3071;
  const auto pre = distro::preflight_for(*runner, env);
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error(), (distro::DistroRefusal{3072, 3071, "insufficientDisk"}));
  EXPECT_EQ(distro::refusal_text(pre.error()), "insufficientDisk needed_mb=3072 free_mb=3071");
  env.free_space = 3072;
  EXPECT_EQ(distro::preflight_for(*runner, env), "Vantory");
  s.seed("Vantory", kRecord);
  // With the distribution already there and its record readable, nothing new has to fit, so even 0
  // MB free passes.
  env.free_space = 0;
  EXPECT_EQ(distro::preflight_for(*runner, env), "Vantory");
}

// The count of calls is the point here: each answer must come from the environment alone.
TEST(DistroProbes, OtherPlatformsAndARefusedNameMakeNoCall) {
  Standin s(VANTORY_WSL_STANDIN);
  for (const auto platform : {distro::Platform::Linux, distro::Platform::MacOs}) {
    distro_test::CountingRunner runner(s.runner());
    auto env = s.env();
    env.platform = platform;
    EXPECT_EQ(distro::status_for(runner, env), distro::report("wslMissing", "Vantory"));
    EXPECT_EQ(distro::preflight_for(runner, env).error().code, "wslMissing");
    // A refused name is reported before the platform is looked at: the platform is still not
    // Windows, yet the answer changes from "wslMissing" to "overrideRefused".
    env.name = distro::DistroName::refused();
    EXPECT_EQ(distro::status_for(runner, env).reason, "overrideRefused");
    EXPECT_EQ(distro::preflight_for(runner, env).error().code, "overrideRefused");
    EXPECT_TRUE(runner.calls().empty());
  }
  distro::RealWslRunner real;
  EXPECT_EQ(real.run({"--status"}).error(), "wsl.exe is unavailable on this platform");
}

// The variable's value is not used as a name: "x" still resolves to "Vantory". The platform check
// expects a Linux build.
TEST(DistroEnvironment, TheNameIsVantoryWithOrWithoutTheOverride) {
  for (const std::optional<std::string>& value : {std::optional<std::string>("x"), std::optional<std::string>()}) {
    if (value) {
      ::setenv("VANTORY_DEV_DISTRO", value->c_str(), 1);
    } else {
      ::unsetenv("VANTORY_DEV_DISTRO");
    }
    const auto env = distro::real_env();
    EXPECT_EQ(env.name.resolved(), "Vantory");
    EXPECT_EQ(env.free_space, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(env.platform, distro::Platform::Linux);
  }
  ::unsetenv("VANTORY_DEV_DISTRO");
}

// The four short inputs cover each padding length; the bytes ff fe 01 split into 63, 63, 56 and 1,
// which gives "//4B" and shows that high bytes are not sign-extended.
TEST(DistroProbes, ScriptsTravelBase64EncodedAndKeepTheirExitCode) {
  EXPECT_EQ(distro::base64(""), "");
  EXPECT_EQ(distro::base64("f"), "Zg==");
  EXPECT_EQ(distro::base64("fo"), "Zm8=");
  EXPECT_EQ(distro::base64("foo"), "Zm9v");
  EXPECT_EQ(distro::base64("\xff\xfe\x01"), "//4B");
  Standin s(VANTORY_WSL_STANDIN);
  s.seed("Vantory");
  auto runner = s.runner();
  // The shell sees x='it'"'"'s', so the script carries both kinds of quote, a dollar sign and a
  // redirection. They reach the interpreter intact only because the script is encoded on its way.
  EXPECT_TRUE(distro::run_script(*runner, "Vantory", "root", "sh", "x='it'\"'\"'s'; echo \"$x\" > /etc/said\n"));
  EXPECT_EQ(s.read(s.root("Vantory") / "etc/said"), "it's\n");
  // A script that exits with 4 makes run_script answer false, though the call itself was made.
  EXPECT_FALSE(distro::run_script(*runner, "Vantory", "root", "bash", "exit 4\n"));
}

}  // namespace

}  // namespace model_test
