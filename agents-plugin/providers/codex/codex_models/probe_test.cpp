// The catalog's probes on this computer against fake_codex: the version with
// its 30 s deadline, the model list exchange with its 20 s deadline (both run
// scaled down), the
// reads through the cache, and the server always killed and reaped.
#include "agents-plugin/providers/codex/codex_models/probe.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace codex_models_probe_test {

namespace {

namespace fs = std::filesystem;
using codex_models::Failure;
using testing_support::EnvGuard;
using Clock = std::chrono::steady_clock;

const std::string kFake = VANTORY_FAKE_CODEX;

// A test's own HOME, a scratch folder, the fake's call record, and the fake's
// settings as environment variables its children inherit.
class CodexProbe : public ::testing::Test {
 protected:
  fs::path calls() const { return dir_.path() / "calls"; }
  std::vector<std::string> call_lines() const {
    std::vector<std::string> out;
    const std::string text = testing_support::slurp(calls());
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t nl = text.find('\n', start);
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  void set(const char* name, std::string value) {
    guards_.push_back(std::make_unique<EnvGuard>(EnvGuard::Unprefixed{}, name, std::move(value)));
  }
  fs::path file(const std::string& name, std::string_view bytes) const {
    const fs::path p = dir_.path() / name;
    testing_support::spill(p, bytes);
    return p;
  }

  testing_support::OwnHome home_;
  testing_support::TempDir dir_{"codex-probe"};
  EnvGuard calls_{EnvGuard::Unprefixed{}, "FAKE_CODEX_CALLS", calls().string()};
  std::vector<std::unique_ptr<EnvGuard>> guards_;
};

TEST_F(CodexProbe, LocalVersionOutcomes) {
  const fs::path not_executable = file("codex-not-executable", "#!/bin/sh\necho codex-cli 1.2.3\n");
  ::chmod(not_executable.c_str(), 0600);
  struct Case {
    const char* mode;  // FAKE_CODEX_VERSION_MODE, "" for the normal answer
    std::string program;
    std::expected<std::string, Failure> want;
  };
  const Case cases[] = {
      {"", kFake, "0.169.0"},
      {"garbage", kFake, "unparsed"},
      {"silent", kFake, "unparsed"},
      {"fail", kFake, std::unexpected(Failure::NotInstalled)},
      {"", (dir_.path() / "no-such-codex").string(), std::unexpected(Failure::NotInstalled)},
      {"", "no-such-codex-on-path", std::unexpected(Failure::NotInstalled)},
      {"", not_executable.string(), std::unexpected(Failure::SpawnFailed)},
  };
  for (const Case& c : cases) {
    const EnvGuard mode(EnvGuard::Unprefixed{}, "FAKE_CODEX_VERSION_MODE", std::string(c.mode));
    EXPECT_EQ(codex_models::local_codex_version(c.program), c.want) << c.mode << " " << c.program;
  }
  {
    const EnvGuard version(EnvGuard::Unprefixed{}, "FAKE_CODEX_VERSION", std::string("0.170.2"));
    EXPECT_EQ(codex_models::local_codex_version(kFake), "0.170.2");
  }
}

// The bare name "codex" is looked up on PATH.
TEST_F(CodexProbe, TheDefaultProgramIsCodexOnPath) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(kFake, bin / "codex");
  const testing_support::PathGuard path(testing_support::path_with_first(bin.string()));
  codex_models::Catalog catalog;
  auto read = codex_models::read_local(catalog);
  ASSERT_TRUE(read) << read.error().reason();
  EXPECT_EQ(read->version, "0.169.0");
  EXPECT_EQ(call_lines(), (std::vector<std::string>{"--version", "app-server"}));
}

// A hung `codex --version` ends at its deadline as "timeout", its process
// gone, and nothing is cached: the model list and set-model behind it do not
// hang. The deadline is 30 s by default; run scaled down (30 s as 600 ms).
TEST_F(CodexProbe, AHungVersionTimesOutAtItsDeadlineOfThirtySecondsByDefault) {
  EXPECT_EQ(codex_models::LocalDeadlines{}.version, std::chrono::seconds(30));
  codex_models::LocalDeadlines scaled;
  scaled.version = std::chrono::milliseconds(600);
  set("FAKE_CODEX_VERSION_MODE", "sleep");
  codex_models::Catalog catalog;
  testing_support::LogCapture log;
  const auto start = Clock::now();
  auto read = codex_models::read_local(catalog, kFake, scaled);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Failure::Timeout);
  EXPECT_EQ(read.error().reason(), "timeout");
  EXPECT_GE(took, scaled.version);
  EXPECT_LT(took, scaled.version + std::chrono::seconds(4));
  EXPECT_TRUE(testing_support::own_children().empty());
  codex_models::log_read("local", read);
  EXPECT_EQ(log.matching("harness_models.failed harness=codex host=local reason=timeout").size(), 1u);
  // Nothing was cached: a later read runs the version again.
  EXPECT_EQ(call_lines(), std::vector<std::string>{"--version"});
  guards_.clear();
  auto again = codex_models::read_local(catalog, kFake);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->cached);
}

TEST_F(CodexProbe, ModelListReadThenCachedWithoutAnotherProcess) {
  codex_models::Catalog catalog;
  testing_support::LogCapture log;
  auto first = codex_models::read_local(catalog, kFake);
  ASSERT_TRUE(first) << first.error().reason();
  EXPECT_FALSE(first->cached);
  std::vector<std::string> values;
  for (const auto& row : first->rows) values.push_back(row.value + "/" + row.sublabel.value_or("-"));
  EXPECT_EQ(values, (std::vector<std::string>{"sol/gpt-6.1-sol", "astra/gpt-6-astra", "luna/gpt-6-luna",
                                               "terra/gpt-6.1-terra", "gpt-5.5/-"}));
  EXPECT_EQ(call_lines(), (std::vector<std::string>{"--version", "app-server"}));
  EXPECT_TRUE(testing_support::own_children().empty());

  auto second = codex_models::read_local(catalog, kFake);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cached);
  EXPECT_EQ(second->rows, first->rows);
  // Only the version ran again.
  EXPECT_EQ(call_lines(), (std::vector<std::string>{"--version", "app-server", "--version"}));
  codex_models::log_read("local", second);
  EXPECT_EQ(log.matching("harness_models.read harness=codex host=local version=0.169.0 rows=5 cached=true").size(),
            1u);

  // A new Codex version probes again.
  set("FAKE_CODEX_VERSION", "0.170.0");
  auto third = codex_models::read_local(catalog, kFake);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->cached);
  EXPECT_EQ(third->version, "0.170.0");
}

// The exchange writes the three request lines, in order, each on its own line.
TEST_F(CodexProbe, TheExchangeSendsTheThreeRequests) {
  const fs::path record = dir_.path() / "stdin";
  set("FAKE_CODEX_RECORD", record.string());
  auto lines = codex_models::exchange_local(kFake);
  ASSERT_TRUE(lines);
  EXPECT_TRUE(codex_models::answers_request_two(lines->back()));
  EXPECT_EQ(testing_support::slurp(record),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"vantory","title":"Vantory","version":"0.1.0"}}})"
            "\n"
            R"({"method":"initialized"})"
            "\n"
            R"({"id":2,"method":"model/list","params":{"limit":50}})"
            "\n");
}

// Scripted answers of the app server: each failure kind, nothing cached.
TEST_F(CodexProbe, ExchangeFailuresAreNotCached) {
  struct Case {
    const char* what;
    const char* mode;        // FAKE_CODEX_MODEL_LIST
    const char* script;      // FAKE_CODEX_REPLIES, or none
    const char* models;      // FAKE_CODEX_MODELS, or none
    std::expected<std::size_t, Failure> rows;
  };
  const Case cases[] = {
      {"an error answer", "error", nullptr, nullptr, std::unexpected(Failure::Rpc)},
      {"an answer without a result", "no-result", nullptr, nullptr, std::unexpected(Failure::Protocol)},
      {"a result without data", "ok", R"({"model/list":[{"reply":{"result":{"nextCursor":null}}}]})", nullptr,
       std::unexpected(Failure::Protocol)},
      {"the server exits instead", "exit", nullptr, nullptr, std::unexpected(Failure::Protocol)},
      {"an empty list", "ok", nullptr, "[]", std::size_t{0}},
      {"models without members", "ok", nullptr, R"([{},{"model":"gpt-6-sol"},{"id":"o9","hidden":true}])",
       std::size_t{1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EnvGuard mode(EnvGuard::Unprefixed{}, "FAKE_CODEX_MODEL_LIST", std::string(c.mode));
    const EnvGuard script(EnvGuard::Unprefixed{}, "FAKE_CODEX_REPLIES",
                          c.script ? std::optional(file("replies.json", c.script).string()) : std::nullopt);
    const EnvGuard models(EnvGuard::Unprefixed{}, "FAKE_CODEX_MODELS",
                          c.models ? std::optional(file("models.json", c.models).string()) : std::nullopt);
    codex_models::Catalog catalog;
    auto read = codex_models::read_local(catalog, kFake);
    if (c.rows) {
      ASSERT_TRUE(read) << read.error().reason();
      EXPECT_EQ(read->rows.size(), *c.rows);
      EXPECT_TRUE(catalog.peek("local", "0.169.0"));
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().exchange);
      EXPECT_EQ(read.error().reason(), "exchange");
      EXPECT_EQ(read.error().kind, c.rows.error());
      EXPECT_FALSE(catalog.peek("local", "0.169.0"));
    }
    EXPECT_TRUE(testing_support::own_children().empty());
  }
}

// A server that never answers is killed at the exchange deadline after its
// start, 20 s by default, run scaled down (20 s as 600 ms); the lookup fails,
// is not cached, and the next one probes again.
TEST_F(CodexProbe, ASilentAppServerIsKilledAtTheExchangeDeadlineOfTwentySecondsByDefault) {
  EXPECT_EQ(codex_models::LocalDeadlines{}.exchange, std::chrono::seconds(20));
  codex_models::LocalDeadlines scaled;
  scaled.exchange = std::chrono::milliseconds(600);
  set("FAKE_CODEX_MODEL_LIST", "never");
  codex_models::Catalog catalog;
  const auto start = Clock::now();
  auto read = codex_models::read_local(catalog, kFake, scaled);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason(), "exchange");
  EXPECT_EQ(read.error().kind, Failure::Timeout);
  EXPECT_GE(took, scaled.exchange);
  EXPECT_LT(took, scaled.exchange + std::chrono::seconds(4));
  EXPECT_TRUE(testing_support::own_children().empty());
  EXPECT_FALSE(catalog.peek("local", "0.169.0"));
  guards_.clear();
  auto again = codex_models::read_local(catalog, kFake);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->cached);
  EXPECT_EQ(call_lines(), (std::vector<std::string>{"--version", "app-server", "--version", "app-server"}));
}

// The live catalog: none for a host without running anything; this
// computer's rows otherwise, none when the probe fails.
TEST_F(CodexProbe, TheLiveCatalog) {
  codex_models::Catalog catalog;
  const codex_models::LiveCodexCatalog live(catalog, kFake);
  EXPECT_EQ(live.rows(true), std::nullopt);
  EXPECT_FALSE(fs::exists(calls()));
  EXPECT_EQ(codex_models::resolve_slug(live, false, "terra"), "gpt-6.1-terra");
  EXPECT_EQ(codex_models::resolve_slug(live, false, "gpt-5.5"), "gpt-5.5");
  EXPECT_EQ(codex_models::resolve_slug(live, false, "nova"), std::nullopt);
  const codex_models::LiveCodexCatalog missing(catalog, (dir_.path() / "none").string());
  EXPECT_EQ(missing.rows(false), std::nullopt);
}

}  // namespace

}  // namespace codex_models_probe_test
