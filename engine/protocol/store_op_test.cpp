// Store operations: reading the wire form with its two refusals, and writing it
// back so that it reads to an equal operation.
#include "engine/protocol/store_op.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace protocol::store_op_test {
namespace {

using namespace store_op;

// The operation as to_wire writes it (compact, in written order), or the refusal word.
std::string read(std::string_view text) {
  const json::Value input = boost::json::parse(text);
  auto op = StoreOp::from_wire(input);
  if (!op) return std::string(op.error());
  return boost::json::serialize(StoreOp::to_wire(*op));
}

struct Row {
  std::string_view input;
  std::string_view want;  // the operation written back, or the refusal word
};

TEST(StoreOpFromWire, ReadsDefaultsAndRefusesAsTheTableSays) {
  const std::vector<Row> rows = {
      // absent "id" and "value" take their defaults; a null "value" is the same
      {R"({"op":"catalogSet","kind":"projects","field":"name"})",
       R"({"op":"catalogSet","kind":"projects","id":"","field":"name","value":null})"},
      {R"({"value":null,"field":"f","kind":"settings","op":"catalogSet"})",
       R"({"op":"catalogSet","kind":"settings","id":"","field":"f","value":null})"},
      {R"({"op":"catalogSet","kind":"projects","id":null,"field":"f"})", "malformed"},
      {R"({"op":"catalogSet","kind":"projects","id":"p"})", "malformed"},
      {R"({"op":"bindingSet","projectId":"p","engineId":"e"})",
       R"({"op":"bindingSet","projectId":"p","engineId":"e","value":null})"},
      {R"({"op":"bindingSet","projectId":"p","value":1})", "malformed"},
      // "key": null and absent are none; "" passes for the catalog to judge; a number fails
      {R"({"op":"orderSet","list":"threads","id":"t","key":null})",
       R"({"op":"orderSet","list":"threads","id":"t","key":null})"},
      {R"({"op":"orderSet","list":"threads","id":"t"})", R"({"op":"orderSet","list":"threads","id":"t","key":null})"},
      {R"({"op":"orderSet","list":"threads","id":"t","key":""})",
       R"({"op":"orderSet","list":"threads","id":"t","key":""})"},
      {R"({"op":"orderSet","list":"threads","id":"t","key":5})", "malformed"},
      // "fields": absent is empty; null and arrays fail
      {R"({"op":"threadPatch","id":"t"})", R"({"op":"threadPatch","id":"t","fields":{}})"},
      {R"({"op":"threadPatch","id":"t","fields":null})", "malformed"},
      {R"({"op":"threadPatch","id":"t","fields":[]})", "malformed"},
      // any-value fields: required ones must be present, null counts as present
      {R"({"op":"ownerSet","id":"t"})", "malformed"},
      {R"({"op":"ownerSet","id":"t","owner":null})", R"({"op":"ownerSet","id":"t","owner":null})"},
      {R"({"op":"threadUpsert","record":{"id":"t"}})", "malformed"},
      {R"({"op":"threadUpsert","projectId":"p"})", "malformed"},
      {R"({"projectId":"p","op":"threadUpsert","record":[1]})",
       R"({"op":"threadUpsert","record":[1],"projectId":"p"})"},
      // members of other kinds or of none are ignored
      {R"({"op":"catalogDelete","kind":"tasks","id":"x","field":"f","value":3,"list":"y","zzz":{}})",
       R"({"op":"catalogDelete","kind":"tasks","id":"x"})"},
      {R"({"op":"catalogDelete","kind":"tasks","id":7})", "malformed"},
      {R"({"op":"catalogDelete","kind":null,"id":"x"})", "malformed"},
      {R"({"id":"t","op":"threadDelete"})", R"({"op":"threadDelete","id":"t"})"},
      // the tag: exact match, else unknownOp; no string tag at all is malformed
      {R"({"op":"CatalogSet","kind":"projects","field":"f"})", "unknownOp"},
      {R"({"op":"catalog"})", "unknownOp"},
      {R"({"op":"threadDeleteX","id":"t"})", "unknownOp"},
      {R"({"op":""})", "unknownOp"},
      {R"({"op":3})", "malformed"},
      {R"({"op":null})", "malformed"},
      {R"({"kind":"projects"})", "malformed"},
      {R"(["catalogSet","projects","","f",1])", "malformed"},
      {R"("catalogSet")", "malformed"},
      {R"(null)", "malformed"},
  };
  for (const Row& row : rows) EXPECT_EQ(read(row.input), row.want) << row.input;
}

TEST(StoreOpToWire, EveryKindReadsBackEqualWithItsMembersInDeclarationOrder) {
  json::Object fields;
  fields.emplace("title", "b");
  fields.emplace("archived", nullptr);
  fields.emplace("a", json::Array{1, -2, 2.5});
  json::Object record;
  record.emplace("id", "t1");
  record.emplace("z", 1);
  record.emplace("a", json::Object{{"nested", true}});

  struct Case {
    StoreOp op;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {CatalogSet{"projects", "", "name", nullptr},
       R"({"op":"catalogSet","kind":"projects","id":"","field":"name","value":null})"},
      {CatalogSet{"workspace", "", "w", json::Value(record)},
       R"({"op":"catalogSet","kind":"workspace","id":"","field":"w","value":{"id":"t1","z":1,"a":{"nested":true}}})"},
      {CatalogDelete{"hosts", "h"}, R"({"op":"catalogDelete","kind":"hosts","id":"h"})"},
      {BindingSet{"p", "e", 18446744073709551615ULL},
       R"({"op":"bindingSet","projectId":"p","engineId":"e","value":18446744073709551615})"},
      {OrderSet{"tasks", "x", std::nullopt}, R"({"op":"orderSet","list":"tasks","id":"x","key":null})"},
      {OrderSet{"tasks", "x", "a0"}, R"({"op":"orderSet","list":"tasks","id":"x","key":"a0"})"},
      {ThreadUpsert{json::Value(record), "p"},
       R"({"op":"threadUpsert","record":{"id":"t1","z":1,"a":{"nested":true}},"projectId":"p"})"},
      {ThreadPatch{"t1", fields},
       R"({"op":"threadPatch","id":"t1","fields":{"title":"b","archived":null,"a":[1,-2,2.5E0]}})"},
      {ThreadPatch{"t1", {}}, R"({"op":"threadPatch","id":"t1","fields":{}})"},
      {ThreadDelete{"t1"}, R"({"op":"threadDelete","id":"t1"})"},
      {OwnerSet{"t1", json::Value(json::Object{{"state", "owned"}})},
       R"({"op":"ownerSet","id":"t1","owner":{"state":"owned"}})"},
  };
  for (const Case& c : cases) {
    const json::Value wire = StoreOp::to_wire(c.op);
    EXPECT_EQ(boost::json::serialize(wire), c.written);
    auto back = StoreOp::from_wire(wire);
    ASSERT_TRUE(back.has_value()) << c.written;
    EXPECT_EQ(*back, c.op) << c.written;
    EXPECT_EQ(back->tag(), wire.at("op").as_string());
  }
}

}  // namespace
}  // namespace protocol::store_op_test
