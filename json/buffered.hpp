// A JSON value exactly as read, before any record is read from it: every kind
// kept apart and object members kept in reading order, duplicates included.
// Record readers (record.hpp) take their fields from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

namespace json {

enum class Kind : std::uint8_t {
  null,
  boolean,
  uint,  // non-negative integer that fits 64 bits unsigned
  sint,  // negative integer that fits 64 bits signed
  real,  // written with a fraction or an exponent, or an integer too large for 64 bits
  string,
  array,
  object,
};

struct Member;

// A buffered value is a small handle (16 bytes). Its strings, elements and
// members live in the input text or in the Arena it was read with; the caller
// keeps both alive while the value is in use. Copying a Buffered copies the
// handle only.
class Buffered {
 public:
  Buffered() = default;  // null

  static Buffered null() { return {}; }
  static Buffered boolean(bool b);
  static Buffered uint(std::uint64_t u);
  static Buffered sint(std::int64_t i);
  static Buffered real(double d);
  static Buffered string(std::string_view s);
  static Buffered array(std::span<const Buffered> items);
  static Buffered object(std::span<const Member> members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }

  // Accessors; each may only be called for its own kind.
  bool as_bool() const { return b_; }
  std::uint64_t as_uint() const { return u_; }
  std::int64_t as_sint() const { return i_; }
  double as_real() const { return d_; }
  std::string_view as_string() const { return {s_, size_}; }
  std::span<const Buffered> items() const { return {a_, size_}; }
  std::span<const Member> members() const;

 private:
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_ = 0;
    double d_;
    const char* s_;
    const Buffered* a_;
    const Member* m_;
  };
  std::uint32_t size_ = 0;  // length of the string, array or object
  Kind kind_ = Kind::null;
};

struct Member {
  std::string_view key;
  Buffered value;
};

// Storage for unescaped strings and for the element and member arrays of
// buffered values. One arena serves one read (one message); it frees
// everything at once when destroyed.
class Arena {
 public:
  Arena() : resource_(initial_, sizeof initial_) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  std::pmr::memory_resource* resource() { return &resource_; }
  void* allocate(std::size_t bytes, std::size_t align) { return resource_.allocate(bytes, align); }

 private:
  alignas(std::max_align_t) std::byte initial_[2048];  // most messages fit here
  std::pmr::monotonic_buffer_resource resource_;
};

inline std::span<const Member> Buffered::members() const { return {m_, size_}; }

inline Buffered Buffered::boolean(bool b) {
  Buffered v;
  v.kind_ = Kind::boolean;
  v.b_ = b;
  return v;
}
inline Buffered Buffered::uint(std::uint64_t u) {
  Buffered v;
  v.kind_ = Kind::uint;
  v.u_ = u;
  return v;
}
inline Buffered Buffered::sint(std::int64_t i) {
  Buffered v;
  v.kind_ = Kind::sint;
  v.i_ = i;
  return v;
}
inline Buffered Buffered::real(double d) {
  Buffered v;
  v.kind_ = Kind::real;
  v.d_ = d;
  return v;
}
inline Buffered Buffered::string(std::string_view s) {
  Buffered v;
  v.kind_ = Kind::string;
  v.s_ = s.data();
  v.size_ = static_cast<std::uint32_t>(s.size());
  return v;
}
inline Buffered Buffered::array(std::span<const Buffered> items) {
  Buffered v;
  v.kind_ = Kind::array;
  v.a_ = items.data();
  v.size_ = static_cast<std::uint32_t>(items.size());
  return v;
}
inline Buffered Buffered::object(std::span<const Member> members) {
  Buffered v;
  v.kind_ = Kind::object;
  v.m_ = members.data();
  v.size_ = static_cast<std::uint32_t>(members.size());
  return v;
}

}  // namespace json
