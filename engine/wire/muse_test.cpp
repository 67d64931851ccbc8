/*
 * Exercises the Muse dialect functions as plain calls, with no child process and no shared state
 * between tests. Builder results are compared byte for byte with literal JSON lines, so member
 * order and spacing count as much as content. Reader tests are tables of message texts: each row
 * is parsed, handed to the reader and compared with the value the row names. Many rows are near
 * misses, such as a wrong type, a missing member or other letter case, and they pin the neutral
 * answer a reader gives in place of failing. Failed checks in the table loops print the row's name
 * or message, which is how a broken row is found.
 */
#include "engine/wire/muse.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <string>

#include "engine/wire/jsonrpc.hpp"

namespace muse_wire_test {
namespace {

namespace muse = wire::muse;

// boost::json::parse throws on malformed text or on anything but white space after the value, so a
// typing error in a row ends that test with an exception and does not reach the reader as odd
// input.
json::Value parse(std::string_view text) { return boost::json::parse(text); }
// Comparing serialized text is stricter than comparing values: Boost.JSON objects compare equal
// whatever the order of their members, while the text shows the order.
std::string text(const json::Value& v) { return boost::json::serialize(v); }

TEST(MuseWire, HandshakeLines) {
  // The expected text spells out the version, so a change of kClientVersion needs the same change
  // here.
  EXPECT_EQ(muse::initialize("vantory-0", muse::kClientVersion),
            R"({"jsonrpc":"2.0","id":"vantory-0","method":"initialize","params":{"clientInfo":)"
            R"({"name":"corrald","version":"0.1.0","title":"Vantory"},"capabilities":{"userInputDialogs":true}}})");
  // The exact match also rules out an "id", which would turn the notification into a request that
  // expects an answer, and an empty "params".
  EXPECT_EQ(muse::initialized(), R"({"jsonrpc":"2.0","method":"initialized"})");
}

// Runs the request builders through one table and compares each line in two ways.
TEST(MuseWire, RequestLines) {
  // The image part is there to show that turn_start passes on parts that are not text, with their
  // members in place. The array is a value of its own, since the parsed temporary ends with this
  // statement.
  const json::Array parts = parse(R"([{"type":"text","text":"hi"},{"type":"image","url":"u"}])").get_array();
  struct Case {
    const char* name;
    std::string line;
    // Stated apart from the name because two builders can share a method: both session/read rows
    // differ just in the value of "excludeItems".
    const char* method;
    // Used both parsed and as raw text, so it must be written compactly and in the builder's
    // member order; a space after a colon would fail the second comparison. The rename row shows
    // the escaping: quotes and the line break are escaped, while the accented letter is written as
    // it is.
    const char* params;
  };
  const Case cases[] = {
      {"model/list", muse::model_list("vantory-1", "s"), "model/list", R"({"sessionId":"s"})"},
      {"start without profile", muse::session_start("vantory-2", "s", "c", "/w", "m", "ask", std::nullopt),
       "session/start",
       R"({"sessionId":"s","commandId":"c","workspaceRoot":"/w","modelId":"m","approvalMode":"ask"})"},
      {"start with profile", muse::session_start("vantory-2", "s", "c", "/w", "m", "ask", "strict"),
       "session/start",
       R"({"sessionId":"s","commandId":"c","workspaceRoot":"/w","modelId":"m","approvalMode":"ask",)"
       R"("permissionProfile":"strict"})"},
      // Empty texts are still written, as strings.
      {"start with empty texts", muse::session_start("vantory-2", "s", "c", "", "", "", ""), "session/start",
       R"({"sessionId":"s","commandId":"c","workspaceRoot":"","modelId":"","approvalMode":"",)"
       R"("permissionProfile":""})"},
      {"resume", muse::session_resume("vantory-3", "s", "c"), "session/resume",
       R"({"sessionId":"s","commandId":"c","excludeItems":true})"},
      {"read full", muse::session_read_full("vantory-4", "s"), "session/read",
       R"({"sessionId":"s","excludeItems":false})"},
      {"read brief", muse::session_read_brief("vantory-4", "s"), "session/read",
       R"({"sessionId":"s","excludeItems":true})"},
      {"set model", muse::set_model("vantory-5", "s", "c", "m2"), "session/setModel",
       R"({"sessionId":"s","commandId":"c","model":{"modelId":"m2"}})"},
      {"set effort", muse::set_reasoning_effort("vantory-5", "s", "c", "high"), "session/setReasoningEffort",
       R"({"sessionId":"s","commandId":"c","reasoningEffort":"high"})"},
      {"set approval mode", muse::set_approval_mode("vantory-5", "s", "c", "auto"), "session/setApprovalMode",
       R"({"sessionId":"s","commandId":"c","mode":"auto"})"},
      {"rename", muse::rename("vantory-5", "s", "c", "Fix \"it\"\n\u00e9"), "session/rename",
       "{\"sessionId\":\"s\",\"commandId\":\"c\",\"name\":\"Fix \\\"it\\\"\\n\u00e9\"}"},
      {"turn with empty effort", muse::turn_start("vantory-6", "s", "c", parts, "hi", ""), "turn/start",
       R"({"sessionId":"s","commandId":"c","ifBusy":"steer","reasoningEffort":"","displayText":"hi",)"
       R"("input":[{"type":"text","text":"hi"},{"type":"image","url":"u"}]})"},
      {"turn with effort, no parts", muse::turn_start("vantory-6", "s", "c", json::Array{}, "", "low"),
       "turn/start",
       R"({"sessionId":"s","commandId":"c","ifBusy":"steer","reasoningEffort":"low","displayText":"","input":[]})"},
      {"interrupt", muse::turn_interrupt("vantory-7", "s", "c"), "turn/interrupt",
       R"({"sessionId":"s","commandId":"c"})"},
      {"workflow cancel", muse::workflow_cancel("vantory-8", "s", "c", "run-1"), "workflow/cancel",
       R"({"sessionId":"s","commandId":"c","workflowRunId":"run-1"})"},
  };
  for (const Case& c : cases) {
    const json::Value params = parse(c.params);
    // The id is taken from the built line, so the rows need not repeat it. Parsing also proves
    // that the line is one complete JSON value. get_string needs "id" to be a JSON string already;
    // it does not convert a number.
    const std::string id = std::string(parse(c.line).at("id").get_string());
    // The bytes of the shared JSON-RPC request writer, params members in order.
    EXPECT_EQ(c.line, wire::jsonrpc::request(id, c.method, params)) << c.name;
    // Spells out the envelope without the shared writer, so a change made to that writer and the
    // builders together still shows. For the first row the text is
    // {"jsonrpc":"2.0","id":"vantory-1","method":"model/list","params":{"sessionId":"s"}}.
    EXPECT_EQ(c.line, R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + c.method + R"(","params":)" +
                          c.params + "}")
        << c.name;
  }
  // Without a profile the member is absent, not null: sessionId, commandId, workspaceRoot, modelId
  // and approvalMode make five.
  EXPECT_EQ(parse(muse::session_start("i", "s", "c", "/w", "m", "ask", std::nullopt)).at("params").as_object().size(),
            5u);
  // A given profile adds the sixth member. The table above shows that an empty profile text counts
  // as given too.
  EXPECT_EQ(parse(muse::session_start("i", "s", "c", "/w", "m", "ask", "p")).at("params").as_object().size(), 6u);
}

TEST(MuseWire, ReceiptCopiesTheIdAsItWas) {
  const struct {
    // JSON text, not the bare id: 7 parses to a number and "7" in quotes to a string. The two must
    // stay apart in the receipt, because a JSON-RPC response has to carry the same id value as its
    // request.
    const char* id;
    const char* line;
  } cases[] = {
      {"7", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"("7")", R"({"jsonrpc":"2.0","id":"7","result":{}})"},
      {R"("r1")", R"({"jsonrpc":"2.0","id":"r1","result":{}})"},
      {"-3", R"({"jsonrpc":"2.0","id":-3,"result":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(muse::receipt(parse(c.id)), c.line) << c.id;
}

TEST(MuseWire, UserContentShapes) {
  struct Case {
    const char* content;
    std::optional<const char*> parts;  // none: no Muse form
    // Elements with a string text take part in the join even when that text is empty. In the row
    // with texts 1, "x", "" and "c", the number and the bare string drop out, and "" joined with
    // "c" gives "\nc".
    const char* display;
  };
  const Case cases[] = {
      {R"("hi")", R"([{"type":"text","text":"hi"}])", "hi"},
      {R"("")", R"([{"type":"text","text":""}])", ""},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"text":"b"}])",
       R"([{"type":"text","text":"a"},{"type":"image"},{"text":"b"}])", "a\nb"},
      // Non-string texts and non-object elements are copied but add no text.
      {R"([{"type":"text","text":1},"x",{"type":"text","text":""},{"text":"c"}])",
       R"([{"type":"text","text":1},"x",{"type":"text","text":""},{"text":"c"}])", "\nc"},
      {R"([])", R"([])", ""},
      {R"({"parts":[{"type":"text","text":"p"}],"displayText":"shown"})", R"([{"type":"text","text":"p"}])",
       "shown"},
      {R"({"parts":[],"displayText":7})", R"([])", ""},
      {R"({"parts":[]})", R"([])", ""},
      {R"({"displayText":"only"})", std::nullopt, ""},
      {R"({"parts":{"type":"text"}})", std::nullopt, ""},
      {"5", std::nullopt, ""},
      {"null", std::nullopt, ""},
      {"true", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto got = muse::user_content(parse(c.content));
    // Has to be ASSERT: the lines below dereference both optionals, which is undefined when one is
    // empty. A mismatch therefore ends the test at this row.
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.content;
    if (!got) continue;
    EXPECT_EQ(text(json::Value(got->first)), *c.parts) << c.content;
    EXPECT_EQ(got->second, c.display) << c.content;
  }
}

// With "R" as the new text, an old text "q" becomes "R\n\nq" in the same part, even when that part
// is not the first of the array.
TEST(MuseWire, PrependText) {
  const struct {
    const char* parts;
    // In the row of near misses no part qualifies: "Text" differs in case, 5 is not a string and
    // the third part has no "type". So a new part holding just "R" goes in front and the three
    // stay as they were.
    const char* want;
  } cases[] = {
      {R"([{"type":"image"},{"type":"text","text":"q"}])",
       R"([{"type":"image"},{"type":"text","text":"R\n\nq"}])"},
      {R"([])", R"([{"type":"text","text":"R"}])"},
      // Only the first matching part changes; "type" must be exactly "text"
      // and the old text a string.
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])",
       R"([{"type":"text","text":"R\n\na"},{"type":"text","text":"b"}])"},
      {R"([{"type":"Text","text":"a"},{"type":"text","text":5},{"text":"c"}])",
       R"([{"type":"text","text":"R"},{"type":"Text","text":"a"},{"type":"text","text":5},{"text":"c"}])"},
      // Members keep their places.
      {R"([{"text":"q","type":"text","x":1}])", R"([{"text":"R\n\nq","type":"text","x":1}])"},
  };
  for (const auto& c : cases) {
    // Compared as text so that a part or member that changed its place shows up.
    EXPECT_EQ(text(json::Value(muse::prepend_text(parse(c.parts).get_array(), "R"))), c.want) << c.parts;
  }
}

TEST(MuseWire, ServerRequestsAndTheirKeys) {
  struct Case {
    const char* message;
    // Independent of the key: a request whose approvalId is 3, or whose params is a string, is
    // still a server request but has no key.
    bool server_request;
    std::optional<std::string> key;
    // Has the same form as the request's key, so "approval/a1" from a request equals "approval/a1"
    // from its later notification and the two can be paired. No row expects both keys, since one
    // needs an id and the other needs it absent or null.
    std::optional<std::string> resolved;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"approval/request","params":{"approvalId":"a1"}})", true, "approval/a1",
       std::nullopt},
      {R"({"id":"r","method":"userInput/request","params":{"userInputId":"u1"}})", true, "userInput/u1",
       std::nullopt},
      {R"({"id":null,"method":"approval/request","params":{"approvalId":"a1"}})", false, std::nullopt,
       std::nullopt},
      {R"({"method":"approval/request","params":{"approvalId":"a1"}})", false, std::nullopt, std::nullopt},
      {R"({"id":1,"method":"approval/request","params":{"approvalId":3}})", true, std::nullopt, std::nullopt},
      // The id member is the request kind's own.
      {R"({"id":1,"method":"userInput/request","params":{"approvalId":"a1"}})", true, std::nullopt,
       std::nullopt},
      {R"({"id":1,"method":"approval/request","params":"a1"})", true, std::nullopt, std::nullopt},
      {R"({"id":1,"method":"tool/request","params":{"approvalId":"a1"}})", false, std::nullopt, std::nullopt},
      {R"({"method":"approval/resolved","params":{"approvalId":"a1"}})", false, std::nullopt, "approval/a1"},
      {R"({"id":null,"method":"userInput/settled","params":{"userInputId":"u1"}})", false, std::nullopt,
       "userInput/u1"},
      {R"({"id":4,"method":"approval/resolved","params":{"approvalId":"a1"}})", false, std::nullopt,
       std::nullopt},
      {R"({"method":"approval/resolved","params":{"approvalId":9}})", false, std::nullopt, std::nullopt},
      {R"({"method":"userInput/settled","params":{"approvalId":"a1"}})", false, std::nullopt, std::nullopt},
      {R"({"method":"approval/settled","params":{"approvalId":"a1"}})", false, std::nullopt, std::nullopt},
      {R"([1])", false, std::nullopt, std::nullopt},
  };
  // Each message goes through all three readers, so a row also proves that the readers it is not
  // meant for stay quiet.
  for (const Case& c : cases) {
    const json::Value m = parse(c.message);
    EXPECT_EQ(muse::is_server_request(m), c.server_request) << c.message;
    EXPECT_EQ(muse::server_request_key(m), c.key) << c.message;
    EXPECT_EQ(muse::resolved_request_key(m), c.resolved) << c.message;
  }
}

TEST(MuseWire, ModelChoices) {
  using Choices = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* reply;
    // Of the first row's six elements three survive. "m" has an empty label and "o" a numeric one,
    // so both fall back to the model id; the element without a modelId, the bare "p" and the one
    // with modelId 1 are skipped without ending the list.
    Choices want;
  } cases[] = {
      {R"({"result":{"models":[{"modelId":"m","displayLabel":""},{"displayLabel":"x"},{"modelId":"n","displayLabel":"N"},)"
       R"({"modelId":"o","displayLabel":3},"p",{"modelId":1}]}})",
       {{"m", "m"}, {"n", "N"}, {"o", "o"}}},
      {R"({"result":{"models":{}}})", {}},
      {R"({"result":{}})", {}},
      {R"({"error":{"code":1,"message":"x"}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(muse::model_choices(parse(c.reply)), c.want) << c.reply;
}

TEST(MuseWire, HistoryReaders) {
  struct Case {
    const char* reply;
    const char* items;
    // Mode first, then noneReason, each judged by itself. "in_line" becomes "-" because an
    // underscore is not a letter, and the missing mode beside a usable reason leaves that reason
    // intact.
    std::pair<std::string, std::string> mode;
    // Either sign is enough. An empty cursor counts even when history is an array and so has no
    // reason to read, and the reason counts without a cursor. The reason must match in letter
    // case: "projectionunavailable" is a valid log word but does not set this.
    bool unavailable;
  };
  const Case cases[] = {
      {R"({"result":{"viewCursor":"v","history":{"items":[{"kind":"a"}],"mode":"inline","noneReason":"none"}}})",
       R"([{"kind":"a"}])", {"inline", "none"}, false},
      {R"({"result":{"viewCursor":"","history":{"items":{},"mode":"in_line","noneReason":""}}})", "[]",
       {"-", "-"}, true},
      {R"({"result":{"history":{"mode":7,"noneReason":"projectionUnavailable"}}})", "[]",
       {"-", "projectionUnavailable"}, true},
      // A missing or non-string cursor is not empty.
      {R"({"result":{"viewCursor":null,"history":{"noneReason":"projectionunavailable"}}})", "[]",
       {"-", "projectionunavailable"}, false},
      {R"({"result":{"viewCursor":"","history":[]}})", "[]", {"-", "-"}, true},
      {R"({"result":"x"})", "[]", {"-", "-"}, false},
  };
  for (const Case& c : cases) {
    const json::Value reply = parse(c.reply);
    EXPECT_EQ(text(json::Value(muse::history_items(reply))), c.items) << c.reply;
    EXPECT_EQ(muse::history_mode(reply), c.mode) << c.reply;
    EXPECT_EQ(muse::view_unavailable(reply), c.unavailable) << c.reply;
  }
}

// Idle needs positive proof: the exact status "idle" and no active turn. An unfamiliar status such
// as "Idle" or "running" reads as busy, while a reply with no usable status, an error reply
// included, reads as unknown.
TEST(MuseWire, SessionIdle) {
  const struct {
    const char* reply;
    muse::Idle want;
  } cases[] = {
      {R"({"result":{"session":{"status":"idle","activeTurnId":"t1"}}})", muse::Idle::busy},
      {R"({"result":{"session":{"status":"idle","activeTurnId":null}}})", muse::Idle::idle},
      {R"({"result":{"session":{"status":"idle"}}})", muse::Idle::idle},
      {R"({"result":{"session":{"status":"running"}}})", muse::Idle::busy},
      {R"({"result":{"session":{"status":"Idle"}}})", muse::Idle::busy},
      {R"({"result":{"session":{"activeTurnId":null}}})", muse::Idle::unknown},
      {R"({"result":{"session":{"status":1}}})", muse::Idle::unknown},
      {R"({"result":{"session":"idle"}})", muse::Idle::unknown},
      {R"({"result":{}})", muse::Idle::unknown},
      {R"({"error":{"code":-32024,"message":"closed"}})", muse::Idle::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(muse::session_idle(parse(c.reply)), c.want) << c.reply;
}

TEST(MuseWire, ErrorCode) {
  const struct {
    const char* reply;
    // The message is looked at before the kind, so the first row gives "unsafeMode" although its
    // kind is "denied". A message that is not a string does not block the kind, as the "busy" row
    // shows. An error that is itself a string has no message member, so its text is not searched.
    const char* want;
  } cases[] = {
      {R"({"error":{"message":"refused: UnsafeMode is on","data":{"kind":"denied"}}})", "unsafeMode"},
      {R"({"error":{"message":"no","data":{"kind":"notFound"}}})", "notFound"},
      {R"({"error":{"message":"no","data":{"kind":"not_found"}}})", "-"},
      {R"({"error":{"message":"no","data":{"kind":""}}})", "-"},
      {R"({"error":{"message":"no","data":"notFound"}})", "-"},
      {R"({"error":{"message":1,"data":{"kind":"busy"}}})", "busy"},
      {R"({"error":"UnsafeMode"})", "-"},
      {R"({"result":{}})", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(muse::error_code(parse(c.reply)), c.want) << c.reply;
}

TEST(MuseWire, ClearEntryMismatch) {
  // Part of the wire contract: the reader finds the entry by this wording, so the text here has to
  // agree with the one it searches for.
  const std::string marker = "tool-result clear entry did not match exactly one source result:";
  using Found = std::optional<std::pair<std::uint64_t, std::string>>;
  const struct {
    std::string message;
    // The largest 64-bit value, 18446744073709551615, is accepted; one more gives none and does
    // not wrap to 0. A call id ends at the first character it cannot hold, so "call_AB-1." loses
    // its dot, and ".c" leaves an empty id, which counts as none. Digits must follow "sequence="
    // directly, so "x42" gives none.
    Found want;
  } cases[] = {
      {"load failed: " + marker + " sequence=42 call_id=call_AB-1.", Found{{42, "call_AB-1"}}},
      // call_id is searched from the marker, not from the sequence.
      {marker + " call_id=c_1 sequence=7", Found{{7, "c_1"}}},
      {marker + " sequence=18446744073709551615 call_id=x", Found{{18446744073709551615u, "x"}}},
      {marker + " sequence=18446744073709551616 call_id=x", std::nullopt},
      {marker + " sequence=42", std::nullopt},
      {marker + " sequence=x42 call_id=c", std::nullopt},
      {marker + " sequence=42 call_id=.c", std::nullopt},
      {marker + " call_id=c", std::nullopt},
      // Both must come after the marker.
      {"sequence=1 call_id=c " + marker, std::nullopt},
      {"sequence=42 call_id=c", std::nullopt},
  };
  for (const auto& c : cases) {
    // Built from objects, not parsed from text, so the message needs no JSON escaping.
    json::Object error;
    error["code"] = -32000;
    error["message"] = c.message;
    json::Object reply;
    reply["error"] = std::move(error);
    EXPECT_EQ(muse::clear_entry_mismatch(json::Value(std::move(reply))), c.want) << c.message;
  }
  // These two rows have no message text to search: here it is a number, and in the next reply
  // there is no error at all.
  EXPECT_EQ(muse::clear_entry_mismatch(parse(R"({"error":{"message":7}})")), std::nullopt);
  EXPECT_EQ(muse::clear_entry_mismatch(parse(R"({"result":{}})")), std::nullopt);
}

TEST(MuseWire, WorkflowAndCompactionItems) {
  using Item = std::optional<muse::WorkflowItem>;
  struct Case {
    const char* message;
    // The run id is required and the status is not: a numeric workflowRunId gives none, while a
    // numeric or missing status still gives an item with status "". A non-null id makes the
    // message a request, and then neither reader accepts it.
    Item workflow;
    // True just for the completed form; a compaction that has merely started gives false.
    bool compaction;
  };
  const Case cases[] = {
      {R"({"method":"item/started","params":{"item":{"kind":"workflow","workflowRunId":"r1","status":"running"}}})",
       muse::WorkflowItem{"r1", "running", false}, false},
      {R"({"method":"item/updated","params":{"item":{"kind":"workflow","workflowRunId":"r1","status":3}}})",
       muse::WorkflowItem{"r1", "", false}, false},
      {R"({"id":null,"method":"item/completed","params":{"item":{"kind":"workflow","workflowRunId":"r1"}}})",
       muse::WorkflowItem{"r1", "", true}, false},
      {R"({"id":"x","method":"item/completed","params":{"item":{"kind":"workflow","workflowRunId":"r1"}}})",
       std::nullopt, false},
      {R"({"method":"item/completed","params":{"item":{"kind":"workflow","workflowRunId":5}}})", std::nullopt,
       false},
      {R"({"method":"item/deleted","params":{"item":{"kind":"workflow","workflowRunId":"r1"}}})", std::nullopt,
       false},
      {R"({"method":"item/completed","params":{"item":{"kind":"compaction"}}})", std::nullopt, true},
      {R"({"method":"item/started","params":{"item":{"kind":"compaction"}}})", std::nullopt, false},
      {R"({"id":1,"method":"item/completed","params":{"item":{"kind":"compaction"}}})", std::nullopt, false},
      {R"({"method":"item/completed","params":{"item":"compaction"}})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const json::Value m = parse(c.message);
    EXPECT_EQ(muse::workflow_item(m), c.workflow) << c.message;
    EXPECT_EQ(muse::is_compaction_item(m), c.compaction) << c.message;
  }
}

TEST(MuseWire, WorkflowChildren) {
  using muse_journal::ChildMeta;
  // Eight elements give four entries. The second "a" with attempt 1 has the key of the first,
  // whose attempt defaults to 1, and replaces it; attempt 2 is a separate key. "b" has neither
  // label nor phase and is dropped. Attempts -1 and 1.5 both become 1. The numeric childId and the
  // bare "e" are skipped.
  const auto table = muse::workflow_children(parse(R"({"children":[
      {"childId":"a","label":"first","phase":"queued"},
      {"childId":"a","attempt":1,"label":"later","phase":"done"},
      {"childId":"a","attempt":2,"phase":"running"},
      {"childId":"b"},
      {"childId":"c","attempt":-1,"label":""},
      {"childId":"d","attempt":1.5,"label":7,"phase":"p"},
      {"childId":3,"label":"x"},
      "e"
    ]})"));
  // An empty label is kept as "", distinct from an absent one, which is nullopt. The label 7 of
  // "d" counts as absent, and its phase alone keeps the entry.
  const muse_journal::ChildTable want = {
      {{"a", 1}, ChildMeta{"later", "done"}},
      {{"a", 2}, ChildMeta{std::nullopt, "running"}},
      {{"c", 1}, ChildMeta{"", std::nullopt}},
      {{"d", 1}, ChildMeta{std::nullopt, "p"}},
  };
  EXPECT_EQ(table, want);
  EXPECT_TRUE(muse::workflow_children(parse(R"({"children":{}})")).empty());
  // The list is read from the top level of the value passed in, so a caller holding a whole
  // notification has to pass the object that directly contains "children".
  EXPECT_TRUE(muse::workflow_children(parse(R"({"params":{"children":[{"childId":"a","label":"l"}]}})")).empty());
}

}  // namespace
}  // namespace muse_wire_test
