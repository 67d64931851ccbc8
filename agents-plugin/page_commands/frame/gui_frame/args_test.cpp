// The argument readers with the texts the page receives, and the result
// writers' JSON.
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "testing/recording_app.hpp"

namespace args_test {

using testing_support::make_call;
using testing_support::make_raw_call;

// A reader's outcome as one line: "ok <value>", "absent" or "err <text>".
std::string shown(const std::string& s) { return json::quote(s); }
// A bare string literal passed to `shown` would land here, since pointer to bool is a standard
// conversion and beats the one to std::string. Pass a std::string to get quoted text.
std::string shown(bool b) { return b ? "true" : "false"; }
std::string shown(std::uint16_t n) { return std::to_string(n); }
std::string shown(std::uint32_t n) { return std::to_string(n); }
// A name that is not a known kind still reads as a success: the rows give "gemini" and expect "ok
// unknown".
std::string shown(workspace::AgentKind k) { return std::string(workspace::spelling(k)); }
// The text is shown raw, neither quoted nor parsed again, so a change in spacing, key order or
// escapes by the reader would show up in the comparison.
std::string shown(const gui::JsonArg& j) { return "json " + j.text; }
// The numbers print in their shortest form, so a bound given as 1e3 shows as 1000 and 2.25 stays
// 2.25.
std::string shown(const gui::Bounds& b) { return fmt::format("{},{},{},{}", b.x, b.y, b.width, b.height); }
// Items are quoted one by one, so the single item "a,b" cannot be mistaken for the two items "a"
// and "b".
std::string shown(const std::vector<std::string>& list) {
  std::vector<std::string> items;
  for (const auto& s : list) items.push_back(shown(s));
  return fmt::format("[{}]", fmt::join(items, ","));
}
std::string shown(const std::unordered_map<std::string, std::vector<std::string>>& map) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : map) entries.push_back(shown(k) + ":" + shown(v));
  // An unordered_map iterates in no fixed order. Sorting the finished entries gives one stable
  // line that a row can name.
  std::sort(entries.begin(), entries.end());
  // Doubled braces are literal ones in a format string, so `{{{}}}` is an opening brace, the
  // joined entries and a closing brace.
  return fmt::format("{{{}}}", fmt::join(entries, ","));
}
// An attachment shows as its number, its quoted path, then ` key=value` for each extra key, as in
// `2 "/a/b.png" alpha="x"`. Entries are parted by semicolons because the extra values can hold
// commas themselves.
std::string shown(const std::vector<workspace::Attachment>& list) {
  std::vector<std::string> items;
  for (const auto& a : list) {
    std::string item = fmt::format("{} {}", a.n, shown(a.path));
    // The extras come in the order their container yields them, which need not be the body's: the
    // row that gives zeta before alpha expects alpha first.
    for (const auto& [k, v] : a.extra) item += fmt::format(" {}={}", k, json::compact(v));
    items.push_back(item);
  }
  return fmt::format("[{}]", fmt::join(items, ";"));
}
// The overloads for the inner types must stay above this template. For types such as std::string
// or an integer, argument-dependent lookup does not search this namespace, so one declared further
// down would not be found.
template <class T>
std::string shown(const std::optional<T>& v) {
  return v ? shown(*v) : std::string("absent");
}
// An optional argument that is absent is still a success and gives "ok absent"; "err " appears
// only when the reader returned its unexpected text. This sits below the `shown` overloads so that
// lookup finds them.
template <class T>
std::string outcome(const gui::Arg<T>& r) {
  return r ? "ok " + shown(*r) : "err " + r.error();
}

using Read = std::function<std::string(const gui::Args&)>;
// Each reader under the command gui_send (the texts name the handler's command).
#define READER(fn) \
  [](std::string_view key) -> Read { \
    return [key](const gui::Args& a) { return outcome(gui::fn("gui_send", key, a)); }; \
  }
// Calling one of these constants with a key gives a Read bound to that key. The lambda hides the
// reader's own result type, so readers of different types fit in one table. The key is captured as
// a view and not copied, so it must outlive the Read; the rows pass string literals, which do.
const auto string_ = READER(command_arg_string);
const auto opt_string = READER(command_arg_opt_string);
// There is no coercion: 1 and "true" are both refused as wrong types, and so is null, which only
// the optional form below takes as absent.
const auto bool_ = READER(command_arg_bool);
const auto opt_bool = READER(command_arg_opt_bool);
// The rows draw a line between a wrong type and a wrong value. 24.0 is refused as a floating point
// type, although it has no fraction, while 70000 and -1 are integers that do not fit and are
// refused as values. 0 and 65535 are the accepted ends.
const auto u16 = READER(command_arg_u16);
// 4294967295 is the largest value accepted, and one more is an invalid value. 18446744073709551616
// is 2^64, too big for a 64-bit integer, so it arrives as a floating point number and the refusal
// speaks of the type instead of the value.
const auto u32 = READER(command_arg_u32);
// For ["a",1,true] the text names the integer 1, and the boolean after it is never mentioned.
const auto list = READER(command_arg_string_list);
const auto opt_list = READER(command_arg_opt_string_list);
// A key given twice keeps its last list: "b":["x"] followed by "b":["y"] yields only ["y"]. The
// bounds reader differs here, as it refuses a repeated field.
const auto list_map = READER(command_arg_opt_string_list_map);
const auto opt_enum = READER(command_arg_opt_enum);
// The count of keys is taken after duplicates are merged. Codex given twice is therefore one
// member, and its last value decides: null passes, 1 is refused with "expected unit". Two
// different names remain two members and are refused.
const auto enum_ = READER(command_arg_enum);
const auto json_ = READER(command_arg_json);
// Missing fields are reported in the order x, y, width, height, whatever the body's order: with
// only height and width given, `x` is named. A mistyped value is reported ahead of a shortage, so
// [0,"0",800] fails on the string and not on its length of 3.
const auto rect = READER(command_arg_rect);
// Of two missing fields `n` is reported first, so an empty object gives "missing field `n`". Extra
// keys are not an error and are carried along with the attachment.
const auto attachments = READER(command_arg_attachments);
#undef READER

// The command is fixed to gui_send because READER passes that name. For example, refused("on",
// "r") gives "err invalid args `on` for command `gui_send`: r", the same form `outcome` gives to a
// failure.
std::string refused(std::string_view key, std::string_view reason) {
  return fmt::format("err invalid args `{}` for command `gui_send`: {}", key, reason);
}

// Each row is a body, a bound reader and the exact line expected from `outcome`. The texts are
// compared whole, so changing a word or a backtick in a reader's reason means changing the rows
// that show it.
TEST(ArgumentReaders, ValuesAndRefusalsWithThePagesTexts) {
  struct Row {
    std::string body;
    Read read;
    std::string want;
  };
  // The trailing space is needed, as rows append the key directly: kMissing + "agentId" ends in
  // "required key agentId".
  const std::string kMissing = "command gui_send missing required key ";
  const std::vector<Row> rows = {
      // presence: missing, null, keys matched exactly (case included, escapes read)
      {R"({})", string_("agentId"), refused("agentId", kMissing + "agentId")},
      {R"({"agentId":null})", string_("agentId"), refused("agentId", "invalid type: null, expected a string")},
      {R"({"AgentId":"a"})", string_("agentId"), refused("agentId", kMissing + "agentId")},
      {R"({"agentid":"a","agentId ":"b"})", string_("agentId"), refused("agentId", kMissing + "agentId")},
      {R"({"agent\u0049d":"a"})", string_("agentId"), "ok \"a\""},
      {R"({"messageId":null})", opt_string("messageId"), "ok absent"},
      {R"({})", opt_string("messageId"), "ok absent"},
      {R"({"messageId":7})", opt_string("messageId"), refused("messageId", "invalid type: integer `7`, expected a string")},
      {R"( { "agentId" : "a\"b\n\u00e9" , "x" : 1 } )", string_("agentId"), "ok \"a\\\"b\\né\""},
      {R"({"agentId":true})", string_("agentId"), refused("agentId", "invalid type: boolean `true`, expected a string")},
      {R"({"agentId":[]})", string_("agentId"), refused("agentId", "invalid type: sequence, expected a string")},
      {R"({"agentId":{}})", string_("agentId"), refused("agentId", "invalid type: map, expected a string")},
      // a body that is not one object holds no keys
      {R"([1,2])", string_("agentId"), refused("agentId", kMissing + "agentId")},
      {R"([1,2])", opt_string("agentId"), "ok absent"},
      {R"({"agentId":"a"} x)", string_("agentId"), refused("agentId", kMissing + "agentId")},
      {R"({"agentId":"a",})", opt_string("agentId"), "ok absent"},
      // flags
      {R"({"on":false})", bool_("on"), "ok false"},
      {R"({"on":"true"})", bool_("on"), refused("on", "invalid type: string \"true\", expected a boolean")},
      {R"({"on":1})", bool_("on"), refused("on", "invalid type: integer `1`, expected a boolean")},
      {R"({"on":null})", bool_("on"), refused("on", "invalid type: null, expected a boolean")},
      {R"({"refresh":null})", opt_bool("refresh"), "ok absent"},
      {R"({"refresh":true})", opt_bool("refresh"), "ok true"},
      // integers: floats are a wrong type even without a fraction; range by sign and width
      {R"({"rows":24})", u16("rows"), "ok 24"},
      {R"({"rows":65535})", u16("rows"), "ok 65535"},
      {R"({"rows":0})", u16("rows"), "ok 0"},
      {R"({"rows":24.0})", u16("rows"), refused("rows", "invalid type: floating point `24.0`, expected u16")},
      {R"({"rows":2.5e0})", u16("rows"), refused("rows", "invalid type: floating point `2.5`, expected u16")},
      {R"({"rows":70000})", u16("rows"), refused("rows", "invalid value: integer `70000`, expected u16")},
      {R"({"rows":-1})", u16("rows"), refused("rows", "invalid value: integer `-1`, expected u16")},
      {R"({"rows":"24"})", u16("rows"), refused("rows", "invalid type: string \"24\", expected u16")},
      {R"({"rows":null})", u16("rows"), refused("rows", "invalid type: null, expected u16")},
      {R"({"limit":4294967295})", u32("limit"), "ok 4294967295"},
      {R"({"limit":4294967296})", u32("limit"), refused("limit", "invalid value: integer `4294967296`, expected u32")},
      {R"({"limit":-9223372036854775808})", u32("limit"),
       refused("limit", "invalid value: integer `-9223372036854775808`, expected u32")},
      {R"({"limit":18446744073709551616})", u32("limit"),
       refused("limit", "invalid type: floating point `18446744073709552000.0`, expected u32")},
      // string lists: the first failing element decides
      {R"({"paths":["a","b"]})", list("paths"), "ok [\"a\",\"b\"]"},
      {R"({"paths":[]})", list("paths"), "ok []"},
      {R"({"paths":["a",1,true]})", list("paths"), refused("paths", "invalid type: integer `1`, expected a string")},
      {R"({"paths":"a"})", list("paths"), refused("paths", "invalid type: string \"a\", expected a sequence")},
      {R"({"paths":null})", list("paths"), refused("paths", "invalid type: null, expected a sequence")},
      {R"({"steps":null})", opt_list("steps"), "ok absent"},
      {R"({"steps":[null]})", opt_list("steps"), refused("steps", "invalid type: null, expected a string")},
      {R"({"storage":{"b":["x"],"a":[],"b":["y"]}})", list_map("storage"), "ok {\"a\":[],\"b\":[\"y\"]}"},
      {R"({"storage":{"a":"x"}})", list_map("storage"),
       refused("storage", "invalid type: string \"x\", expected a sequence")},
      {R"({"storage":{"a":[2]}})", list_map("storage"), refused("storage", "invalid type: integer `2`, expected a string")},
      {R"({"storage":[]})", list_map("storage"), refused("storage", "invalid type: sequence, expected a map")},
      {R"({"storage":null})", list_map("storage"), "ok absent"},
      // agent kinds: a name, a single-key map with null, nothing else
      {R"({"kind":"codex"})", enum_("kind"), "ok codex"},
      {R"({"kind":"gemini"})", enum_("kind"), "ok unknown"},
      {R"({"kind":{"muse":null}})", enum_("kind"), "ok muse"},
      {R"({"kind":{"gemini":null}})", enum_("kind"), "ok unknown"},
      {R"({"kind":3})", enum_("kind"), refused("kind", "invalid type: integer `3`, expected string or map")},
      {R"({"kind":null})", enum_("kind"), refused("kind", "invalid type: null, expected string or map")},
      {R"({"kind":{}})", enum_("kind"), refused("kind", "invalid value: map, expected map with a single key")},
      {R"({"kind":{"claude":null,"codex":null}})", enum_("kind"),
       refused("kind", "invalid value: map, expected map with a single key")},
      {R"({"kind":{"claude":1}})", enum_("kind"), refused("kind", "invalid type: integer `1`, expected unit")},
      // read as the parsed value: a name given twice is one member, its last value
      {R"({"kind":{"codex":null,"codex":null}})", enum_("kind"), "ok codex"},
      {R"({"kind":{"codex":null,"codex":1}})", enum_("kind"), refused("kind", "invalid type: integer `1`, expected unit")},
      {R"({"kind":null})", opt_enum("kind"), "ok absent"},
      {R"({})", opt_enum("kind"), "ok absent"},
      {R"({"kind":["claude"]})", opt_enum("kind"), refused("kind", "invalid type: sequence, expected string or map")},
      // JSON values: the text as given, null as "null"
      {R"({"content": {"b":1,"a":[true,null,"\u0041"]} })", json_("content"),
       R"(ok json {"b":1,"a":[true,null,"\u0041"]})"},
      {R"({"content":null})", json_("content"), "ok json null"},
      {R"({})", json_("content"), refused("content", kMissing + "content")},
      // bounds: the object form (any order, other keys ignored) and the array form
      {R"({"bounds":[0,0,800,600]})", rect("bounds"), "ok 0,0,800,600"},
      {R"({"bounds":{"width":800,"height":600,"x":0,"y":0,"z":"extra"}})", rect("bounds"), "ok 0,0,800,600"},
      {R"({"bounds":[-1.5,2.25,1e3,-4]})", rect("bounds"), "ok -1.5,2.25,1000,-4"},
      {R"({"bounds":[0,0,800]})", rect("bounds"),
       refused("bounds", "invalid length 3, expected struct Bounds with 4 elements")},
      {R"({"bounds":[]})", rect("bounds"), refused("bounds", "invalid length 0, expected struct Bounds with 4 elements")},
      {R"({"bounds":[0,0,800,600,1]})", rect("bounds"),
       refused("bounds", "invalid length 5, expected fewer elements in array")},
      {R"({"bounds":[0,"0",800]})", rect("bounds"), refused("bounds", "invalid type: string \"0\", expected f64")},
      {R"({"bounds":{"x":0,"y":0}})", rect("bounds"), refused("bounds", "missing field `width`")},
      {R"({"bounds":{"height":1,"width":1}})", rect("bounds"), refused("bounds", "missing field `x`")},
      {R"({"bounds":{"x":0,"x":1,"y":0,"width":1,"height":1}})", rect("bounds"),
       refused("bounds", "duplicate field `x`")},
      {R"({"bounds":{"x":true,"y":0}})", rect("bounds"), refused("bounds", "invalid type: boolean `true`, expected f64")},
      {R"({"bounds":"0,0,1,1"})", rect("bounds"),
       refused("bounds", "invalid type: string \"0,0,1,1\", expected struct Bounds")},
      {R"({"bounds":null})", rect("bounds"), refused("bounds", "invalid type: null, expected struct Bounds")},
      // attachments: n and path once each, other keys kept
      {R"({"attachments":[{"path":"/a/b.png","n":2,"zeta":[1,{"q":null}],"alpha":"x"},{"n":0,"path":""}]})",
       attachments("attachments"), R"(ok [2 "/a/b.png" alpha="x" zeta=[1,{"q":null}];0 ""])"},
      {R"({"attachments":[]})", attachments("attachments"), "ok []"},
      {R"({"attachments":[{"path":"/a"}]})", attachments("attachments"), refused("attachments", "missing field `n`")},
      {R"({"attachments":[{}]})", attachments("attachments"), refused("attachments", "missing field `n`")},
      {R"({"attachments":[{"n":1}]})", attachments("attachments"), refused("attachments", "missing field `path`")},
      {R"({"attachments":[{"n":1,"n":2,"path":"/a"}]})", attachments("attachments"),
       refused("attachments", "duplicate field `n`")},
      {R"({"attachments":[{"n":1,"path":"/a","path":"/b"}]})", attachments("attachments"),
       refused("attachments", "duplicate field `path`")},
      {R"({"attachments":[{"n":-1,"path":"/a"}]})", attachments("attachments"),
       refused("attachments", "invalid value: integer `-1`, expected u32")},
      {R"({"attachments":[{"n":1.0,"path":"/a"}]})", attachments("attachments"),
       refused("attachments", "invalid type: floating point `1.0`, expected u32")},
      {R"({"attachments":[{"n":1,"path":7}]})", attachments("attachments"),
       refused("attachments", "invalid type: integer `7`, expected a string")},
      {R"({"attachments":[5]})", attachments("attachments"),
       refused("attachments", "invalid type: integer `5`, expected struct Attachment")},
      {R"({"attachments":{"n":1,"path":"/a"}})", attachments("attachments"),
       refused("attachments", "invalid type: map, expected a sequence")},
      // the value found, described as the page reads it
      {R"({"on":"q\"\\\t\u0001"})", bool_("on"), refused("on", R"(invalid type: string "q\"\\\t\u{1}", expected a boolean)")},
      {R"({"on":-0.5})", bool_("on"), refused("on", "invalid type: floating point `-0.5`, expected a boolean")},
      {R"({"on":1e22})", bool_("on"),
       refused("on", "invalid type: floating point `10000000000000000000000.0`, expected a boolean")},
      {R"({"on":-1.5e-7})", bool_("on"), refused("on", "invalid type: floating point `-0.00000015`, expected a boolean")},
      {R"({"on":-0.0})", bool_("on"), refused("on", "invalid type: floating point `-0.0`, expected a boolean")},
      {R"({"on":123.456})", bool_("on"), refused("on", "invalid type: floating point `123.456`, expected a boolean")},
      // an empty key cannot be read
      {R"({"":"a"})", string_(""),
       "err invalid args `` for command `gui_send`: command gui_send has an argument with no name with a non-optional value"},
  };
  for (const Row& row : rows) {
    // `call` owns the invocation whose text `args` views, so it is declared first and is destroyed
    // last.
    auto call = make_call("plugin:agents|gui_send", row.body);
    const gui::Args args(call.invocation);
    // The body is added to the failure message because the rows share this one line. EXPECT lets
    // the remaining rows run after a mismatch.
    EXPECT_EQ(row.read(args), row.want) << row.body;
    // reading changes nothing: the same key reads the same again
    EXPECT_EQ(row.read(args), row.want) << row.body;
  }
}

// With an empty object an optional reader answers "ok absent". With a bytes payload the same
// reader fails, so a handler given the wrong kind of body gets an error instead of a silent
// default.
TEST(ArgumentReaders, ARawBodyRefusesEveryKeyOptionalOnesToo) {
  api::RawBody body;
  body.bytes = {1, 2, 3};
  // The header carries an agent id, yet the reads below are still refused: headers do not stand in
  // for arguments.
  body.headers = {{"x-vantory-agent-id", "a1"}};
  auto call = make_raw_call("plugin:agents|gui_upload", body);
  const gui::Args args(call.invocation);
  EXPECT_TRUE(args.raw_body());
  const std::string want =
      "invalid args `agentId` for command `gui_upload`: command gui_upload expected a value for key agentId but the "
      "IPC call used a bytes payload";
  // The required and the optional readers must give the very same text, so they share one expected
  // string.
  EXPECT_EQ(gui::command_arg_string("gui_upload", "agentId", args).error(), want);
  EXPECT_EQ(gui::command_arg_opt_string("gui_upload", "agentId", args).error(), want);
  EXPECT_EQ(gui::command_arg_opt_enum("gui_upload", "agentId", args).error(), want);
}

// The results are declared outside the inner block and compared after it, when the call and its
// Args are gone. A reader that returned a view instead of a copy would leave them dangling.
TEST(ArgumentReaders, StringsOutliveTheInvocation) {
  std::string agent_id;
  gui::JsonArg content;
  {
    // The two values test different sources. The escape in agentId has to be decoded, so its text
    // is not a plain slice of the body, while the content is taken as its exact bytes.
    auto call = make_call("plugin:agents|gui_send", R"({"agentId":"a\u00e9b","content":{"text":"hi"}})");
    const gui::Args args(call.invocation);
    agent_id = *gui::command_arg_string("gui_send", "agentId", args);
    content = *gui::command_arg_json("gui_send", "content", args);
  }
  // The literal is split because `b` is a hex digit and would otherwise be read as part of the
  // `\xa9` escape. The two bytes c3 a9 are U+00E9 in UTF-8.
  EXPECT_EQ(agent_id, "a\xc3\xa9" "b");
  EXPECT_EQ(content.text, R"({"text":"hi"})");
}

// A table of a command's arguments: the struct filled, or the first failing
// field's text in the table's order (not the body's), answered once.
struct Sample {
  // The member types choose the readers in the table below: std::string is a required text, the
  // optional one may be missing or null, and std::uint16_t brings the range check of u16.
  std::string agent_id;
  std::optional<std::string> message_id;
  std::uint16_t rows = 0;
  bool flag = false;
};
// The order here decides which error is answered, so moving a field changes what the page sees for
// a body with several faults. A member whose type has no default reader would not compile without
// one named.
constexpr auto kSample = gui::arg_table(gui::arg("agentId", &Sample::agent_id),
                                        gui::arg("messageId", &Sample::message_id), gui::arg("rows", &Sample::rows),
                                        gui::arg("flag", &Sample::flag));

// The second row gives its keys in another order than the table and still fills the right members,
// as fields are found by key.
TEST(ArgumentTables, FillTheStructOrAnswerTheFirstFailingFieldOnce) {
  struct Row {
    std::string body;
    std::string want;  // the struct shown, or the one error answered
  };
  // In the row with flag 1, rows -1 and agentId "a", agentId passes and messageId is absent, which
  // is allowed. The check of rows then fails and flag is not read, so the one answer is about
  // `rows`.
  const std::vector<Row> rows = {
      {R"({"agentId":"a","rows":24,"flag":true})", "ok \"a\" absent 24 true"},
      {R"({"flag":false,"rows":1,"messageId":"m","agentId":"b"})", "ok \"b\" \"m\" 1 false"},
      // every field fails: the first in the table is answered
      {R"({"flag":1,"rows":-1,"messageId":2})", refused("agentId", "command gui_send missing required key agentId")},
      {R"({"flag":1,"rows":-1,"agentId":"a"})",
       refused("rows", "invalid value: integer `-1`, expected u16")},
      {R"({"agentId":"a","messageId":7,"rows":1})",
       refused("messageId", "invalid type: integer `7`, expected a string")},
      {R"({"agentId":"a","rows":1})", refused("flag", "command gui_send missing required key flag")},
  };
  for (const Row& row : rows) {
    auto call = make_call("plugin:agents|gui_send", row.body);
    // This call parses the body, reads the fields and, on a failure, answers the invocation
    // itself. A handler that gets no value must just return, or it would answer a second time.
    const auto read = gui::command_args("gui_send", call.invocation, kSample);
    std::string got;
    if (read) {
      got = fmt::format("ok {} {} {} {}", shown(read->agent_id), shown(read->message_id), read->rows,
                        shown(read->flag));
      // A successful read must leave the invocation unanswered, since the reply is still the
      // handler's to give.
      EXPECT_TRUE(call.box->answers().empty()) << row.body;
    } else {
      const auto answers = call.box->answers();
      // ASSERT and not EXPECT, because answers[0] is read next and an empty list would make that
      // out of bounds. It also ends the test at this row.
      ASSERT_EQ(answers.size(), 1u) << row.body;
      EXPECT_EQ(answers[0].kind, testing_support::Answer::Kind::Error) << row.body;
      // The prefix is added so that the answered text can be compared with what `refused` builds.
      got = "err " + answers[0].text;
    }
    EXPECT_EQ(got, row.want) << row.body;
  }
}

TEST(ResultWriters, CompactEscapedTextsAndEmptyLists) {
  EXPECT_EQ(*gui::json_string_response(""), R"("")");
  EXPECT_EQ(*gui::json_string_response(std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9", 15)),
            "\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\"");
  // text that is not UTF-8 is written with a replacement character
  EXPECT_EQ(*gui::json_string_response("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
  EXPECT_EQ(*gui::string_list_to_json({}), "[]");
  // An empty item is kept as "". The lone byte 0x80 is a continuation byte with no lead, so it
  // becomes the replacement character, ef bf bd in UTF-8.
  EXPECT_EQ(*gui::string_list_to_json({"a", "", "b\nc\x80"}), "[\"a\",\"\",\"b\\nc\xef\xbf\xbd\"]");
  EXPECT_EQ(*gui::image_response_json({}), "[]");
  EXPECT_EQ(*gui::image_response_json({7}), "[7]");
  std::vector<std::uint8_t> every(256);
  std::vector<std::string> want;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never reach 256. The
  // bytes run from 255 down to 0, so every byte value is written once, with one, two and three
  // digits.
  for (int b = 0; b < 256; ++b) {
    every[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(255 - b);
    want.push_back(std::to_string(255 - b));
  }
  EXPECT_EQ(*gui::image_response_json(every), fmt::format("[{}]", fmt::join(want, ",")));
  // This is far longer than the writers' starting buffer, so the buffer must grow without losing
  // or repeating a piece. The result has 100,002 characters, counting the quotes.
  const std::string long_text(100'000, 'x');
  EXPECT_EQ(*gui::json_string_response(long_text), "\"" + long_text + "\"");
}

// The expected text comes from the record's own to_json, so this test pins the writer to that form
// without spelling out the fields. A change to the record's JSON does not break it; a difference
// between the two paths does.
TEST(ResultWriters, RecordsThroughTheirOwnFormOrAJsonError) {
  workspace::Agent agent;
  agent.id = "a1";
  agent.label = "Fix \"it\"";
  agent.clone_path = "/w/a1";
  std::string direct;
  ASSERT_TRUE(agent.to_json(direct));
  EXPECT_EQ(*gui::agent_record_to_json(agent), direct);

  // The byte 0xff never occurs in UTF-8. Plain texts get a replacement character for it, but a
  // path is refused, as a replaced byte would name a different file.
  agent.clone_path = std::string("/w/\xff");
  EXPECT_EQ(gui::agent_record_to_json(agent).error(), "JSON error: path contains invalid UTF-8 characters");

  workspace::Project project;
  project.id = "p1";
  project.name = "P";
  project.path = "/w/p";
  // emplace_back returns a reference to the new agent, so its id is set in place. The nested agent
  // makes the comparison cover the list inside a project too.
  project.agents.emplace_back().id = "a2";
  // The agent's text is still in the string; clearing it lets the project's JSON start from empty.
  direct.clear();
  ASSERT_TRUE(project.to_json(direct));
  EXPECT_EQ(*gui::project_record_to_json(project), direct);
  // 0xc3 opens a two-byte sequence that never ends here, so a cut-off character is refused just
  // like an impossible byte.
  project.path = std::string("/w/\xc3");
  EXPECT_EQ(gui::project_record_to_json(project).error(), "JSON error: path contains invalid UTF-8 characters");
}

}  // namespace args_test
