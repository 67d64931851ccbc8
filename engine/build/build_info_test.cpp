/*
 * Checks the file digest against fixed values and a second FNV-1a written here, then the running
 * executable's id, the JSON text and the number parser. The digest tests write their files into a
 * temporary directory, so each one controls the exact bytes being hashed.
 */
#include "engine/build/build_info.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

fs::path write_file(const fs::path& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anyone hashes it.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

std::string fmt_hex(std::uint64_t h) {
  // Sixteen digits and the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

TEST(BinaryBuildId, KnownDigests) {
  testing_support::TempDir dir;
  struct Case {
    std::string bytes;
    std::string id;
  } cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::binary_build_id(write_file(dir.path() / "f", c.bytes)), c.id) << c.bytes;
  }
}

TEST(BinaryBuildId, KeepsLeadingZeros) {
  // Find a short content whose digest has a zero top nibble.
  std::string bytes;
  // About one digest in sixteen starts with a zero nibble, so the search ends after a few tries.
  for (int i = 0;; ++i) {
    bytes = std::to_string(i);
    if (fnv1a(bytes) >> 60 == 0) break;
  }
  testing_support::TempDir dir;
  auto id = protocol::binary_build_id(write_file(dir.path() / "f", bytes));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  EXPECT_EQ(id->front(), '0');
}

TEST(BinaryBuildId, SpansChunksAndFollowsContentNotPath) {
  testing_support::TempDir dir;
  // Three full reads of 65536 bytes make 196608, leaving 3392 for a fourth.
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  auto a = protocol::binary_build_id(write_file(dir.path() / "a", big));
  auto b = protocol::binary_build_id(write_file(dir.path() / "b", big));
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(*a, fmt_hex(fnv1a(big)));
  // Flips one bit in the third chunk, which covers offsets 131072 to 196607.
  big[150'000] ^= 1;
  EXPECT_NE(protocol::binary_build_id(write_file(dir.path() / "b", big)), a);
}

TEST(BinaryBuildId, UnreadableGivesNone) {
  testing_support::TempDir dir;
  EXPECT_FALSE(protocol::binary_build_id(dir.path() / "missing"));
  EXPECT_FALSE(protocol::binary_build_id(dir.path()));  // opens, but reading a directory fails
  // The explicit length keeps the NUL inside the string; a plain literal would end at "a".
  EXPECT_FALSE(protocol::binary_build_id(std::string("a\0b", 3)));
}

TEST(EngineBuildId, IsTheDigestOfTheRunningExecutable) {
  auto id = protocol::engine_build_id();
  ASSERT_TRUE(id);
  // Hashes the file under its resolved path, so both ways of reaching the executable must agree.
  EXPECT_EQ(*id, protocol::binary_build_id(fs::read_symlink("/proc/self/exe")));
  EXPECT_EQ(id->data(), protocol::engine_build_id()->data());  // stored once, not recomputed
  EXPECT_EQ(protocol::build_stamp_json(),
            R"({"buildNumber":1793084113,"buildId":")" + std::string(*id) + R"("})");
}

TEST(BuildNumber, Parsing) {
  struct Case {
    std::string_view text;
    std::uint64_t want;
  } cases[] = {
      {"1793084113", 1793084113}, {" 42 ", 42}, {"+42", 42}, {"\t7\n", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0}, {"-42", 0}, {"4x2", 0}, {"", 0}, {"+", 0},
      {"-", 0}, {"++4", 0}, {"+-4", 0}, {"4 2", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol::parse_build_number(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(protocol::daemon_build_number(), 1793084113u);
}

}  // namespace
