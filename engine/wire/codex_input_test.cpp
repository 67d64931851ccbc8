/*
 * Runs user_input_items over a table of JSON contents and compares the serialized items, or the
 * lack of them, with the expected text.
 */
#include "engine/wire/codex_input.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

TEST(CodexInput, ContentToItems) {
  struct Case {
    const char* content;
    const char* items;  // nullptr: none, the message is refused
  };
  // The rows go from plain strings through the places an image path may come from to content that
  // yields nothing. The image with both "/own.png" and a source shows that the block's own path
  // wins, and the one with only a source shows that "path" there beats "url".
  const Case cases[] = {
      {R"("hello")", R"([{"type":"text","text":"hello"}])"},
      {R"("")", R"([{"type":"text","text":""}])"},
      {R"([{"type":"text","text":"a"},{"type":"image","path":"/tmp/p.png"},{"type":"text","text":"b"}])",
       R"([{"type":"text","text":"a"},{"type":"localImage","path":"/tmp/p.png"},{"type":"text","text":"b"}])"},
      {R"([{"type":"image","source":{"type":"url","url":"https://x.test/i.png"}}])",
       R"([{"type":"localImage","path":"https://x.test/i.png"}])"},
      {R"([{"type":"image","path":"/own.png","source":{"path":"/source.png","url":"u"}}])",
       R"([{"type":"localImage","path":"/own.png"}])"},
      {R"([{"type":"localImage","source":{"path":"/source.png","url":"u"}}])",
       R"([{"type":"localImage","path":"/source.png"}])"},
      // a path of the wrong kind counts as absent, so the next place is looked at
      {R"([{"type":"image","path":5,"source":{"path":null,"url":"/u.png"}}])",
       R"([{"type":"localImage","path":"/u.png"}])"},
      // unusable blocks are skipped, the rest kept
      {R"([1,"x",null,{"text":"no type"},{"type":7,"text":"t"},{"type":"text"},{"type":"text","text":3},)"
       R"({"type":"image"},{"type":"image","source":"/s.png"},{"type":"image","source":{"data":"AAAA"}},)"
       R"({"type":"tool_result","content":"r"},{"type":"Text","text":"T"},{"type":"text","text":"kept"}])",
       R"([{"type":"text","text":"kept"}])"},
      {R"([])", nullptr},
      {R"([{"type":"tool_result","content":"r"},{"type":"document"}])", nullptr},
      {R"({"type":"text","text":"an object"})", nullptr},
      {R"(42)", nullptr},
      {R"(true)", nullptr},
      {R"(null)", nullptr},
  };
  for (const Case& c : cases) {
    // The items are built from a temporary that is gone after this statement, so they must own
    // their texts.
    const auto items = wire::codex::user_input_items(boost::json::parse(c.content));
    if (c.items == nullptr) {
      EXPECT_FALSE(items) << c.content;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences `items`.
      ASSERT_TRUE(items) << c.content;
      EXPECT_EQ(boost::json::serialize(*items), c.items) << c.content;
    }
  }
}

}  // namespace
