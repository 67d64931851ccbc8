// A token writer (the calls of json::Writer) that builds a JSON document in
// memory: objects keep insertion order, and a key inserted again replaces its
// value in the key's first position. Used to build the file form.
#pragma once

#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace workspace {

class ValueBuilder {
 public:
  ValueBuilder() = default;
  ValueBuilder(const ValueBuilder&) = delete;
  ValueBuilder& operator=(const ValueBuilder&) = delete;

  void begin_object() { open_.push_back(&place(json::Value(json::Object()))); }
  void begin_array() { open_.push_back(&place(json::Value(json::Array()))); }
  void end_object() { open_.pop_back(); }
  void end_array() { open_.pop_back(); }
  void key(std::string_view k) { key_.assign(k); }
  void string(std::string_view s) { place(json::Value(json::String(s))); }
  void u64(std::uint64_t u) { place(json::Value(u)); }
  void i64(std::int64_t i) { place(json::Value(i)); }
  void f64(double d) { place(json::Value(d)); }
  void boolean(bool b) { place(json::Value(b)); }
  void null() { place(json::Value(nullptr)); }

  // The built document; the builder is spent.
  json::Value take() { return std::move(root_); }

 private:
  // Puts `v` into the innermost open container (after the pending key in an
  // object) and gives its place. Only the innermost container grows, so the
  // places of the open containers stay valid.
  json::Value& place(json::Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    json::Value& top = *open_.back();
    if (top.is_array()) return top.get_array().emplace_back(std::move(v));
    auto [it, inserted] = top.get_object().insert_or_assign(key_, std::move(v));
    return it->value();
  }

  json::Value root_;
  std::vector<json::Value*> open_;  // the containers being filled, innermost last
  std::string key_;                 // key of the next object member
};

}  // namespace workspace
