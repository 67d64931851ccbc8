/*
 * Pins the text of store files and how the codec reads and refuses them. The tests start from file
 * text or a StoreDoc in memory, send it through the parser or an encoder, and compare exact text,
 * error codes or single members. Small helpers bring the file form and the JSON value form to
 * comparable text, and others nest a fragment at the right depth of an otherwise minimal file.
 * kRichInput and kRichOutput are a pair shared by several tests, so a change to one has to be
 * matched in the other. The fixture tests at the end do the same through files on disk.
 */
#include "engine/store_core/codec.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "json/writer.hpp"

namespace store {
namespace {

// Starts with 0123abcd, the node in the stamps of kRichInput. The clock that rewrite builds takes
// its node from this id, so the "hlcHigh" of the input can come back unchanged.
constexpr std::string_view kEngine = "0123abcd-4567-89ab-cdef-0123456789ab";

// Without a stamp the clock is unset and "hlcHigh" is written as null. The node is derived from
// the document's own engine id, so a stamp passed here is written with that node.
std::string encode(const StoreDoc& doc, std::optional<hlc::Stamp> last = std::nullopt) {
  return encode_store_bytes(doc, hlc::Clock{last, hlc::node_of(doc.engine_id)});
}

// The "store" member of an encoded file.
std::string store_part(const std::string& file) {
  // The first match is the envelope's own member: only "format" and "hlcHigh" come before it, and
  // quotes inside the "hlcHigh" text are escaped, so they cannot form this pattern.
  const std::string_view head = "\"store\":";
  const auto at = file.find(head);
  // The search comes first because back() needs a non-empty string; an empty file is caught by
  // npos.
  if (at == std::string::npos || file.back() != '}') return "";
  // The final 1 drops the brace that closes the envelope, leaving just the store object.
  return file.substr(at + head.size(), file.size() - at - head.size() - 1);
}

// Text of a value from the plain json::Writer. It gives the tests a second route to the bytes,
// independent of encode_store_bytes, to compare the encoder against.
std::string written(const json::Value& v) {
  std::string out;
  json::StringSink sink(out);
  json::Writer<json::StringSink> w(sink);
  w.value(v);
  return out;
}

// Parses, then writes back with the clock raised to the file's "hlcHigh".
std::string rewrite(std::string_view file) {
  auto parsed = parse_store_file(file);
  // A refusal becomes text that no encoded file can equal, so a failed comparison shows the code.
  if (!parsed) return "refused: " + std::string(parsed.error());
  hlc::Clock clock{std::nullopt, hlc::node_of(parsed->doc.engine_id)};
  // The clock starts unset, so observing the file's stamp raises it to that stamp. When "hlcHigh"
  // is absent or does not parse as a stamp, the clock stays unset and null is written.
  if (parsed->hlc_high)
    if (auto stamp = hlc::parse_stamp(*parsed->hlc_high)) hlc::observe(clock, *stamp);
  return encode_store_bytes(parsed->doc, clock);
}

TEST(StoreCodec, EmptyStoreHasItsExactText) {
  // Pins the defaults too: "order" lists projects, threads and tasks even when they are empty but
  // not hosts or browserProfiles, and there is no "workspaceExtra" member at all.
  EXPECT_EQ(encode(StoreDoc::empty(kEngine)),
            "{\"format\":1,\"hlcHigh\":null,\"store\":{\"schemaVersion\":1,"
            "\"engineId\":\"0123abcd-4567-89ab-cdef-0123456789ab\",\"revision\":0,\"migratedFrom\":null,"
            "\"catalog\":{\"projects\":{},\"tasks\":{},\"hosts\":{},\"browserProfiles\":{},"
            "\"settings\":{\"fields\":{}},\"order\":{\"projects\":{},\"threads\":{},\"tasks\":{}}},"
            "\"threads\":{}}}");
  // The id is escaped; a set clock writes its stamp with the engine's node.
  const std::string quoted = encode(StoreDoc::empty("a\"b\\c"), hlc::Stamp{12, 0x1f});
  // The stamp is padded to fixed widths: 12 becomes 0000000000012 in decimal and 0x1f becomes 001f
  // in hex. The node follows with its quote and backslash escaped like those of the engine id.
  EXPECT_TRUE(
      quoted.starts_with("{\"format\":1,\"hlcHigh\":\"0000000000012-001f-a\\\"b\\\\c\","
                         "\"store\":{\"schemaVersion\":1,\"engineId\":\"a\\\"b\\\\c\","))
      << quoted;
  // Reading back must undo the escapes in both places. The high stamp is returned as text, exactly
  // as it stood between the quotes.
  auto back = parse_store_file(quoted);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->doc.engine_id, "a\"b\\c");
  EXPECT_EQ(back->hlc_high, "0000000000012-001f-a\"b\\c");
}

// Every record kind, extra members at every level, members and map keys out
// of order, a repeated key: written back in the fixed order, maps sorted,
// extra members after the named ones in reading order, top-level extras gone.
constexpr std::string_view kRichInput = R"({
  "note": "dropped by the next write",
  "store": {
    "threads": {
      "t2": {"updatedAt": 7, "x": [1, -2, 2.5], "record": {"z": 1, "id": "t2", "a": null, "z": 3},
             "owner": {"hostId": "h1", "state": "remote", "o": true, "engineId": null}, "projectId": "p1"},
      "t1": {"owner": {"state": "owned"}, "projectId": "p1"}
    },
    "catalog": {
      "order": {"hosts": {"h1": "a0"}, "o": 1, "threads": {"t2": "a1", "t1": "a0"}, "tasks": {}, "projects": {"p1": "a0"}},
      "workspaceExtra": {"value": {"b": 2, "a": 1}, "hlc": "1700000000000-0003-0123abcd"},
      "settings": {"s": "x", "fields": {"theme": {"hlc": "1700000000000-0002-0123abcd", "value": "dark"}}},
      "browserProfiles": {"bp": {"deleted": {"why": "gone", "hlc": "1700000000000-0004-0123abcd"}}},
      "hosts": {"h1": {"e": 1, "fields": {"name": {"value": "box", "hlc": "1700000000000-0007-0123abcd"}}}},
      "tasks": {
        "k2": {"deleted": {"hlc": "1700000000000-0006-0123abcd"}},
        "k1": {"fields": {"title": {"hlc": "1700000000000-0008-0123abcd", "value": "caf\u00e9 \n\u0001"}}, "deleted": null}
      },
      "projects": {
        "p2": {"deleted": null, "fields": {}},
        "p1": {"extraP": 1,
               "bindings": {"0123abcd-4567-89ab-cdef-0123456789ab": {"value": {"path": "/p"}, "hlc": "1700000000000-0005-0123abcd"}},
               "fields": {"zeta": {"s": {}, "hlc": "1700000000000-0001-0123abcd", "value": 1.5}, "alpha": {"hlc": "x"}}}
      },
      "later": "kept"
    },
    "migratedFrom": {"v": 1, "a": 0},
    "revision": 42,
    "engineId": "0123abcd-4567-89ab-cdef-0123456789ab",
    "top": {"b": 1, "a": 2, "b": 5},
    "schemaVersion": 1
  },
  "format": 1,
  "hlcHigh": "1700000000000-0009-0123abcd"
}
)";

// What kRichInput becomes. Missing members are filled in: t1 gains an empty record and updatedAt
// 0, p2 gains empty bindings, and the field alpha gains a null value. A repeated key keeps its
// first position but takes its last value, so z 1 and z 3 give z 3 at the front of the record.
// Sorting stops at the codec's own maps: migratedFrom stays v, a. The escaped e-acute comes out as
// plain UTF-8, while the control character stays escaped.
constexpr std::string_view kRichOutput =
    R"({"format":1,"hlcHigh":"1700000000000-0009-0123abcd","store":{"schemaVersion":1,)"
    R"("engineId":"0123abcd-4567-89ab-cdef-0123456789ab","revision":42,"migratedFrom":{"v":1,"a":0},)"
    R"("catalog":{"projects":{)"
    R"("p1":{"fields":{"alpha":{"value":null,"hlc":"x"},"zeta":{"value":1.5,"hlc":"1700000000000-0001-0123abcd","s":{}}},)"
    R"("bindings":{"0123abcd-4567-89ab-cdef-0123456789ab":{"value":{"path":"/p"},"hlc":"1700000000000-0005-0123abcd"}},)"
    R"("deleted":null,"extraP":1},)"
    R"("p2":{"fields":{},"bindings":{},"deleted":null}},)"
    R"("tasks":{"k1":{"fields":{"title":{"value":"café \n\u0001","hlc":"1700000000000-0008-0123abcd"}},"deleted":null},)"
    R"("k2":{"fields":{},"deleted":{"hlc":"1700000000000-0006-0123abcd"}}},)"
    R"("hosts":{"h1":{"fields":{"name":{"value":"box","hlc":"1700000000000-0007-0123abcd"}},"deleted":null,"e":1}},)"
    R"("browserProfiles":{"bp":{"fields":{},"deleted":{"hlc":"1700000000000-0004-0123abcd","why":"gone"}}},)"
    R"("settings":{"fields":{"theme":{"value":"dark","hlc":"1700000000000-0002-0123abcd"}},"s":"x"},)"
    R"("order":{"projects":{"p1":"a0"},"threads":{"t1":"a0","t2":"a1"},"tasks":{},"hosts":{"h1":"a0"},"o":1},)"
    R"("workspaceExtra":{"value":{"b":2,"a":1},"hlc":"1700000000000-0003-0123abcd"},"later":"kept"},)"
    R"("threads":{"t1":{"projectId":"p1","owner":{"state":"owned","engineId":null,"hostId":null},"record":{},"updatedAt":0},)"
    R"("t2":{"projectId":"p1","owner":{"state":"remote","engineId":null,"hostId":"h1","o":true},)"
    R"("record":{"z":3,"id":"t2","a":null},"updatedAt":7,"x":[1,-2,2.5]}},)"
    R"("top":{"b":5,"a":2}}})";

TEST(StoreCodec, RoundTripKeepsEveryMemberInTheWrittenOrder) {
  EXPECT_EQ(rewrite(kRichInput), kRichOutput);
  // The written form is a fixed point: reading and writing it again changes nothing, so repeated
  // saves do not reorder or lose members.
  EXPECT_EQ(rewrite(kRichOutput), kRichOutput);

  auto parsed = parse_store_file(kRichInput);
  ASSERT_TRUE(parsed.has_value());
  // doc_to_value and the byte encoder must agree on member order and defaults, so a member added
  // to one has to be added to the other at the same place.
  EXPECT_EQ(written(doc_to_value(parsed->doc)), store_part(std::string(kRichOutput)));
  EXPECT_EQ(parsed->hlc_high, "1700000000000-0009-0123abcd");
  const auto& t2 = parsed->doc.threads.at("t2");
  EXPECT_EQ(t2.owner.host_id, "h1");
  // A null "engineId" reads as no value, not as an empty string.
  EXPECT_EQ(t2.owner.engine_id, std::nullopt);
  EXPECT_EQ(t2.updated_at, 7u);
  ASSERT_TRUE(parsed->doc.catalog.browser_profiles.at("bp").deleted.has_value());
  // A null "deleted" means the record is live, whereas bp above carries a deletion object and so
  // has a value.
  EXPECT_FALSE(parsed->doc.catalog.projects.at("p2").deleted.has_value());
}

TEST(StoreCodec, WriterLeavesOutOnlyEmptyHostAndProfileOrders) {
  StoreDoc doc = StoreDoc::empty(kEngine);
  // One entry is enough for browserProfiles to be written, after tasks, while the still empty
  // hosts order stays out. The empty projects, threads and tasks orders are written regardless.
  doc.catalog.order.browser_profiles["b"] = "a0";
  doc.threads["t"] = ThreadEntry{"p", threads::Owner::owned(kEngine), {}, 5, {}};
  const std::string store = store_part(encode(doc));
  EXPECT_NE(store.find(R"("order":{"projects":{},"threads":{},"tasks":{},"browserProfiles":{"b":"a0"}})"),
            std::string::npos)
      << store;
  EXPECT_NE(store.find(R"("owner":{"state":"owned","engineId":"0123abcd-4567-89ab-cdef-0123456789ab","hostId":null})"),
            std::string::npos)
      << store;
  EXPECT_EQ(written(doc_to_value(doc)), store);
}

// A store of several megabytes, written past the encoder's first buffer and
// through many of its blocks, has the bytes the plain writer gives its value.
TEST(StoreCodec, LargeStoreHasThePlainWritersBytes) {
  // Starting from the rich document keeps extra members and the other record kinds in the large
  // file, beside the generated threads.
  auto parsed = parse_store_file(kRichInput);
  ASSERT_TRUE(parsed.has_value());
  StoreDoc doc = std::move(parsed->doc);
  for (std::uint64_t i = 0; i < 4000; ++i) {
    const std::string id = "thread-" + std::to_string(i);
    // The record mixes what a block-wise encoder could get wrong: characters that need escapes,
    // strings from 0 to 2999 bytes that shift where blocks end, unsigned numbers above the signed
    // 64-bit range (already at i = 1), and negative numbers beyond 32 bits. The cast to signed
    // comes before the minus sign because negating the unsigned i would wrap.
    json::Object record{{"id", id},
                        {"label", "Agent \"" + std::to_string(i) + "\"\n\t"},
                        {"blob", std::string(i % 3000, 'b')},
                        {"fingerprint", 0x9e3779b97f4a7c15ull * i},
                        {"delta", -static_cast<std::int64_t>(i) * 1'000'003}};
    doc.threads[id] = ThreadEntry{"p" + std::to_string(i % 7), threads::Owner::owned(kEngine), std::move(record), i, {}};
  }
  const std::string file = encode(doc);
  // Guards the premise of the test. The blobs alone give 4,498,500 bytes for the first 3000
  // threads and 499,500 for the last 1000, together 4,998,000 against the 4,194,304 required here.
  ASSERT_GT(file.size(), std::size_t{4} << 20);
  // Comparing inside EXPECT_TRUE reports only a false result on failure; EXPECT_EQ would try to
  // print both multi-megabyte strings.
  EXPECT_TRUE(file == "{\"format\":1,\"hlcHigh\":null,\"store\":" + written(doc_to_value(doc)) + "}");
}

// Leaves out "format" and "hlcHigh", which the parser does not require. The argument is pasted in
// as raw JSON, so it may be of any kind or broken.
std::string file_with_store(std::string_view store) { return "{\"store\":" + std::string(store) + "}"; }
// The argument follows schemaVersion directly, so it is either empty or starts with a comma:
// ,"revision":3 gives {"store":{"schemaVersion":1,"revision":3}}.
std::string file_with_doc(std::string_view members) {
  return file_with_store("{\"schemaVersion\":1" + std::string(members) + "}");
}
// Puts one thread under the id t; the argument is the whole entry, braces included.
std::string file_with_thread(std::string_view thread) {
  return file_with_doc(",\"threads\":{\"t\":" + std::string(thread) + "}");
}
std::string file_with_catalog(std::string_view catalog) {
  return file_with_doc(",\"catalog\":" + std::string(catalog));
}
// Puts one task under the id k, three objects below the store: catalog, tasks, entry.
std::string file_with_task(std::string_view entry) {
  return file_with_catalog("{\"tasks\":{\"k\":" + std::string(entry) + "}}");
}

TEST(StoreCodec, RefusedFilesGiveTheirCode) {
  // Balanced and well-formed, but 126 arrays inside the file object and the store object make 128
  // levels of nesting, which the parser refuses.
  std::string deep = file_with_doc(",\"migratedFrom\":" + std::string(126, '[') + std::string(126, ']'));
  // "unparsable" means the bytes are not acceptable JSON text, "invalid" that the JSON has the
  // wrong shape. A form feed is not JSON whitespace, so it counts as trailing junk, and a byte
  // order mark is refused as well. Numbers must be written as unsigned integers: 1.0 and 1e3 are
  // refused although their values are whole, and 18446744073709551616 is one past the 64-bit
  // maximum. A member that may be absent is not thereby allowed to be null, as revision, engineId
  // and catalog show.
  const struct {
    std::string text;
    std::string_view code;
  } cases[] = {
      {"", "unparsable"},
      {" \n\t\r", "unparsable"},
      {file_with_doc("") + "x", "unparsable"},
      {file_with_doc("") + " {}", "unparsable"},
      {file_with_doc("") + "\f", "unparsable"},
      {"\xef\xbb\xbf" + file_with_doc(""), "unparsable"},
      {"{\"store\":", "unparsable"},
      {file_with_doc(",\"engineId\":\"\xff\""), "unparsable"},
      {file_with_doc(",\"revision\":01"), "unparsable"},
      {deep, "unparsable"},
      {"[]", "invalid"},
      {"\"store\"", "invalid"},
      {"{}", "invalid"},
      {"{\"hlcHigh\":\"x\"}", "invalid"},
      {file_with_store("null"), "invalid"},
      {file_with_store("[1]"), "invalid"},
      {file_with_store("{}"), "invalid"},
      {file_with_store("{\"schemaVersion\":null}"), "invalid"},
      {file_with_store("{\"schemaVersion\":-1}"), "invalid"},
      {file_with_doc(",\"revision\":-1"), "invalid"},
      {file_with_doc(",\"revision\":1.5"), "invalid"},
      {file_with_doc(",\"revision\":1.0"), "invalid"},
      {file_with_doc(",\"revision\":1e3"), "invalid"},
      {file_with_doc(",\"revision\":\"3\""), "invalid"},
      {file_with_doc(",\"revision\":null"), "invalid"},
      {file_with_doc(",\"revision\":18446744073709551616"), "invalid"},
      {file_with_doc(",\"engineId\":null"), "invalid"},
      {file_with_doc(",\"engineId\":5"), "invalid"},
      {file_with_doc(",\"catalog\":null"), "invalid"},
      {file_with_doc(",\"catalog\":[]"), "invalid"},
      {file_with_doc(",\"threads\":[]"), "invalid"},
      {file_with_doc(",\"threads\":{\"t\":null}"), "invalid"},
      {file_with_thread("{\"projectId\":\"p\"}"), "invalid"},
      {file_with_thread("{\"owner\":{\"state\":\"owned\"}}"), "invalid"},
      {file_with_thread("{\"projectId\":\"p\",\"owner\":null}"), "invalid"},
      {file_with_thread("{\"projectId\":null,\"owner\":{\"state\":\"owned\"}}"), "invalid"},
      {file_with_thread("{\"projectId\":\"p\",\"owner\":{\"state\":\"owned\"},\"record\":[]}"), "invalid"},
      {file_with_thread("{\"projectId\":\"p\",\"owner\":{\"state\":\"owned\"},\"record\":null}"), "invalid"},
      {file_with_thread("{\"projectId\":\"p\",\"owner\":{\"state\":\"owned\"},\"updatedAt\":-1}"), "invalid"},
      {file_with_thread("{\"projectId\":\"p\",\"owner\":{}}"), "invalid"},
      {file_with_thread("{\"projectId\":\"p\",\"owner\":{\"state\":\"x\",\"hostId\":5}}"), "invalid"},
      {file_with_task("{\"deleted\":{}}"), "invalid"},
      {file_with_task("{\"deleted\":\"x\"}"), "invalid"},
      {file_with_task("{\"deleted\":{\"hlc\":null}}"), "invalid"},
      {file_with_task("{\"fields\":[]}"), "invalid"},
      {file_with_task("{\"fields\":{\"f\":{\"value\":1}}}"), "invalid"},
      {file_with_task("{\"fields\":{\"f\":{\"value\":1,\"hlc\":5}}}"), "invalid"},
      {file_with_task("{\"fields\":{\"f\":null}}"), "invalid"},
      {file_with_task("[]"), "invalid"},
      {file_with_catalog("{\"projects\":{\"p\":{\"bindings\":{\"e\":{}}}}}"), "invalid"},
      {file_with_catalog("{\"settings\":null}"), "invalid"},
      {file_with_catalog("{\"settings\":{\"fields\":{\"s\":{\"value\":1}}}}"), "invalid"},
      {file_with_catalog("{\"order\":{\"projects\":{\"p\":1}}}"), "invalid"},
      {file_with_catalog("{\"order\":{\"hosts\":{\"h\":null}}}"), "invalid"},
      {file_with_catalog("{\"order\":{\"threads\":[]}}"), "invalid"},
      {file_with_catalog("{\"order\":null}"), "invalid"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_store_file(c.text);
    // error() may be read only when there is no value, so an accepted file is given a word that
    // matches neither code and the test fails with the text shown.
    EXPECT_EQ(parsed.has_value() ? std::string_view("accepted") : parsed.error(), c.code) << c.text;
  }
}

TEST(StoreCodec, AcceptedFilesReadAsTheyShould) {
  using Check = std::function<void(const ParsedStore&)>;
  // Compares through the encoder, which covers the whole document at once: a file with just a
  // schema version must equal an empty store whose engine id is "". The encoding is made without
  // the file's stamp, so hlc_high needs its own check.
  const Check is_empty = [](const ParsedStore& p) {
    EXPECT_EQ(encode(p.doc), encode(StoreDoc::empty("")));
    EXPECT_EQ(p.hlc_high, std::nullopt);
  };
  // The lenient side of the parser. An "hlcHigh" that is not a string reads as absent and does not
  // refuse the file, while a string is kept even if it is empty or no stamp. Format 2 and schema
  // version 7 pass because neither is judged here. Of two "store" members the last one counts, and
  // a revision of exactly 2^64-1 still fits.
  const struct {
    std::string text;
    Check check;
  } cases[] = {
      {file_with_doc(""), is_empty},
      {file_with_doc("") + "\n\r\n", is_empty},
      {" \t" + file_with_doc(""), is_empty},
      {"{\"hlcHigh\":null,\"store\":{\"schemaVersion\":1}}", is_empty},
      {"{\"hlcHigh\":5,\"store\":{\"schemaVersion\":1}}", is_empty},
      {"{\"hlcHigh\":\"\",\"store\":{\"schemaVersion\":1}}",
       [](const ParsedStore& p) { EXPECT_EQ(p.hlc_high, std::string()); }},
      {"{\"hlcHigh\":\"not a stamp\",\"store\":{\"schemaVersion\":1}}",
       [](const ParsedStore& p) { EXPECT_EQ(p.hlc_high, "not a stamp"); }},
      {"{\"format\":2,\"store\":{\"schemaVersion\":7}}",
       [](const ParsedStore& p) { EXPECT_EQ(p.doc.schema_version, 7u); }},
      {"{\"store\":{\"schemaVersion\":1},\"store\":{\"schemaVersion\":3}}",
       [](const ParsedStore& p) { EXPECT_EQ(p.doc.schema_version, 3u); }},
      {file_with_doc(",\"revision\":18446744073709551615"),
       [](const ParsedStore& p) { EXPECT_EQ(p.doc.revision, std::numeric_limits<std::uint64_t>::max()); }},
      {file_with_doc(",\"migratedFrom\":null"), is_empty},
      {file_with_doc(",\"migratedFrom\":[{\"b\":1,\"a\":2}]"),
       [](const ParsedStore& p) { EXPECT_EQ(written(p.doc.migrated_from), R"([{"b":1,"a":2}])"); }},
      {file_with_thread("{\"projectId\":\"p\",\"owner\":{\"state\":\"\",\"engineId\":null}}"),
       [](const ParsedStore& p) {
         // "state" has to be a string but may be empty. The absent record and updatedAt read as an
         // empty object and 0.
         const auto& t = p.doc.threads.at("t");
         EXPECT_EQ(t.owner.state, "");
         EXPECT_EQ(t.owner.engine_id, std::nullopt);
         EXPECT_TRUE(t.record.empty());
         EXPECT_EQ(t.updated_at, 0u);
       }},
      {file_with_task("{\"deleted\":null,\"fields\":{\"f\":{\"hlc\":\"x\"}}}"),
       [](const ParsedStore& p) {
         // A field needs its "hlc" but not its "value", which then reads as null.
         const auto& k = p.doc.catalog.tasks.at("k");
         EXPECT_FALSE(k.deleted.has_value());
         EXPECT_TRUE(k.fields.at("f").value.is_null());
         EXPECT_EQ(k.fields.at("f").hlc, "x");
       }},
      {file_with_catalog("{\"order\":{\"hosts\":{\"h\":\"\"}},\"tasks\":{\"\":{}}}"),
       [](const ParsedStore& p) {
         // Empty strings are accepted both as an order value and as a record id; the parser gives
         // them no special meaning.
         EXPECT_EQ(p.doc.catalog.order.hosts.at("h"), "");
         EXPECT_EQ(p.doc.catalog.tasks.count(""), 1u);
       }},
      // The later of two entries under one id is the one read, even when the
      // earlier one would not read at all.
      {file_with_catalog("{\"projects\":{\"p\":{\"deleted\":{}},\"q\":{},\"p\":{\"fields\":{\"f\":{\"hlc\":\"s\"}}}}}"),
       [](const ParsedStore& p) {
         // Nothing of the first p is merged into the second: its "deleted" is null here. Had the
         // first been read, the file would be refused, since a "deleted" object without "hlc" is
         // invalid.
         EXPECT_EQ(written(doc_to_value(p.doc).at("catalog").at("projects")),
                   R"({"p":{"fields":{"f":{"value":null,"hlc":"s"}},"bindings":{},"deleted":null},)"
                   R"("q":{"fields":{},"bindings":{},"deleted":null}})");
       }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas shared by several cases, so the trace is what tells which file
    // text a failure belongs to.
    SCOPED_TRACE(c.text);
    const auto parsed = parse_store_file(c.text);
    // Ends the whole test at the first refused file, because the check below dereferences parsed.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    c.check(*parsed);
  }
}

TEST(StoreCodec, ReadOwnerKeepsExtrasAndRefusesBadShapes) {
  auto owner = read_owner(boost::json::parse(R"({"k":[1],"hostId":"h","state":"claimed","engineId":null})"));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->state, "claimed");
  EXPECT_EQ(owner->engine_id, std::nullopt);
  EXPECT_EQ(owner->host_id, "h");
  // Only members other than the three named ones land in extra; a named one left there would be
  // written twice.
  EXPECT_EQ(written(owner->extra), R"({"k":[1]})");
  // Each text is well-formed JSON, as boost::json::parse throws on anything else and the refusal
  // has to come from read_owner. "state" must be present and a string, while the two ids may also
  // be null or absent.
  for (const char* bad : {"null", "[]", "\"owned\"", "{}", R"({"state":5})", R"({"state":null})",
                          R"({"state":"a","engineId":1})", R"({"state":"a","hostId":{}})"}) {
    EXPECT_FALSE(read_owner(boost::json::parse(bad)).has_value()) << bad;
  }
}

// Gives each test a fresh directory of its own, so tests can use the same file names without
// meeting each other's files.
class StoreFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "codec_test-XXXXXX").string();
    // mkdtemp creates the directory and replaces the X characters inside the string's own buffer,
    // so the name is valid only after this call and is copied to dir_ then.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Creates or replaces the file. The stream is closed when it goes out of scope, so the bytes can
  // be read as soon as put returns; binary mode keeps line ends as they are.
  void put(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  // Returns "" for a missing file as well as for an empty one, so comparing with non-empty text
  // also proves that the file exists.
  static std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

TEST_F(StoreFileTest, ReadStoreFileGivesTheDocumentAndItsLength) {
  put(dir_ / "store.json", kRichInput);
  auto read = read_store_file(dir_ / "store.json");
  ASSERT_TRUE(read.has_value()) << read.error();
  // The length is that of the file as it lies on disk, with its spaces, line breaks and the
  // dropped "note", not of the document encoded again.
  EXPECT_EQ(read->bytes, kRichInput.size());
  EXPECT_EQ(read->hlc_high, "1700000000000-0009-0123abcd");
  EXPECT_EQ(read->doc.revision, 42u);

  // The two files separate the codes: this one is proper JSON without a schemaVersion, the next
  // one is cut off after its first brace.
  put(dir_ / "bad.json", "{\"store\":{}}");
  put(dir_ / "junk.json", "{");
  EXPECT_EQ(read_store_file(dir_ / "bad.json").error(), "invalid");
  EXPECT_EQ(read_store_file(dir_ / "junk.json").error(), "unparsable");
  EXPECT_EQ(read_store_file(dir_ / "missing.json").error(), "unreadable");
  // A directory exists but cannot be read as a file, so it gets the same code as a missing one.
  EXPECT_EQ(read_store_file(dir_).error(), "unreadable");
}

TEST_F(StoreFileTest, EncodeStoreFileWritesTheEncodedBytes) {
  auto parsed = parse_store_file(kRichInput);
  ASSERT_TRUE(parsed.has_value());
  // The same stamp and node that rewrite takes from the input, built by hand: 1700000000000 and 9
  // are written as 1700000000000-0009-0123abcd, the "hlcHigh" of kRichOutput.
  const hlc::Clock clock{hlc::Stamp{1'700'000'000'000, 9}, "0123abcd"};
  const auto file = dir_ / "store.json";
  // An older file is already in place, so the write has to replace its content completely.
  put(file, "old");
  ASSERT_TRUE(encode_store_file(dir_, file, parsed->doc, clock).has_value());
  EXPECT_EQ(contents(file), kRichOutput);
  EXPECT_EQ(rewrite(contents(file)), kRichOutput);

  // A store directory that does not exist is an error, not an exception.
  EXPECT_FALSE(encode_store_file(dir_ / "nope", dir_ / "nope" / "store.json", parsed->doc, clock).has_value());
}

}  // namespace
}  // namespace store
