#include "agents-plugin/providers/claude/claude_tasks/task_ids.hpp"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace claude_tasks {
namespace {

using Ids = std::set<std::string>;

json::Array tasks_from(std::string_view text) {
  json::Arena arena;
  auto doc = json::read_document(text, arena);
  if (!doc) ADD_FAILURE() << text << ": " << doc.error().description;
  auto value = json::to_value(doc ? *doc : json::Buffered::array({}));
  return value->as_array();
}

TEST(ClaudeTaskIds, ListedAndRunningShellTasks) {
  struct Case {
    std::string_view tasks;
    Ids listed;
    Ids running;
  };
  const Case cases[] = {
      {R"([])", {}, {}},
      {R"([{"task_id":"b1","task_type":"local_bash","description":"npm test","status":"running"}])", {"b1"}, {"b1"}},
      // Two entries of one id give it once.
      {R"([{"task_id":"b1","task_type":"local_bash"},{"task_id":"b1","task_type":"local_bash"}])", {"b1"}, {"b1"}},
      // Only the boolean true excludes.
      {R"([{"task_id":"a","task_type":"local_bash","ambient":true},
           {"task_id":"s","task_type":"local_bash","skip_transcript":true},
           {"task_id":"a-str","task_type":"local_bash","ambient":"true"},
           {"task_id":"a-one","task_type":"local_bash","ambient":1},
           {"task_id":"a-false","task_type":"local_bash","ambient":false,"skip_transcript":null}])",
       {"a", "s", "a-str", "a-one", "a-false"},
       {"a-str", "a-one", "a-false"}},
      // The type is compared byte for byte; other and missing types are only listed.
      {R"([{"task_id":"upper","task_type":"Local_Bash"},{"task_id":"blank","task_type":"local_bash "},
           {"task_id":"none"},{"task_id":"agent","task_type":"local_agent"},{"task_id":"num","task_type":1}])",
       {"upper", "blank", "none", "agent", "num"},
       {}},
      // A task id that is no string is neither listed nor running.
      {R"([{"task_id":7,"task_type":"local_bash"},{"task_id":null,"task_type":"local_bash"},{"task_type":"local_bash"}])",
       {},
       {}},
      // Elements that are no objects are passed over.
      {R"(["b1",3,null,true,["b1"],{"task_id":"ok","task_type":"local_bash"}])", {"ok"}, {"ok"}},
  };
  for (const Case& c : cases) {
    const json::Array tasks = tasks_from(c.tasks);
    EXPECT_EQ(listed_task_ids(tasks), c.listed) << c.tasks;
    EXPECT_EQ(running_shell_task_ids(tasks), c.running) << c.tasks;
  }
}

}  // namespace
}  // namespace claude_tasks
