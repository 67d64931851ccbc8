// The fingerprint's hash against the published SipHash vectors, and the lock
// file beside a bare file name.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace lock_test {

namespace {

// Byte i holds the value i (n = 3 gives 00 01 02), so a dropped or swapped byte changes the
// message. The first byte is NUL, so a message must travel with its length and not as a C string.
std::string lock_test_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// The same code with 2 and 4 rounds is SipHash-2-4: the reference vectors
// (key 00..0f, messages 00..n-1) and libsodium's implementation agree with it
// over every tail length.
TEST(WorkspaceFingerprint, RoundFunctionMatchesSipHash24) {
  // The two halves of the key 00..0f read as little-endian words; they must stay equal to the
  // `key` array filled below, or the comparison with libsodium means nothing.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(workspace_lock::siphash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ULL);
  // Fifteen bytes make one full eight-byte word and a seven-byte tail, the longest tail there can
  // be.
  EXPECT_EQ(workspace_lock::siphash(2, 4, k0, k1, lock_test_bytes(15)), 0xa129ca6149be45e5ULL);
  // sodium_init answers 1 when the library was initialised before, so anything but a negative
  // result will do.
  ASSERT_GE(sodium_init(), 0);
  unsigned char key[crypto_shorthash_siphash24_KEYBYTES];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  for (std::size_t n = 0; n < 64; ++n) {
    const std::string m = lock_test_bytes(n);
    unsigned char out[8];
    crypto_shorthash_siphash24(out, reinterpret_cast<const unsigned char*>(m.data()), m.size(), key);
    std::uint64_t want = 0;
    // libsodium writes the hash as eight little-endian bytes. Folding from out[7] down puts out[0]
    // in the lowest byte, whatever the host's byte order.
    for (int i = 7; i >= 0; --i) want = (want << 8) | out[i];
    EXPECT_EQ(workspace_lock::siphash(2, 4, k0, k1, m), want) << n;
  }
}

// Pieces of every size, cut anywhere (inside a word, across several words,
// empty ones between), hash as the whole message does.
TEST(WorkspaceFingerprint, PiecesHashAsTheWholeMessage) {
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  for (const auto& [c, d] : {std::pair{1, 3}, std::pair{2, 4}, std::pair{3, 5}}) {
    for (std::size_t n = 0; n < 40; ++n) {
      const std::string m = lock_test_bytes(n);
      const std::uint64_t whole = workspace_lock::siphash(c, d, k0, k1, m);
      // Both ends are included, so one piece may be empty. With n = 20 and cut = 5, the second
      // piece completes the first word, fills the second and ends four bytes into the third.
      for (std::size_t cut = 0; cut <= n; ++cut) {
        workspace_lock::SipHasher two(c, d, k0, k1);
        two.update(std::string_view(m).substr(0, cut));
        two.update("");
        two.update(std::string_view(m).substr(cut));
        EXPECT_EQ(two.finish(), whole) << c << d << " n=" << n << " cut=" << cut;
      }
      workspace_lock::SipHasher bytewise(c, d, k0, k1);
      // With one byte per update no piece holds a whole word, so each word has to be gathered
      // across calls.
      for (const char b : m) bytewise.update(&b, 1);
      EXPECT_EQ(bytewise.finish(), whole) << c << d << " n=" << n;
    }
  }
}

TEST(WorkspaceFingerprint, IsSipHash13OverTheLengthPrefixAndTheBytes) {
  // Lengths 7, 8 and 9 lie around a word boundary, and still do behind the eight-byte prefix: 15,
  // 16 and 17 bytes in all.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 100u}) {
    const std::string m = lock_test_bytes(n);
    std::string prefixed;
    // The length goes first, lowest byte first: 100 becomes 64 00 00 00 00 00 00 00 in hex. The
    // cast keeps the shifts of up to 56 bits defined even where size_t has 32.
    for (int i = 0; i < 8; ++i) prefixed += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
    prefixed += m;
    const auto fp = workspace_lock::fingerprint(m);
    EXPECT_EQ(fp.hash, workspace_lock::siphash(1, 3, 0, 0, prefixed)) << n;
    EXPECT_EQ(fp.length, n);
  }
  // The empty string: the hash of eight zero bytes, length 0.
  EXPECT_EQ(workspace_lock::fingerprint("").hash, workspace_lock::siphash(1, 3, 0, 0, std::string(8, '\0')));
  // Both strings have length 1, so the length cannot tell them apart.
  EXPECT_NE(workspace_lock::fingerprint("a"), workspace_lock::fingerprint("b"));
}

TEST(WorkspaceLockFile, BareNameIsLockedInTheCurrentDirectory) {
  testing_support::TempDir dir;
  const auto old = std::filesystem::current_path();
  // The current directory belongs to the whole process. It is moved so that a name without a
  // folder part resolves inside the temporary directory, and put back at the end.
  std::filesystem::current_path(dir.path());
  {
    // The inner scope ends the lock's life before the second existence check, which therefore sees
    // the file after release.
    auto lock = workspace_lock::LockedFile::acquire("bare.lock");
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "bare.lock"));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "bare.lock")) << "the lock file is never deleted";
  std::filesystem::current_path(old);
}

TEST(WorkspaceRuntimeDirs, UnderTheDataDirectoryWhichIsCreated) {
  testing_support::TempDir dir;
  // Points the data directory into the temporary one, so the test does not depend on the user's
  // own configuration.
  testing_support::EnvGuard xdg(testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", dir.path().string());
  auto owners = workspace_lock::owners_dir(kit::AppHandle{});
  ASSERT_TRUE(owners) << owners.error().text();
  EXPECT_EQ(*owners, dir.path() / "vantory" / "runtime" / "owners");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "vantory"));
  // Asking for the path creates the data directory only; the folders below it are named but not
  // made.
  EXPECT_FALSE(std::filesystem::exists(*owners));
  EXPECT_EQ(*workspace_lock::instances_dir(kit::AppHandle{}), dir.path() / "vantory" / "runtime" / "instances");
}

}  // namespace

}  // namespace lock_test
