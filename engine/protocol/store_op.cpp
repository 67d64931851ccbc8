/*
 * Translates store operations between their JSON form and the StoreOp variant. Reading finds the
 * "op" tag in a table whose position is the variant index, then lets a field reader fill in that
 * kind's members and checks once at the end whether any was bad. Writing goes the other way, from
 * the variant index to the tag and then through a visit that adds the members. The tag table, the
 * numbered cases of read_kind and the variant must therefore keep the same order.
 */
#include "engine/protocol/store_op.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

namespace protocol {
namespace {

using namespace store_op;

// The two errors from_wire can return. They view string literals, so callers can hold on to them.
constexpr std::string_view kMalformed = "malformed";
constexpr std::string_view kUnknownOp = "unknownOp";

// In variant order.
constexpr std::array<std::string_view, 8> kTags = {
    "catalogSet", "catalogDelete", "bindingSet", "orderSet", "threadUpsert", "threadPatch", "threadDelete", "ownerSet",
};
// Checks the count only; two tags in the wrong order would still compile.
static_assert(kTags.size() == std::variant_size_v<StoreOp::variant>);

// Borrows the characters of the string, so the view is valid only while that string lives
// unchanged.
std::string_view view(const json::String& s) { return {s.data(), s.size()}; }

// Reads the members of one operation object. Each reader marks the whole
// operation bad instead of failing on its own, so a kind's reader stays a
// plain list of fields.
class FieldReader {
 public:
  explicit FieldReader(const json::Object& object) : object_(object) {}

  bool ok() const { return ok_; }

  // Absent, null and any other kind than a string are all bad; an empty string passes.
  std::string required_string(std::string_view key) {
    const json::Value* v = object_.if_contains(key);
    if (v == nullptr) return bad<std::string>();
    return string_of(*v);
  }

  // Only an absent key gives the empty string. A null is present and not a string, so it is bad.
  std::string defaulted_string(std::string_view key) {
    const json::Value* v = object_.if_contains(key);
    if (v == nullptr) return {};
    return string_of(*v);
  }

  // Null counts as given; absent is null.
  json::Value any_or_null(std::string_view key) {
    const json::Value* v = object_.if_contains(key);
    return v == nullptr ? json::Value() : *v;
  }

  // Asks only for presence: an explicit null is accepted, an absent key is not.
  json::Value required_any(std::string_view key) {
    const json::Value* v = object_.if_contains(key);
    if (v == nullptr) return bad<json::Value>();
    return *v;
  }

  // Absent or null: none.
  std::optional<std::string> optional_string(std::string_view key) {
    const json::Value* v = object_.if_contains(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return string_of(*v);
  }

  // Absent: empty; null or any other kind is bad.
  json::Object defaulted_object(std::string_view key) {
    const json::Value* v = object_.if_contains(key);
    if (v == nullptr) return {};
    if (!v->is_object()) return bad<json::Object>();
    return v->get_object();
  }

 private:
  template <class T>
  T bad() {
    ok_ = false;
    return T();
  }

  std::string string_of(const json::Value& v) {
    if (!v.is_string()) return bad<std::string>();
    return std::string(view(v.get_string()));
  }

  // Borrowed: the object has to outlive the reader. The values handed out are copies.
  const json::Object& object_;
  // Goes from true to false and never back, so one bad field spoils the operation even if later
  // ones are fine.
  bool ok_ = true;
};

// Fills in the kind at a variant index. The caller must have checked that the index is below 8, as
// the default case takes anything from 7 up. The result counts only if the reader is still ok
// afterwards.
StoreOp read_kind(std::size_t index, FieldReader& r) {
  switch (index) {
    case 0: {
      CatalogSet op;
      op.kind = r.required_string("kind");
      op.id = r.defaulted_string("id");
      op.field = r.required_string("field");
      // A missing value and a null one give the same operation here.
      op.value = r.any_or_null("value");
      return op;
    }
    case 1: {
      CatalogDelete op;
      op.kind = r.required_string("kind");
      op.id = r.required_string("id");
      return op;
    }
    case 2: {
      BindingSet op;
      op.project_id = r.required_string("projectId");
      op.engine_id = r.required_string("engineId");
      op.value = r.any_or_null("value");
      return op;
    }
    case 3: {
      OrderSet op;
      op.list = r.required_string("list");
      op.id = r.required_string("id");
      // A number such as 5 is bad, while null and a missing key both mean no key.
      op.key = r.optional_string("key");
      return op;
    }
    case 4: {
      ThreadUpsert op;
      op.record = r.required_any("record");
      op.project_id = r.required_string("projectId");
      return op;
    }
    case 5: {
      ThreadPatch op;
      op.id = r.required_string("id");
      op.fields = r.defaulted_object("fields");
      return op;
    }
    case 6:
      return ThreadDelete{r.required_string("id")};
    default: {
      OwnerSet op;
      op.id = r.required_string("id");
      op.owner = r.required_any("owner");
      return op;
    }
  }
}

// Joins the lambdas into one visitor whose call operator is overloaded by kind.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Turns an unset text into an explicit null, which optional_string reads back as unset.
json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(json::String(*s)) : json::Value();
}

// Builds the object with "op" first. Members that may be missing on reading are written out: a
// catalogSet read without an id goes out with "id":"".
json::Object wire_object(const StoreOp& op) {
  json::Object o;
  o.emplace("op", op.tag());
  std::visit(Overloaded{
                 [&](const CatalogSet& s) {
                   o.emplace("kind", s.kind);
                   o.emplace("id", s.id);
                   o.emplace("field", s.field);
                   o.emplace("value", s.value);
                 },
                 [&](const CatalogDelete& s) {
                   o.emplace("kind", s.kind);
                   o.emplace("id", s.id);
                 },
                 [&](const BindingSet& s) {
                   o.emplace("projectId", s.project_id);
                   o.emplace("engineId", s.engine_id);
                   o.emplace("value", s.value);
                 },
                 [&](const OrderSet& s) {
                   o.emplace("list", s.list);
                   o.emplace("id", s.id);
                   o.emplace("key", optional_text(s.key));
                 },
                 [&](const ThreadUpsert& s) {
                   o.emplace("record", s.record);
                   o.emplace("projectId", s.project_id);
                 },
                 [&](const ThreadPatch& s) {
                   o.emplace("id", s.id);
                   o.emplace("fields", s.fields);
                 },
                 [&](const ThreadDelete& s) { o.emplace("id", s.id); },
                 [&](const OwnerSet& s) {
                   o.emplace("id", s.id);
                   o.emplace("owner", s.owner);
                 },
             },
             static_cast<const StoreOp::variant&>(op));
  return o;
}

}  // namespace

std::string_view StoreOp::tag() const { return kTags[index()]; }

// The tag is settled before any field is read, so an unknown op with missing fields gives
// unknownOp, not malformed. Members that the kind does not read are ignored.
std::expected<StoreOp, std::string_view> StoreOp::from_wire(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::unexpected(kMalformed);
  const json::Value* op = object->if_contains("op");
  if (op == nullptr || !op->is_string()) return std::unexpected(kMalformed);
  const std::string_view tag = view(op->get_string());
  // Ends at the size of the table when no tag matches; the comparison is exact, including case.
  std::size_t index = 0;
  while (index < kTags.size() && kTags[index] != tag) ++index;
  if (index == kTags.size()) return std::unexpected(kUnknownOp);

  FieldReader reader(*object);
  StoreOp result = read_kind(index, reader);
  // Has to come after read_kind, since that is what sets the flag.
  if (!reader.ok()) return std::unexpected(kMalformed);
  return result;
}

json::Value StoreOp::to_wire(const StoreOp& op) {
  // Only allocation can throw here; the contract is a null value then.
  try {
    return wire_object(op);
  } catch (const std::exception&) {
    return json::Value();
  }
}

}  // namespace protocol
