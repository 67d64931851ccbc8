/*
 * Fetches one URL into memory over HTTP/1.1, with a new connection for each hop. The outer loop
 * checks the URL and opens a hop; the hop resolves, connects, does the TLS handshake and passes
 * the stream to a template that serves plain and TLS streams alike. That exchange ends in an
 * error, a redirect for the loop to follow, or nothing, which means the shared output vector holds
 * the full body. Errors come back as values, and a deadline that runs out gives the same timed-out
 * error in each phase.
 */
#include "app/app_update/fetch.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace app_update {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using Result = std::expected<std::vector<std::uint8_t>, FetchError>;

constexpr int kMaxRedirects = 10;

FetchError other(std::string text) { return FetchError{FetchError::Kind::Other, 0, std::move(text)}; }
FetchError timed_out() { return FetchError{FetchError::Kind::TimedOut, 0, {}}; }
// Two codes mean a timeout: Beast's own when a stream's expiry passes, and the system's when a
// connect gives up. Both become TimedOut so that callers see one kind.
FetchError from(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return timed_out();
  return other(ec.message());
}

// A response head that sends the request elsewhere.
struct Redirect {
  // The Location header as sent, so it may be relative.
  std::string url;
};

struct Target {
  bool tls = true;
  std::string host;
  std::string port;
  std::string path;
};

std::expected<Target, std::string> target_of(std::string_view text, const TlsOptions& tls) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("invalid update URL {}: {}", text, parsed.error().message()));
  Target t;
  const std::string scheme = parsed->scheme();
  if (scheme == "http" && tls.allow_plain_http) {
    t.tls = false;
  } else if (scheme != "https") {
    return std::unexpected(fmt::format("the update URL {} does not use https", text));
  }
  t.host = parsed->encoded_host().decode();
  if (t.host.empty()) return std::unexpected(fmt::format("the update URL {} names no host", text));
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

class Body {
 public:
  Body(std::vector<std::uint8_t>& out, const FetchLimits& limits) : out_(out), limits_(limits) {}
  // False when the piece would pass the caps; `error` says how.
  bool take(const std::uint8_t* data, std::size_t n, FetchError& error) {
    // The last test catches a sum that wraps around. On refusal nothing is appended, and the error
    // carries the bytes held before this piece.
    if (n > limits_.max_piece || out_.size() + n > limits_.max_archive || out_.size() + n < out_.size()) {
      error = FetchError{FetchError::Kind::PassedCap, out_.size(), {}};
      return false;
    }
    // Doubles the room to keep copying rare, but never reserves past the cap. With a cap of 64
    // MiB, a full 40 MiB buffer grows to 64 MiB and not to 80. The result always fits the piece,
    // because the test above has already held the new size to the cap.
    if (out_.size() + n > out_.capacity()) {
      out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          limits_.max_archive, std::max<std::uint64_t>(2 * out_.capacity(), out_.size() + n))));
    }
    out_.insert(out_.end(), data, data + n);
    return true;
  }
  std::uint64_t size() const { return out_.size(); }

 private:
  std::vector<std::uint8_t>& out_;
  const FetchLimits& limits_;
};

template <class Stream>
asio::awaitable<std::expected<std::optional<Redirect>, FetchError>> exchange(Stream& stream, beast::tcp_stream& lowest,
                                                                             const Target& target,
                                                                             const FetchRequest& request,
                                                                             const Deadlines& deadlines,
                                                                             const FetchLimits& limits,
                                                                             const OnPiece& on_piece,
                                                                             std::vector<std::uint8_t>& out) {
  boost::system::error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);

  http::request<http::empty_body> req{http::verb::get, target.path, 11};
  // The Host header names the port only when it is not the scheme's default: "h" for 443 over TLS,
  // "h:8443" otherwise.
  const bool default_port = target.port == (target.tls ? "443" : "80");
  req.set(http::field::host, default_port ? target.host : target.host + ":" + target.port);
  req.set(http::field::user_agent, request.user_agent);
  // The archive type is asked for only when the caller sent no Accept of its own, in any letter
  // case; the feed check sends one for JSON.
  bool accept = false;
  for (const auto& [name, value] : request.headers) {
    if (beast::iequals(name, "accept")) accept = true;
    req.insert(name, value);
  }
  if (!accept) req.set(http::field::accept, "application/octet-stream");
  req.set(http::field::connection, "close");

  // the head deadline runs from the connect (set by the caller) to the head's end
  co_await http::async_write(stream, req, use);
  if (ec) co_return std::unexpected(from(ec));

  // room for a whole TLS record: a read is sized by the free capacity (512
  // bytes at least), and each async read of the body is a trip through the
  // io_context
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  http::response_parser<http::buffer_body> parser;
  // Lifts Beast's default limit for responses, 8 MiB, which would stop larger archives. The limits
  // passed in are enforced here instead.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  std::optional<FetchError> chunk_refused;
  auto on_chunk = [&](std::uint64_t size, std::string_view, boost::system::error_code& chunk_ec) {
    // Refuses a chunk by its announced size, before its data is read. The error is kept aside
    // because the parser can only pass on an error code, which would lose the kind and the byte
    // count.
    if (size > limits.max_piece) {
      chunk_refused = FetchError{FetchError::Kind::PassedCap, out.size(), {}};
      chunk_ec = http::error::body_limit;
    }
  };
  parser.on_chunk_header(on_chunk);
  co_await http::async_read_header(stream, buffer, parser, use);
  if (ec) co_return std::unexpected(from(ec));

  const auto& head = parser.get();
  const unsigned status = head.result_int();
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    const auto location = head[http::field::location];
    // A redirect status without a Location falls through to the status test below and fails there
    // like any other status outside 200 to 299.
    if (!location.empty()) co_return Redirect{std::string(location)};
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        other(fmt::format("download request failed with status {} {}", status, std::string(head.reason()))));
  }
  std::optional<std::uint64_t> total;
  // Stays empty for a chunked body and for one that simply ends with the connection; progress then
  // has no total, and only the running cap applies.
  if (!parser.chunked()) {
    if (const auto length = parser.content_length()) total = *length;
  }
  // Must come before the reserve below, which would otherwise allocate whatever length the server
  // announces.
  if (total && *total > limits.max_archive) {
    co_return std::unexpected(FetchError{FetchError::Kind::AdvertisedTooLarge, *total, {}});
  }
  out.clear();
  if (total) out.reserve(static_cast<std::size_t>(*total));
  Body body(out, limits);

  const auto body_end = Steady::now() + deadlines.body;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(limits.max_piece));
  while (!parser.is_done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(body_end - Steady::now());
    if (left <= std::chrono::milliseconds::zero()) co_return std::unexpected(timed_out());
    // Each read gets the piece deadline or what is left for the body, whichever is shorter: with
    // 60 s per piece and 10 s left, the read ends after 10 s. This also replaces the head's
    // expiry, which would otherwise still cut the body off.
    lowest.expires_after(std::min(deadlines.piece, left));
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    co_await http::async_read_some(stream, buffer, parser, use);
    // Looked at before the error code, since the refused chunk also sets one and would come back
    // as a plain body-limit text.
    if (chunk_refused) co_return std::unexpected(*chunk_refused);
    // Only says that the piece buffer is full. The next round offers it again from the start,
    // after its bytes have been taken.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(from(ec));
    // The parser lowers the size to the space still free, so the difference is what this read
    // delivered. It can be 0, for instance when only chunk framing was parsed; such a read is not
    // reported as a piece.
    const std::size_t n = piece.size() - parser.get().body().size;
    if (n == 0) continue;
    FetchError capped;
    if (!body.take(piece.data(), n, capped)) co_return std::unexpected(capped);
    if (on_piece) on_piece(body.size(), total);
  }
  co_return std::nullopt;
}

// Makes one request on a connection of its own. The head and body deadlines start anew here, so a
// chain of redirects may take longer in total than one of them.
asio::awaitable<std::expected<std::optional<Redirect>, FetchError>> one_hop(const Target& target,
                                                                            const FetchRequest& request,
                                                                            const TlsOptions& tls,
                                                                            ssl::context& ctx,
                                                                            const Deadlines& deadlines,
                                                                            const FetchLimits& limits,
                                                                            const OnPiece& on_piece,
                                                                            std::vector<std::uint8_t>& out) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto use = asio::redirect_error(asio::use_awaitable, ec);

  const auto head_end = Steady::now() + deadlines.head;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadlines.head);
  boost::system::error_code timer_ec;
  // The resolver has no expiry of its own, so it races a timer; index 1 means the timer won.
  auto resolved = co_await (resolver.async_resolve(target.host, target.port, use) ||
                            timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  if (resolved.index() == 1) co_return std::unexpected(timed_out());
  if (ec) co_return std::unexpected(from(ec));
  const auto endpoints = std::get<0>(resolved);

  beast::tcp_stream tcp_stream(executor);
  // An absolute time, so the time spent resolving counts too. Connect, handshake, request and
  // response head share what remains, and the expiry moves along into the TLS stream below.
  tcp_stream.expires_at(head_end);
  if (!target.tls) {
    co_await tcp_stream.async_connect(endpoints, use);
    if (ec) co_return std::unexpected(from(ec));
    auto result = co_await exchange(tcp_stream, tcp_stream, target, request, deadlines, limits, on_piece, out);
    co_return result;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), ctx);
  auto& lowest = beast::get_lowest_layer(stream);
  co_await lowest.async_connect(endpoints, use);
  if (ec) co_return std::unexpected(from(ec));
  // Has to precede the handshake, whose first message carries the name; servers with several hosts
  // choose their certificate by it.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
    co_return std::unexpected(other("cannot name the server to TLS"));
  }
  // Either flag turns the host name check off. With only the host name flag set, the certificate
  // chain is still verified through the context's verify mode.
  if (!tls.accept_invalid_hostnames && !tls.accept_invalid_certs) {
    SSL_set_hostflags(stream.native_handle(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!SSL_set1_host(stream.native_handle(), target.host.c_str())) {
      co_return std::unexpected(other("cannot check the server's host name"));
    }
  }
  co_await stream.async_handshake(ssl::stream_base::client, use);
  if (ec) co_return std::unexpected(from(ec));
  auto result = co_await exchange(stream, lowest, target, request, deadlines, limits, on_piece, out);
  co_return result;
}

}  // namespace

asio::awaitable<Result> fetch(FetchRequest request, TlsOptions tls, Deadlines deadlines, FetchLimits limits,
                              OnPiece on_piece) {
  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(other("cannot read the system's trust store: " + ec.message()));
  if (tls.extra_ca) {
    ctx.load_verify_file(tls.extra_ca->string(), ec);
    if (ec) co_return std::unexpected(other("cannot read the CA file: " + ec.message()));
  }
  ctx.set_verify_mode(tls.accept_invalid_certs ? ssl::verify_none : ssl::verify_peer);

  std::vector<std::uint8_t> out;
  std::string url = request.url;
  // Hop 0 is the first request, so the loop makes up to 11 requests and follows 10 redirects. An
  // eleventh redirect is still received and resolved, but then the loop ends with the error below.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    // Runs again for each redirect, so an https URL cannot lead to plain http unless the options
    // allow it.
    auto target = target_of(url, tls);
    if (!target) co_return std::unexpected(other(target.error()));
    auto done = co_await one_hop(*target, request, tls, ctx, deadlines, limits, on_piece, out);
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (!*done) co_return std::move(out);
    // a relative Location resolves against the URL that answered it
    auto base = boost::urls::parse_uri(url);
    auto ref = boost::urls::parse_uri_reference((*done)->url);
    if (!base || !ref) co_return std::unexpected(other("invalid redirect to " + (*done)->url));
    boost::urls::url next;
    if (auto resolved = boost::urls::resolve(*base, *ref, next); !resolved) {
      co_return std::unexpected(other("invalid redirect to " + (*done)->url));
    }
    url = std::string(next.buffer());
  }
  co_return std::unexpected(other(fmt::format("more than {} redirects", kMaxRedirects)));
}

}  // namespace app_update
