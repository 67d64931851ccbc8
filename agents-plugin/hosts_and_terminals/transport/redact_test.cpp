// The line filter of a failed run's output, the one-line detail built from
// it, the classes of ssh failures and the shortening of paths for logs.
#include "agents-plugin/hosts_and_terminals/transport/redact.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/run.hpp"

namespace redact_testing {

using Words = std::optional<std::vector<std::string>>;
// Differs from H, so an expected list also shows whether a word was hidden as a secret or as a
// host.
constexpr const char* R = "***REDACTED***";
constexpr const char* H = "<redacted-host>";

// Works on bytes, so a unit may be one multi-byte character: "\xC3\xA9" repeated 400 times gives
// 800 bytes but 400 characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(RedactLine, LinesToWords) {
  std::string mixed40;
  // The index runs 0, 1, 2 and never reaches the literal's closing NUL. The 40 characters mix
  // lower case, upper case and digits, which sets them apart from the 40 "q" in the same case line
  // that must stay readable.
  for (int i = 0; i < 40; ++i) mixed40.push_back("aB3"[i % 3]);
  struct Case {
    std::string line;
    // No value expects the whole line to be dropped. Otherwise these are the words left in order,
    // where several hidden words can shrink to a single R.
    Words words;
  };
  // The length at which hex counts as a secret depends on its place: 20 digits after "id=" are
  // hidden, while 31 digits standing alone stay and 40 go. In the "--name=" case the empty value
  // makes the next word the value, and its opening quote carries the hiding on to the closing
  // quote, so "next" survives.
  const std::vector<Case> cases = {
      // ssh's own chatter, also after leading white space; other lines word for word
      {"Warning: Permanently added 'h' (ED25519) to the list of known hosts.", std::nullopt},
      {"  \tConnection to h closed by remote host.", std::nullopt},
      {"kex_exchange_identification: read: Connection reset by peer", std::nullopt},
      {"Permission denied (publickey).", {{"Permission", "denied", "(publickey)."}}},
      {"", {{}}},
      // a secret key with ":" ends the line after one hidden word
      {"curl -H Authorization: Bearer abc123 -d x", {{"curl", "-H", "Authorization:", R}}},
      {"Cookie: a=b; c=d", {{"Cookie:", R}}},
      {"x token:abc more words", {{"x", std::string("token:") + R}}},
      // values of secret keys, unquoted, quoted and split over words
      {"token=s3cr3t&mode=fast", {{std::string("token=") + R + "&mode=fast"}}},
      {"token='abc'x", {{std::string("token='") + R + "'x"}}},
      {"password=\"first half\" third", {{std::string("password=\"") + R, "third"}}},
      {"--api-key= anything", {{"--api-key=", R}}},
      {"password =abc", {{"password", std::string("=") + R}}},
      // values of other keys only when they look like secrets
      {"a=1 b=two name=alice#frag", {{"a=1", "b=two", "name=alice#frag"}}},
      {"id=0123456789abcdef0123", {{std::string("id=") + R}}},
      {"--name= \"0123456789abcdef0123 rest\" next", {{"--name=", R, "next"}}},
      // authentication schemes
      {"Bearer anything", {{"Bearer", R}}},
      {"bearer:abc123", {{std::string("bearer:") + R}}},
      {"(Basic dXNlcjpwYXNz) ok", {{"(Basic", R, "ok"}}},
      {"auth=Bearer abc", {{std::string("auth=") + R, R}}},
      {"header=Bearer:xyz&k=1", {{std::string("header=Bearer:") + R + "&k=1"}}},
      // hosts and addresses; a version is no address
      {"fetch https://h.example/x?sig=abc", {{"fetch", H}}},
      {"me@devbox user:pass@h 10.1.2.3:22 v1.2.3", {{H, H, H, "v1.2.3"}}},
      {"1.2.3.4.5 256.1.1.1 @x", {{"1.2.3.4.5", "256.1.1.1", "@x"}}},
      // standalone secrets
      {repeat("ab", 20) + " 0123456789abcdef0123456789abcde", {{R, "0123456789abcdef0123456789abcde"}}},
      {"123e4567-e89b-12d3-a456-426614174000", {{R}}},
      {mixed40 + " " + std::string(40, 'q'), {{R, std::string(40, 'q')}}},
      {"eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSM", {{R}}},
      // Unicode white space splits words
      {"x\xC2\xA0token=abc", {{"x", std::string("token=") + R}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transport::redact_line(c.line), c.words) << c.line;
  }
}

TEST(RedactLine, Predicates) {
  // The minimum length is inclusive: 16 characters pass for 16, and the 15 of the next check fail.
  EXPECT_TRUE(transport::looks_like_secret("0123456789abcdef", 16));
  EXPECT_FALSE(transport::looks_like_secret("0123456789abcde", 16));
  // The path has 17 characters with both letter cases and a digit, so its length is not what turns
  // it down.
  EXPECT_FALSE(transport::looks_like_secret("/usr/Local/bin/X1", 16));  // a path is no base64 body
  // The two padding signs are cut off and the 18 characters before them come back. A third sign,
  // as in the next check, makes the whole word no match.
  EXPECT_EQ(transport::base64_body("aGVsbG8gd29ybGQhIQ==", 16), "aGVsbG8gd29ybGQhIQ");
  EXPECT_EQ(transport::base64_body("aGVsbG8gd29ybGQhIQ===", 16), std::nullopt);
  EXPECT_EQ(transport::auth_scheme_prefix("Bearer"), (std::pair<bool, std::size_t>{true, 6}));
  // The number is the offset where the rest begins: five letters, the colon and the comma make 7,
  // which leaves "x".
  EXPECT_EQ(transport::auth_scheme_prefix("basic:,x"), (std::pair<bool, std::size_t>{true, 7}));
  // A second colon gives no match, and the offset stays right after the six letters.
  EXPECT_EQ(transport::auth_scheme_prefix("bearer::"), (std::pair<bool, std::size_t>{false, 6}));
  EXPECT_EQ(transport::auth_scheme_prefix("bearerx"), (std::pair<bool, std::size_t>{false, 7}));
  EXPECT_TRUE(transport::is_key_name("api-key.v2_x"));
  EXPECT_FALSE(transport::is_key_name("123"));
  EXPECT_FALSE(transport::is_key_name("a/b"));
  // The end is the index just past the closing quote, and the "&" inside the quotes does not stop
  // the value. Without a closing quote it is the length of the text, 5 in the next check;
  // unquoted, it is the index of the "&", 4 in the last.
  EXPECT_EQ(transport::value_end("k='a&b'c", 2), 7u);
  EXPECT_EQ(transport::value_end("k='ab", 2), 5u);
  EXPECT_EQ(transport::value_end("k=ab&c", 2), 4u);
}

TEST(OutputDetail, TruncatedAndLongDetails) {
  struct Case {
    std::string bytes;
    // True means that the bytes are only the tail of a longer output, so the first line may have
    // lost its beginning.
    bool truncated;
    std::string detail;
  };
  // Text that is withheld is still classified, which is how "Connection refused" in a cut line
  // yields class=unreachable without being shown.
  const std::vector<Case> cases = {
      // a truncated tail without a line break: nothing whole is left
      {std::string(500, 'x'), true, "[detail withheld: output truncated, class=other]"},
      {"ck, Connection refused, and so on" + std::string(100, '.'), true,
       "[detail withheld: output truncated, class=unreachable]"},
      // the partial first line goes, ssh's chatter too
      {"tail of a line\nssh: connect to host h port 22: Connection refused\nmkdir: denied\n", true, "mkdir: denied"},
      {"partial\xC2\x85rest of it", true, "rest of it"},  // U+0085 is a control character
      {"a\r\nb\r\n", false, "a b"},
      {"bad \xFF byte", false, "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(transport::output_detail(c.bytes, c.truncated), c.detail) << c.bytes;

  // The last 300 characters, counted in characters: 300 two-byte "é" are 600 bytes.
  const std::string long_detail = transport::output_detail("start " + repeat("\xC3\xA9", 400), false);
  // The input has 406 characters. Counting bytes instead would leave 150 of the "é", and a cut at
  // an odd byte would split one.
  EXPECT_EQ(long_detail, repeat("\xC3\xA9", 300));
  // Exactly 300 characters is the longest text that is kept whole.
  EXPECT_EQ(transport::output_detail(repeat("\xC3\xA9", 300), false), repeat("\xC3\xA9", 300));
}

TEST(OutputDetail, SshFailureClasses) {
  struct Case {
    std::string text;
    transport::SshFailure failure;
    std::string_view name;
  };
  // Matching ignores case, and an authentication failure wins over an unreachable host even when
  // the refused connection is named first.
  const std::vector<Case> cases = {
      {"root@h: Permission denied (publickey).", transport::SshFailure::Auth, "auth"},
      {"PERMISSION DENIED", transport::SshFailure::Auth, "auth"},
      {"Host key verification failed.", transport::SshFailure::Auth, "auth"},
      {"Connection refused, then Permission denied", transport::SshFailure::Auth, "auth"},
      {"ssh: Could not resolve hostname nowhere: Name or service not known", transport::SshFailure::Unreachable,
       "unreachable"},
      {"ssh: connect to host x port 22: Connection refused", transport::SshFailure::Unreachable, "unreachable"},
      {"Timeout, server h not responding.", transport::SshFailure::Unreachable, "unreachable"},
      {"", transport::SshFailure::Other, "other"},
      {"bash: line 1: foo: command not found", transport::SshFailure::Other, "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transport::classify_ssh_failure(c.text), c.failure) << c.text;
    EXPECT_EQ(transport::ssh_failure_name(c.failure), c.name);
  }
}

TEST(LogPath, ShortensPaths) {
  // A path with a .vantory folder is shown from that folder on, others by their last two parts.
  // Empty parts from doubled or trailing slashes do not count, and a byte that is no UTF-8 becomes
  // U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/.vantory/ssh/box.sock", ".vantory/ssh/box.sock"},
      {".vantory/support/tmux.conf", ".vantory/support/tmux.conf"},
      {"/srv/data/projects/app", "projects/app"},
      {"/srv/data/projects/app/", "projects/app"},
      {"//app", "app"},
      {"/", ""},
      {"", ""},
      {"/a/b\xFF", "a/b\xEF\xBF\xBD"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(transport::log_path(path), shown) << path;
}

}  // namespace redact_testing
