// Seeded mutations of engine `hydrated` frames: the decoder never crashes,
// the fast path takes a frame exactly when the full reader takes it as a
// `hydrated` message, and then both read the same content.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/hydrated_fast.hpp"
#include "engine/protocol/hydrated_test_support.hpp"
#include "engine/protocol/raw_record.hpp"
#include "engine/protocol/read_server_msg.hpp"

namespace protocol {
namespace {

// Deterministic draws: the engine's sequence alone, no library distribution.
class FuzzDraw {
 public:
  explicit FuzzDraw(std::uint64_t seed) : rng_(seed) {}
  // Zero for n == 0 comes back without touching the engine, so below(0) does not advance the
  // sequence; otherwise the result lies in [0, n).
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }
  // N is deduced from the array, so the index always stays inside it and the returned reference
  // points at the table's own element.
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::mt19937_64 rng_;
};

// String bodies already in JSON form, pasted between quotes as they stand: "a\\nb" is the four
// bytes a, backslash, n, b, which JSON reads with a newline. Every escape is complete within its
// entry, so joined entries stay well formed.
constexpr std::string_view kFuzzTexts[] = {
    "user", "tool_use", "caf\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80", "a\\nb", "q\\\"q", "back\\\\slash",
    "\\u00e9t\\u00e9", "\\ud83d\\ude00", "\\/", "tab\\there", "",
};
constexpr std::string_view kFuzzKeys[] = {"type", "message", "content", "__proto__", "\\u005f_proto__", "uuid", "a", "a"};
// All of these are valid and finite: 1e-400 underflows rather than overflows, and the 30-digit
// integer is too long for 64 bits, so the scan treats it as floating point.
constexpr std::string_view kFuzzNumbers[] = {"0",    "-1",    "3.25",  "1e5",   "-0",
                                             "2E-3", "1e-400", "18446744073709551615", "123456789012345678901234567890"};
// Fragments that break a frame or bend it: lone surrogates, ill-formed UTF-8, an overflowing
// 1e400, and whole members that can repeat a key. None is empty, which mutate relies on when it
// takes byte [0].
constexpr std::string_view kFuzzSnippets[] = {
    "\"",     "\\",     "\\u",     "\\ud800", "\\udc00", "1e400", ",",      "]",  "}",   "{",  "[",
    " ",      "\n",     "\x01",    "\xff",    "\xc3",    "\xed\xa0\x80", "\xc0\xaf", "0", "-", ".", "e",
    "null",   "\"__proto__\":1,", "\"skipped\":1,", "\"records\":[],", "\"type\":\"hydrated\",", ":", "\\u005f",
};

class FuzzRecords {
 public:
  explicit FuzzRecords(FuzzDraw& draw) : draw_(draw) {}

  std::string record() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  // Called only inside containers, so a record begins and ends with its value's own bytes.
  void space(std::string& out) {
    if (draw_.one_in(6)) out += draw_.one_in(2) ? " " : "\n\t ";
  }
  void text(std::string& out, std::string_view body) {
    out += '"';
    out += body;
    out += '"';
  }
  void value(std::string& out, int depth) {
    // From depth 4 on only the scalar kinds 3 to 5 remain, which ends the recursion: containers
    // nest at most four deep. Above that, kinds 1 and 2 make arrays twice as likely as objects.
    const std::size_t kind = depth >= 4 ? 3 + draw_.below(3) : draw_.below(6);
    if (kind == 0) {
      out += '{';
      const std::size_t n = draw_.below(5);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        space(out);
        text(out, draw_.pick(kFuzzKeys));
        space(out);
        out += ':';
        space(out);
        value(out, depth + 1);
        space(out);
      }
      out += '}';
    } else if (kind == 1 || kind == 2) {
      out += '[';
      const std::size_t n = draw_.below(4);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        space(out);
        value(out, depth + 1);
        space(out);
      }
      out += ']';
    } else if (kind == 3) {
      std::string body;
      const std::size_t n = 1 + draw_.below(4);
      for (std::size_t i = 0; i < n; ++i) body += draw_.pick(kFuzzTexts);
      text(out, body);
    } else if (kind == 4) {
      out += draw_.pick(kFuzzNumbers);
    } else {
      constexpr std::string_view kWords[] = {"true", "false", "null"};
      out += draw_.pick(kWords);
    }
  }

  FuzzDraw& draw_;
};

// Applies one random edit; the result may or may not still be a readable frame.
void mutate(std::string& frame, FuzzDraw& draw) {
  const std::size_t at = draw.below(frame.size() + 1);
  switch (draw.below(4)) {
    case 0:
      // `at` may equal the size, where there is no byte to replace. Only the snippet's first byte
      // is used.
      if (at < frame.size()) frame[at] = draw.pick(kFuzzSnippets)[0];
      break;
    case 1:
      frame.insert(at, draw.pick(kFuzzSnippets));
      break;
    case 2:
      // erase clips the count at the end of the frame, and at == size() removes nothing.
      frame.erase(at, 1 + draw.below(8));
      break;
    default:
      // substr returns a separate string, so inserting a piece of the frame into itself is sound;
      // an empty frame gives offset 0 and an empty piece.
      frame.insert(at, frame.substr(draw.below(frame.size()), 1 + draw.below(12)));
      break;
  }
}

TEST(HydratedFastPathFuzz, SeededMutationsReadAsTheFullReaderReadsThem) {
  // The record builder and the mutations share this one sequence, so an added or removed draw
  // changes the frames after it.
  FuzzDraw draw(20260412);
  FuzzRecords records(draw);
  std::size_t fast_taken = 0;
  std::size_t mutated_taken = 0;
  constexpr int kFrames = 4000;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<std::string> texts;
    const std::size_t n = draw.below(5);
    for (std::size_t k = 0; k < n; ++k) texts.push_back(records.record());
    const std::string agent(1 + draw.below(24), 'a');
    std::string frame = hydrated_testing::engine_frame(agent, hydrated_testing::raw_page(texts));
    const bool mutated = !draw.one_in(8);
    if (mutated) {
      const std::size_t changes = 1 + draw.below(3);
      for (std::size_t k = 0; k < changes; ++k) mutate(frame, draw);
    }
    SCOPED_TRACE(testing::Message() << "frame " << i << ": " << frame);

    const auto fast = decode_hydrated_fast(frame);
    const auto full = decode_server_envelope_in_full(frame);
    const auto got = decode_server_envelope(frame);
    // Agreement on success is settled first, so that a later *full or *got is read only when both
    // hold a value.
    ASSERT_EQ(got.has_value(), full.has_value());
    const bool full_hydrated = full.has_value() && std::holds_alternative<Hydrated>(full->msg);
    // The fast path takes what the full reader takes as `hydrated` (the
    // engine writes "msg" as an object), and nothing else.
    ASSERT_EQ(fast.has_value(), full_hydrated);
    if (!fast) continue;
    ++fast_taken;
    if (mutated) ++mutated_taken;
    hydrated_testing::expect_same_reading(*fast, *full);
    // The general decoder's result is held to raw records only when the frame shows the tag;
    // otherwise just its success is compared.
    if (shows_hydrated_tag(frame)) hydrated_testing::expect_same_reading(*got, *full);
    if (!mutated) {
      // An engine frame untouched: every record as RawRecord::from_wire keeps
      // its element, byte for byte unless it repeats "__proto__".
      const auto& h = std::get<Hydrated>(fast->msg);
      ASSERT_EQ(h.records.size(), texts.size());
      for (std::size_t k = 0; k < texts.size(); ++k) {
        const std::string& kept = std::get<RawRecord>(h.records[k]).text;
        EXPECT_EQ(kept, RawRecord::from_wire(texts[k]).text);
        if (kept != texts[k]) {
          EXPECT_TRUE(has_duplicate_proto_key(texts[k])) << texts[k] << "\n  became " << kept;
        }
      }
    }
    // A fatal assertion inside expect_same_reading leaves only that helper, so the loop has to
    // stop here itself.
    if (testing::Test::HasFatalFailure()) return;
  }
  // The loop reaches both sides: mutated frames the fast path still takes, and many it does not.
  EXPECT_GT(mutated_taken, 100u);
  // The bound is 3000 of 4000 frames, counting the untouched ones too.
  EXPECT_LT(fast_taken, static_cast<std::size_t>(kFrames) * 3 / 4);
}

}  // namespace
}  // namespace protocol
