/*
 * Checks `verify_archive` against signatures made by the real minisign program, so the tests need
 * that command and the key files under UPDATE_TESTDATA. Each case signs a temporary file, varies
 * the archive, key, trusted comment or announced version, and compares the exact error text. The
 * last test edits a signed trusted comment and expects both `verify_archive` and minisign to
 * refuse it.
 */
#include <gtest/gtest.h>

#include "app/app_update/release.hpp"
#include "app/app_update/test_feed.hpp"
#include "testing/temp_dir.hpp"

namespace update_verify_test {
namespace {

using app_update::verify_archive;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(UpdateVerify, MinisignSignatures) {
  const update_test::Keys keys(UPDATE_TESTDATA);
  testing_support::TempDir dir;
  const auto file = dir.path() / "archive.tar.gz";
  const std::string content(100000, 'a');
  update_test::write_file(file, content);
  const auto archive = bytes_of(content);
  const std::string pubkey = keys.pubkey();

  // both forms minisign writes, a version among other tab-separated fields
  for (bool legacy : {false, true}) {
    // The version is found among the other fields of the trusted comment. Its leading v makes no
    // difference, nor does one on the announced version: v1.3.0 matches both 1.3.0 and v1.3.0.
    const std::string sig = keys.sign(file, "timestamp:1\tfile:archive.tar.gz\tversion:v1.3.0", legacy);
    EXPECT_TRUE(verify_archive(archive, sig, pubkey, "1.3.0", true)) << legacy;
    EXPECT_TRUE(verify_archive(archive, sig, pubkey, "v1.3.0", true)) << legacy;
  }

  // One call of `verify_archive` and its expected result; `what` labels a failing case.
  struct Case {
    std::string_view what;
    std::vector<std::uint8_t> archive;
    std::string signature;
    std::string announced;
    bool require_version;
    std::string error;  // empty: passes
  };
  auto flipped = archive;
  // Changes a single bit of one byte, leaving the length as it was.
  flipped[5000] ^= 1;
  // Every `sign` call for this file writes to the same .minisig path. The earlier signatures stay
  // usable because `sign` returns the contents as Base64 text.
  const std::string v130 = keys.sign(file, "version:1.3.1");
  const std::string bare = keys.sign(file, "timestamp:1");
  const std::string other_key = keys.sign(file, "version:1.3.0", false, "other");
  // The signed and announced versions are compared as versions when they parse, with build
  // metadata included, so +b1 does not match +b2. Text such as "nightly" has to be equal byte for
  // byte. A signature without a version passes just when none is required.
  const Case cases[] = {
      {"flipped byte", flipped, keys.sign(file, "version:1.3.0"), "1.3.0", true,
       "signature verification failed: the signature does not match the data"},
      {"another key", archive, other_key, "1.3.0", true,
       "signature verification failed: the signature was made with another key"},
      {"signed for another version", archive, v130, "1.3.0", true,
       "signature verification failed: signed for 1.3.1, announced as 1.3.0"},
      {"no version, required", archive, bare, "1.3.0", true,
       "signature verification failed: the signature carries no version"},
      {"no version, not required", archive, bare, "1.3.0", false, ""},
      {"not a version: byte equality", archive, keys.sign(file, "version:nightly"), "nightly", true, ""},
      {"build metadata counts", archive, keys.sign(file, "version:1.3.0+b1"), "1.3.0+b2", true,
       "signature verification failed: signed for 1.3.0+b1, announced as 1.3.0+b2"},
      {"signature not Base64", archive, "@@@@", "1.3.0", true, "signature verification failed: invalid Base64"},
      {"signature not UTF-8", archive, update_test::base64("\xff\xfe"), "1.3.0", true,
       "signature verification failed: key or signature is not UTF-8"},
  };
  for (const Case& c : cases) {
    auto verified = verify_archive(c.archive, c.signature, pubkey, c.announced, c.require_version);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so `error()` is not
      // read from a successful result.
      EXPECT_TRUE(verified) << c.what << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error(), c.error) << c.what;
    }
  }
}

// An archive signed for 0.10.0 whose trusted comment was edited to name
// 0.12.0: the archive's signature still holds, the comment's does not.
TEST(UpdateVerify, ARelabelledOlderArchiveIsRefused) {
  const update_test::Keys keys(UPDATE_TESTDATA);
  testing_support::TempDir dir;
  const auto file = dir.path() / "old.tar.gz";
  update_test::write_file(file, "the 0.10.0 release");
  (void)keys.sign(file, "timestamp:1\tversion:0.10.0");
  // Reads the raw signature file, since `sign` returns it in Base64, where the comment could not
  // be edited as text.
  std::string sig_file = update_test::read_file(file.string() + ".minisig");
  const auto at = sig_file.find("version:0.10.0");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of "version:0.10.0", eight characters for "version:" and six for the number.
  // The signature lines around it stay untouched.
  sig_file.replace(at, 14, "version:0.12.0");
  // The announced version equals the edited one, so comparing versions alone would let this
  // through. The refusal has to come from minisign's second signature, which covers the trusted
  // comment.
  auto verified = verify_archive(bytes_of("the 0.10.0 release"), update_test::base64(sig_file), keys.pubkey(), "0.12.0", true);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "signature verification failed: the trusted comment's signature does not match");
  // minisign itself agrees
  EXPECT_NE(std::system(("minisign -Vq -p '" + (keys.dir() / "release.pub").string() + "' -m '" + file.string() +
                         "' -x /dev/stdin <<'EOF'\n" + sig_file + "\nEOF")
                            .c_str()),
            0);
}

}  // namespace
}  // namespace update_verify_test
