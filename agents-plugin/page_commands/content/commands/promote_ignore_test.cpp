// The promote-ignore commands through the dispatcher on a real agents.json:
// a run of adds and removes with the list saved after each (also when it did
// not change), the refusals that leave the file alone, a refused save that
// leaves memory alone too, and adds from two application instances at once.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/page_commands/content/commands/record_test_world.hpp"
#include "testing/env_guard.hpp"
#include "testing/flock_holder.hpp"

namespace promote_ignore_test {

namespace fs = std::filesystem;
using record_test::World;
using Globs = std::vector<std::string>;
using namespace std::chrono_literals;

// Project p with `globs`, project q with its own.
workspace::Workspace pi_workspace(Globs globs) {
  workspace::Workspace ws;
  for (const char* id : {"p", "q"}) {
    workspace::Project p;
    p.id = id;
    p.name = id;
    p.path = std::string("/nonexistent/") + id;
    ws.projects.push_back(std::move(p));
  }
  ws.projects[0].promote_ignore_globs = std::move(globs);
  ws.projects[1].promote_ignore_globs = {"q-only"};
  return ws;
}

std::string pi_args(std::string_view project, std::string_view pattern_json) {
  return std::string(R"({"projectId":")") + std::string(project) + R"(","pattern":)" + std::string(pattern_json) + "}";
}

TEST(PromoteIgnore, EditsAreTrimmedExactAndSavedEachTime) {
  World world;
  // "a" twice, as another writer may have left it.
  world.write(pi_workspace({"a", "*.LOG", "b", "a"}));
  struct Step {
    const char* command;
    const char* pattern;  // JSON
    Globs want;
  };
  const Step steps[] = {
      {"project_add_promote_ignore", R"("  build/  ")", {"a", "*.LOG", "b", "a", "build/"}},
      {"project_add_promote_ignore", R"("build/")", {"a", "*.LOG", "b", "a", "build/"}},
      {"project_add_promote_ignore", R"("*.log")", {"a", "*.LOG", "b", "a", "build/", "*.log"}},  // case matters
      {"project_add_promote_ignore", R"("build//")", {"a", "*.LOG", "b", "a", "build/", "*.log", "build//"}},
      {"project_remove_promote_ignore", R"(" build/ ")", {"a", "*.LOG", "b", "a", "*.log", "build//"}},
      {"project_remove_promote_ignore", R"("a")", {"*.LOG", "b", "*.log", "build//"}},  // both occurrences
      {"project_remove_promote_ignore", R"("missing")", {"*.LOG", "b", "*.log", "build//"}},
      {"project_remove_promote_ignore", R"("*.LOG")", {"b", "*.log", "build//"}},
      {"project_add_promote_ignore", R"("\t\u00a0x y\n")", {"b", "*.log", "build//", "x y"}},
      {"project_remove_promote_ignore", R"("x y")", {"b", "*.log", "build//"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.command) + " " + s.pattern);
    const ino_t before = world.inode();
    EXPECT_EQ(world.call(s.command, pi_args("p", s.pattern)), "null");
    EXPECT_NE(world.inode(), before) << "saved, changed or not";
    auto saved = world.read();
    EXPECT_EQ(record_test::project_in(saved, "p")->promote_ignore_globs, s.want);
    EXPECT_EQ(record_test::project_in(saved, "q")->promote_ignore_globs, Globs{"q-only"});
    auto memory = world.memory();
    EXPECT_EQ(record_test::project_in(memory, "p")->promote_ignore_globs, s.want);
  }
}

TEST(PromoteIgnore, RefusalsLeaveTheFileAlone) {
  World world;
  world.write(pi_workspace({"a"}));
  const ino_t before = world.inode();
  struct Case {
    const char* command;
    std::string args;
    const char* want;
  };
  const Case cases[] = {
      {"project_add_promote_ignore", pi_args("nope", R"("x")"), "error: project not found"},
      {"project_remove_promote_ignore", pi_args("nope", R"("a")"), "error: project not found"},
      {"project_add_promote_ignore", R"({"projectId":"p"})",
       "error: invalid args `pattern` for command `project_add_promote_ignore`: command project_add_promote_ignore "
       "missing required key pattern"},
      {"project_remove_promote_ignore", R"({"pattern":"a"})",
       "error: invalid args `projectId` for command `project_remove_promote_ignore`: command "
       "project_remove_promote_ignore missing required key projectId"},
      {"project_add_promote_ignore", pi_args("p", "null"),
       "error: invalid args `pattern` for command `project_add_promote_ignore`: invalid type: null, expected a "
       "string"},
  };
  for (const Case& c : cases) EXPECT_EQ(world.call(c.command, c.args), c.want) << c.command << " " << c.args;

  // An empty pattern is refused before the lock is asked for; a lock held by
  // another process past the wait answers the store's text.
  testing_support::EnvGuard wait("LOCK_WAIT_MS", "100");
  fs::path lock = world.home.primary();
  lock += ".lock";
  testing_support::FlockHolder holder(lock);
  ASSERT_TRUE(holder.held());
  for (const char* command : {"project_add_promote_ignore", "project_remove_promote_ignore"}) {
    for (const char* pattern : {R"("")", R"("   ")", R"("\t\n")"}) {
      EXPECT_EQ(world.call(command, pi_args("p", pattern)), "error: promote-ignore pattern must not be empty")
          << command << " " << pattern;
    }
    const std::string locked = world.call(command, pi_args("p", R"("a")"));
    EXPECT_TRUE(locked.starts_with("error: acquire workspace lock: ")) << locked;
  }
  EXPECT_EQ(world.inode(), before);
  EXPECT_EQ(world.read().projects[0].promote_ignore_globs, Globs{"a"});
}

// The wait for a held write lock runs off the runtime: a command given after
// it is answered while the edit still waits, and the edit then answers the
// store's text.
TEST(PromoteIgnore, AWaitForTheLockLeavesTheRuntimeFree) {
  World world;
  world.write(pi_workspace({"a"}));
  testing_support::EnvGuard wait("LOCK_WAIT_MS", "3000");
  fs::path lock = world.home.primary();
  lock += ".lock";
  testing_support::FlockHolder holder(lock);
  ASSERT_TRUE(holder.held());
  auto waiting = testing_support::make_call("plugin:agents|project_add_promote_ignore", pi_args("p", R"("b")"));
  ASSERT_TRUE(gui::dispatch(world.app, waiting.invocation));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(world.call("project_remove_promote_ignore", pi_args("p", R"(" ")"), 1500ms),
            "error: promote-ignore pattern must not be empty");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  const auto answer = waiting.box->wait(20s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->text.starts_with("acquire workspace lock: ")) << answer->text;
  EXPECT_EQ(world.read().projects[0].promote_ignore_globs, Globs{"a"});
}

TEST(PromoteIgnore, ARefusedSaveChangesNeitherTheFileNorMemory) {
  World world;
  world.write(pi_workspace({"a"}));
  world.refuse_saves();
  const auto file_before = store_testing::slurp(world.home.primary());
  for (const char* command : {"project_add_promote_ignore", "project_remove_promote_ignore"}) {
    for (const char* pattern : {R"("new")", R"("a")"}) {
      EXPECT_EQ(world.call(command, pi_args("p", pattern)), "error: workspaceNewerSchema") << command << pattern;
      EXPECT_EQ(world.memory().projects[0].promote_ignore_globs, Globs{"a"}) << command << pattern;
    }
  }
  EXPECT_EQ(store_testing::slurp(world.home.primary()), file_before);
  // Once saves go through again, only the new edit is saved.
  fs::remove(world.home.backup());
  EXPECT_EQ(world.call("project_add_promote_ignore", pi_args("p", R"("b")")), "null");
  EXPECT_EQ(world.read().projects[0].promote_ignore_globs, (Globs{"a", "b"}));
}

// Two application instances on one agents.json add patterns at the same
// time: the write lock and the fresh read under it keep every one.
TEST(PromoteIgnore, ConcurrentAddsFromTwoInstancesKeepEveryPattern) {
  World world;
  world.write(pi_workspace({}));
  record_test::Instance second;
  constexpr int kEach = 12;
  std::vector<std::string> answers(2 * kEach);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2 * kEach; ++i) {
    record_test::Instance& instance = i % 2 == 0 ? static_cast<record_test::Instance&>(world) : second;
    callers.emplace_back([&instance, &answers, i] {
      answers[static_cast<std::size_t>(i)] =
          instance.call("project_add_promote_ignore", pi_args("p", "\"g" + std::to_string(i) + "\""), 60s);
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "null");
  const Globs globs = world.read().projects[0].promote_ignore_globs;
  const std::set<std::string> got(globs.begin(), globs.end());
  EXPECT_EQ(globs.size(), got.size()) << "no pattern twice";
  std::set<std::string> want;
  for (int i = 0; i < 2 * kEach; ++i) want.insert("g" + std::to_string(i));
  EXPECT_EQ(got, want);
}

}  // namespace promote_ignore_test
