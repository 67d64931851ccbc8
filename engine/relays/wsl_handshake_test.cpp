// The WSL relay's handshake over real socket pairs: both sides agree, and each
// refusal (version, mac for a wrong secret, label or port, timeout, closed)
// is told apart; HMAC-SHA256 checked against RFC 4231. And the relay's secret
// line: read up to its line feed and no further, never held beyond its limit.
#include "engine/relays/wsl_handshake.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "engine/relays/wsl_relay.hpp"

namespace {

namespace hs = wsl_handshake;
using namespace std::chrono_literals;

// Lower-case hex, high nibble first, so the byte 0x5b gives "5b" and a tag can be compared with a
// vector written as text.
std::string hex(const hs::Tag& tag) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : tag) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A view that copies nothing, so the characters must outlive the span; the callers here pass
// string literals.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WslHandshake, HmacVectors) {
  // The message is passed in two parts, so the vector also checks that parts are joined without a
  // separator or length between them.
  EXPECT_EQ(hex(hs::hmac_sha256("Jefe", {bytes("what do ya "), bytes("want for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hex(hs::hmac_sha256(std::string(131, '\xaa'),
                                {bytes("Test Using Larger Than Block-Size Key - Hash Key First")})),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_NE(hs::kRelayToAppLabel, hs::kAppToRelayLabel);
  auto a = hs::random_nonce();
  auto b = hs::random_nonce();
  // Stops the test before an empty optional would be dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// A random source that repeats one byte 32 times. With the relay's nonce known in advance, a test
// can compute a valid client proof before it has seen any challenge.
hs::RandomSource fixed(std::uint8_t fill) {
  return [fill] {
    hs::Nonce n;
    n.fill(fill);
    return std::optional<hs::Nonce>(n);
  };
}

// A connected pair; closes both ends when done.
struct Pair {
  int relay = -1;
  int client = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    relay = fds[0];
    client = fds[1];
  }
  ~Pair() {
    ::close(relay);
    if (client >= 0) ::close(client);
  }
};

// Runs the relay's side on its own thread, since each side blocks waiting for the other. The
// secret is copied into the task. A future from std::async waits in its destructor, and callers
// declare it after the Pair, so the descriptors stay open until the task has ended, even when an
// assertion leaves the test early.
std::future<std::expected<void, hs::Refusal>> relay_async(Pair& p, std::string secret, std::uint16_t port,
                                                          std::chrono::milliseconds limit = 5s) {
  return std::async(std::launch::async, [fd = p.relay, secret, port, limit] {
    hs::SocketStream s(fd);
    return hs::relay_side(s, secret, port, hs::Clock::now() + limit, fixed(0x22));
  });
}

TEST(WslHandshake, BothSidesAgreeThenBytesFlow) {
  Pair p;
  auto relay = relay_async(p, "s3cret", 40123);
  hs::SocketStream client(p.client);
  EXPECT_TRUE(hs::client_side(client, "s3cret", 40123, hs::Clock::now() + 5s, fixed(0x11)));
  // Waits until the relay has taken the 32 proof bytes, so the byte sent next cannot mix with the
  // handshake.
  EXPECT_TRUE(relay.get());
  // Nothing follows the proof: the next byte is the payload.
  ASSERT_EQ(::send(p.relay, "x", 1, 0), 1);
  char c = 0;
  ASSERT_EQ(::recv(p.client, &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
}

// What a client sends, byte for byte; the relay's answer to it.
TEST(WslHandshake, RefusalTable) {
  const hs::Nonce cn = [] {
    hs::Nonce n;
    n.fill(0x11);
    return n;
  }();
  // Must match the 0x22 fill in relay_async, or every proof in the table would be computed over
  // the wrong nonce.
  const hs::Nonce rn = [] {
    hs::Nonce n;
    n.fill(0x22);
    return n;
  }();
  // 4 bytes of magic, 1 of version and 32 of nonce make 37; `first` replaces only the leading
  // letter of the magic.
  const auto hello = [&](std::uint8_t version, char first = 'V') {
    std::string h = std::string(1, first) + "YRL" + std::string(1, static_cast<char>(version));
    h.append(reinterpret_cast<const char*>(cn.data()), cn.size());
    return h;
  };
  const auto proof = [&](std::string_view secret, std::string_view label, std::uint16_t port) {
    hs::Tag t = hs::proof(secret, label, port, cn, rn);
    return std::string(reinterpret_cast<const char*>(t.data()), t.size());
  };
  // Each case is one burst from the client. The version 1 case sends just 5 bytes, so getting
  // `version` rather than `timeout` shows that the relay judges magic and version without waiting
  // for the nonce.
  struct Case {
    std::string name;
    std::string sent;
    bool close_after = false;
    std::optional<hs::Refusal> want;  // none: accepted
    std::size_t challenge_bytes;      // how much the relay wrote back
  } cases[] = {
      {"right proof", hello(2) + proof("k", hs::kAppToRelayLabel, 9000), false, std::nullopt, 69},
      {"version 1, before any nonce", hello(2).substr(0, 4) + "\x01", false, hs::Refusal::version, 0},
      {"wrong magic", hello(2, 'X'), false, hs::Refusal::version, 0},
      {"relay label", hello(2) + proof("k", hs::kRelayToAppLabel, 9000), false, hs::Refusal::mac, 69},
      {"other port", hello(2) + proof("k", hs::kAppToRelayLabel, 9001), false, hs::Refusal::mac, 69},
      {"other secret", hello(2) + proof("K", hs::kAppToRelayLabel, 9000), false, hs::Refusal::mac, 69},
      {"silent after hello", hello(2), false, hs::Refusal::timeout, 69},
      {"half a hello then gone", hello(2).substr(0, 20), true, hs::Refusal::closed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The silent case has to sit out this whole limit, so it is kept short.
    auto relay = relay_async(p, "k", 9000, 300ms);
    // Hello and proof leave in one send of 69 bytes; the relay must take exactly 37 and then 32 of
    // them.
    ASSERT_EQ(::send(p.client, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    // Ends only the client's sending side: the relay sees the stream end after 20 of 37 bytes,
    // while the client can still read what came back.
    if (c.close_after) ::shutdown(p.client, SHUT_WR);
    auto got = relay.get();
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want);
    } else {
      EXPECT_TRUE(got);
    }
    ::shutdown(p.relay, SHUT_WR);
    std::string back;
    char buf[128];
    // Ends because the relay's sending side was shut down just above; without that, recv would
    // block once the challenge is drained.
    for (ssize_t n; (n = ::recv(p.client, buf, sizeof buf, 0)) > 0;) back.append(buf, static_cast<std::size_t>(n));
    // Must come before the substr calls below, because substr(37) throws on a shorter string.
    ASSERT_EQ(back.size(), c.challenge_bytes);
    if (c.challenge_bytes) {
      EXPECT_EQ(back.substr(0, 5), "VYRL\x02");
      // The relay's proof starts at 4 + 1 + 32 = 37. It depends on the relay's own secret and
      // port, so it is the same in the cases that end in `mac`.
      EXPECT_EQ(back.substr(37), proof("k", hs::kRelayToAppLabel, 9000));
    }
  }
}

TEST(WslHandshake, ClientRefusesAWrongRelayProof) {
  Pair p;
  auto relay = relay_async(p, "relay-secret", 7);
  hs::SocketStream client(p.client);
  auto got = hs::client_side(client, "other", 7, hs::Clock::now() + 5s, fixed(0x11));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), hs::Refusal::mac);
  ::close(p.client);
  // Keeps ~Pair from closing the same number twice; by then it could belong to another descriptor.
  p.client = -1;
  EXPECT_FALSE(relay.get());
}

TEST(WslHandshake, NoRandomBytesIsClosed) {
  Pair p;
  auto relay = std::async(std::launch::async, [fd = p.relay] {
    hs::SocketStream s(fd);
    // The hello sent below is complete and valid, so the empty nonce is what causes the refusal.
    return hs::relay_side(s, "k", 1, hs::Clock::now() + 5s, [] { return std::optional<hs::Nonce>(); });
  });
  std::string h = "VYRL\x02" + std::string(32, 'n');
  ASSERT_EQ(::send(p.client, h.data(), h.size(), 0), 37);
  auto got = relay.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), hs::Refusal::closed);
}

// ---- The secret line ----------------------------------------------------------

TEST(WslRelaySecret, FirstLineWithinTheLimit) {
  const std::string at_limit(wsl_relay::kMaxSecretLine, 's');
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> line;  // none: refused as too long
    // One byte over the limit, the first 'x' has been read and is gone, so "\nrest" remains; far
    // over, 59,999 of the 60,000 remain.
    std::string left;                 // what the descriptor still holds afterwards
  } cases[] = {
      {"a short line", "secret\nrest", "secret\n", "rest"},
      {"no line feed before the end", "secret", "secret", ""},
      {"nothing", "", "", ""},
      {"at the limit", at_limit + "\nrest", at_limit + "\n", "rest"},
      {"at the limit, then the end", at_limit, at_limit, ""},
      {"one byte over", at_limit + "x\nrest", std::nullopt, "\nrest"},
      {"far over", at_limit + std::string(60'000, 'x') + "\n", std::nullopt, std::string(59'999, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Written from a thread: a long input fills the pipe before the reader starts.
    std::thread writer([&] {
      std::string_view rest = c.input;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
    const auto got = wsl_relay::read_secret_line(fds[0]);
    std::string left;
    char buf[8192];
    // Drains the pipe until the writer closes its end, which also frees a writer blocked on a full
    // pipe. Joining before this loop could therefore hang.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) left.append(buf, static_cast<std::size_t>(n));
    // Comes before the assertions: one that fails returns from the test, and destroying a thread
    // that is still joinable ends the program.
    writer.join();
    ::close(fds[0]);
    if (c.line) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.line);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), wsl_relay::SecretLineError::tooLong);
    }
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
