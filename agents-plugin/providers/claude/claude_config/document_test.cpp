// Path edits inside a settings document: what is created, replaced and
// removed, and that every other member keeps its place.
#include "agents-plugin/providers/claude/claude_config/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "json/parse_value.hpp"

namespace claude_config_document_test {
namespace {

// A text that does not parse fails the test but gives null, so the remaining cases still run and
// no empty optional is dereferenced.
json::Value dt_doc(const std::string& text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

// The results are compared as serialized text because equality of Boost.JSON objects ignores
// member order, which is part of what is tested here.
TEST(SetAtPath, CreatesReplacesInPlaceAndAppends) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> path;
    std::string value;
    std::string after;
  };
  // In the case with path p, q, r the keys p and q are each inserted as null, turned into objects
  // and entered, and r then gets the 5. Setting null stores a member whose value is null; it does
  // not remove the key.
  const std::vector<Case> cases = {
      {"replaced where it stands", R"({"a":1,"b":2,"c":3})", {"b"}, "true", R"({"a":1,"b":true,"c":3})"},
      {"new key at the end", R"({"a":1})", {"z"}, "\"x\"", R"({"a":1,"z":"x"})"},
      {"nested objects created", R"({"a":1})", {"p", "q", "r"}, "5", R"({"a":1,"p":{"q":{"r":5}}})"},
      {"descends into an existing object", R"({"p":{"k":0,"q":1},"z":2})", {"p", "q"}, "null",
       R"({"p":{"k":0,"q":null},"z":2})"},
      {"a value in the way becomes an object", R"({"p":"text","z":2})", {"p", "q"}, "1", R"({"p":{"q":1},"z":2})"},
      {"an array in the way too", R"({"p":[1,2]})", {"p", "q"}, "1", R"({"p":{"q":1}})"},
      {"a null root becomes an object", "null", {"a"}, "1", R"({"a":1})"},
      {"an empty path changes nothing", R"({"a":1})", {}, "2", R"({"a":1})"},
      {"an array root is left alone", "[1]", {"a"}, "1", "[1]"},
      {"an object value set whole", R"({"a":1})", {"a"}, R"({"x":[1]})", R"({"a":{"x":[1]}})"},
  };
  for (const Case& c : cases) {
    json::Value doc = dt_doc(c.before);
    // The new value is parsed as well, so true is a boolean here and the quoted x a string.
    claude_config::set_at_path(doc, c.path, dt_doc(c.value));
    EXPECT_EQ(boost::json::serialize(doc), c.after) << c.name;
  }
}

TEST(RemoveAtPath, TakesOutOnlyWhatThePathReaches) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> path;
    bool removed;
    std::string after;
  };
  // The first case has four members so that a wrong erase shows: moving the last member into the
  // gap would give a, d, c. An array on the way is not searched, even when an element has the key,
  // and an object that loses its last member stays as {}.
  const std::vector<Case> cases = {
      {"the others keep their order", R"({"a":1,"b":2,"c":3,"d":4})", {"b"}, true, R"({"a":1,"c":3,"d":4})"},
      {"nested", R"({"p":{"x":1,"y":2,"z":3},"q":0})", {"p", "y"}, true, R"({"p":{"x":1,"z":3},"q":0})"},
      {"a missing last key", R"({"a":1})", {"b"}, false, R"({"a":1})"},
      {"a missing key on the way", R"({"a":1})", {"p", "a"}, false, R"({"a":1})"},
      {"a value on the way that is no object", R"({"p":[{"a":1}]})", {"p", "a"}, false, R"({"p":[{"a":1}]})"},
      {"an empty path", R"({"a":1})", {}, false, R"({"a":1})"},
      {"a root that is no object", "[1]", {"a"}, false, "[1]"},
      {"the last member", R"({"a":{"b":1}})", {"a", "b"}, true, R"({"a":{}})"},
  };
  for (const Case& c : cases) {
    json::Value doc = dt_doc(c.before);
    EXPECT_EQ(claude_config::remove_at_path(doc, c.path), c.removed) << c.name;
    // Checked for the refused removals too, which must leave the document unchanged.
    EXPECT_EQ(boost::json::serialize(doc), c.after) << c.name;
  }
}

}  // namespace
}  // namespace claude_config_document_test
