// A fake engine for the engine client's tests: it answers /health and /ready
// and accepts WebSocket upgrades on a loopback port (or a unix socket), then
// plays a script of what the real engine never does on purpose: a silent
// upgrade, a refusal, a Close, a dropped connection, a reader that stalls,
// a protocol-1 welcome, oversize messages, frame sequences and bursts of
// pre-encoded `event` frames at socket speed.
//
// Environment:
//   FAKE_ENGINE_SCRIPT     the script file (below); without one every upgrade
//                          is accepted and the session only reads
//   FAKE_ENGINE_PORT_FILE  where the bound port is written (atomically, "<port>\n")
//   FAKE_ENGINE_SOCKET     listen on this unix socket path instead of a port
//   FAKE_ENGINE_PORT       the loopback port to bind (default: one the kernel picks)
//   FAKE_ENGINE_LOG        where events are appended, one line each:
//                          "conn", "request <target>", "auth <value>",
//                          "upgraded", "text <payload>", "binary <size>",
//                          "ended <why>"
//   FAKE_ENGINE_TOKEN      when set, an upgrade without "Bearer <token>" gets 401
//
// Script: one directive per line; '#' starts a comment line. Before the first
// "session" line:
//   health <status> <body>   the /health answer (default 200 {"ok":true})
//   ready <status> <body>    the /ready answer (default 200 {"children":[]})
//   upgrade accept|silent|reject|drop   what an upgrade request gets (default accept)
// Each "session" line starts the script of one WebSocket connection, in
// order; connections after the last section play the last one again.
//   welcome [protocol]   a welcome frame (protocol 2 by default)
//   send <text>          one text message
//   send_file <path>     one text message with the file's bytes
//   big <bytes>          one `event` message of about that many bytes
//   burst <count> <bytes>  that many `event` frames (payload seq 0..count-1),
//                          encoded beforehand and written 4 MiB at a time
//   split <bytes> <ms>   one `event` message of about that many bytes, its frame
//                        written in two halves with a pause of <ms> between
//   wait <text>          read (and log) messages until one contains the text
//   sleep <ms>
//   mark / loop          loop jumps back to the last mark
//   close                send a Close and wait for the answer
//   drop                 end the connection without a Close
//   close_hold           send a Close, then neither read nor end the connection
//   stall                stop reading and writing until killed
//   trickle <bytes> <ms> read the connection's bytes raw, that many at a time
//                        with a pause of <ms> after each, until it ends
//                        (logs "trickled <total>")
// When a session's script ends, the session reads (and logs) until the
// connection ends.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

struct Answer {
  unsigned status = 200;
  std::string body;
};

struct Config {
  Answer health{200, R"({"ok":true})"};
  Answer ready{200, R"({"children":[]})"};
  std::string upgrade = "accept";
  std::vector<std::vector<std::string>> sessions;  // each: its lines
  std::string token;
  bool check_token = false;
};

Config g_config;
std::mutex g_log_mu;
std::string g_log_path;
std::atomic<int> g_sessions{0};

void log_line(const std::string& line) {
  if (g_log_path.empty()) return;
  std::lock_guard lock(g_log_mu);
  const int fd = ::open(g_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string text = line;
  text.push_back('\n');
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

std::string rest_after_word(const std::string& line) {
  const auto space = line.find(' ');
  return space == std::string::npos ? std::string() : line.substr(space + 1);
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

void load_script(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "session") {
      g_config.sessions.emplace_back();
      continue;
    }
    if (g_config.sessions.empty()) {
      if ((w[0] == "health" || w[0] == "ready") && w.size() >= 2) {
        Answer a{static_cast<unsigned>(std::stoul(w[1])), rest_after_word(rest_after_word(line))};
        (w[0] == "health" ? g_config.health : g_config.ready) = a;
      } else if (w[0] == "upgrade" && w.size() >= 2) {
        g_config.upgrade = w[1];
      }
      continue;
    }
    g_config.sessions.back().push_back(line);
  }
}

std::string event_envelope(std::size_t seq, std::size_t bytes) {
  std::string head = R"({"v":2,"agentId":"a1","msg":{"type":"event","payload":{"type":"bench","seq":)" +
                     std::to_string(seq) + R"(,"pad":")";
  const std::string tail = R"("}}})";
  const std::size_t fixed = head.size() + tail.size();
  head.append(bytes > fixed ? bytes - fixed : 0, 'x');
  head += tail;
  return head;
}

// One unmasked server text frame.
void append_frame(std::string& out, const std::string& payload) {
  out.push_back(static_cast<char>(0x81));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (i * 8)) & 0xFF));
  }
  out += payload;
}

template <typename Socket>
bool read_one(websocket::stream<Socket>& ws, bool& ended) {
  beast::flat_buffer buf;
  beast::error_code ec;
  ws.read(buf, ec);
  if (ec) {
    log_line("ended " + ec.message());
    ended = true;
    return false;
  }
  if (ws.got_text()) {
    log_line("text " + beast::buffers_to_string(buf.data()));
  } else {
    log_line("binary " + std::to_string(buf.size()));
  }
  return true;
}

template <typename Socket>
void run_session(websocket::stream<Socket>& ws, const std::vector<std::string>& lines) {
  bool ended = false;
  std::size_t mark = 0;
  beast::error_code ec;
  for (std::size_t i = 0; i < lines.size() && !ended; ++i) {
    const std::string& line = lines[i];
    const auto w = words(line);
    const std::string& op = w[0];
    if (op == "welcome") {
      const std::string protocol = w.size() >= 2 ? w[1] : "2";
      ws.text(true);
      ws.write(asio::buffer(R"({"v":2,"msg":{"type":"welcome","protocolVersion":)" + protocol +
                            R"(,"daemonVersion":"0.0.0-fake","buildId":"fake-build","engineId":"fake-engine"}})"),
               ec);
    } else if (op == "send") {
      ws.text(true);
      ws.write(asio::buffer(rest_after_word(line)), ec);
    } else if (op == "send_file" && w.size() >= 2) {
      std::ifstream in(w[1], std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      ws.text(true);
      ws.write(asio::buffer(text.str()), ec);
    } else if (op == "big" && w.size() >= 2) {
      const std::string payload = event_envelope(0, std::stoull(w[1]));
      ws.text(true);
      ws.write(asio::buffer(payload), ec);
    } else if (op == "burst" && w.size() >= 3) {
      const std::size_t count = std::stoull(w[1]);
      const std::size_t bytes = std::stoull(w[2]);
      // Encoded a few MiB at a time, so a burst of a GiB costs the fake no GiB.
      std::string wire;
      for (std::size_t s = 0; s < count && !ec; ++s) {
        append_frame(wire, event_envelope(s, bytes));
        if (wire.size() >= (std::size_t{4} << 20) || s + 1 == count) {
          asio::write(ws.next_layer(), asio::buffer(wire), ec);
          wire.clear();
        }
      }
    } else if (op == "split" && w.size() >= 3) {
      std::string wire;
      append_frame(wire, event_envelope(0, std::stoull(w[1])));
      const std::size_t half = wire.size() / 2;
      asio::write(ws.next_layer(), asio::buffer(wire.data(), half), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(w[2])));
      if (!ec) asio::write(ws.next_layer(), asio::buffer(wire.data() + half, wire.size() - half), ec);
    } else if (op == "wait") {
      const std::string needle = rest_after_word(line);
      for (;;) {
        beast::flat_buffer buf;
        ws.read(buf, ec);
        if (ec) break;
        const std::string text = beast::buffers_to_string(buf.data());
        log_line(ws.got_text() ? "text " + text : "binary " + std::to_string(text.size()));
        if (text.find(needle) != std::string::npos) break;
      }
    } else if (op == "sleep" && w.size() >= 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(w[1])));
    } else if (op == "mark") {
      mark = i;
    } else if (op == "loop") {
      i = mark;
    } else if (op == "close") {
      ws.close(websocket::close_code::normal, ec);
      if (!ec) {
        // Reads until the answer to our Close arrives.
        while (!ec) {
          beast::flat_buffer buf;
          ws.read(buf, ec);
        }
      }
      log_line("ended close");
      return;
    } else if (op == "close_hold") {
      const unsigned char frame[] = {0x88, 0x02, 0x03, 0xE8};  // Close, code 1000
      asio::write(ws.next_layer(), asio::buffer(frame, sizeof frame), ec);
      log_line("close sent");
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (op == "drop") {
      beast::get_lowest_layer(ws).close(ec);
      log_line("ended drop");
      return;
    } else if (op == "stall") {
      log_line("stalled");
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (op == "trickle" && w.size() >= 3) {
      std::vector<char> chunk(std::stoull(w[1]));
      const std::chrono::milliseconds pause(std::stoll(w[2]));
      std::size_t total = 0;
      for (;;) {
        const std::size_t n = beast::get_lowest_layer(ws).read_some(asio::buffer(chunk), ec);
        if (ec) break;
        total += n;
        std::this_thread::sleep_for(pause);
      }
      log_line("trickled " + std::to_string(total));
      return;
    }
    if (ec) {
      log_line("ended " + ec.message());
      return;
    }
  }
  while (!ended && read_one(ws, ended)) {
  }
}

template <typename Socket>
void serve(Socket socket) {
  log_line("conn");
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::error_code ec;
  http::read(socket, buffer, req, ec);
  if (ec) {
    log_line("ended " + ec.message());
    return;
  }
  log_line("request " + std::string(req.target()));
  if (websocket::is_upgrade(req)) {
    const auto auth = req[http::field::authorization];
    log_line("auth " + std::string(auth));
    if (g_config.upgrade == "silent") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (g_config.upgrade == "drop") return;
    const bool token_ok = !g_config.check_token || auth == "Bearer " + g_config.token;
    if (g_config.upgrade != "reject" && token_ok) {
      websocket::stream<Socket> ws(std::move(socket));
      ws.read_message_max(std::size_t{1} << 30);
      ws.auto_fragment(false);
      ws.accept(req, ec);
      if (ec) {
        log_line("ended " + ec.message());
        return;
      }
      log_line("upgraded");
      const int index = g_sessions.fetch_add(1);
      if (g_config.sessions.empty()) {
        run_session(ws, {});
      } else {
        const auto& lines = g_config.sessions[std::min<std::size_t>(index, g_config.sessions.size() - 1)];
        run_session(ws, lines);
      }
      return;
    }
    http::response<http::string_body> res{http::status::unauthorized, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"error":"unauthorized"})";
    res.prepare_payload();
    res.keep_alive(false);
    http::write(socket, res, ec);
    return;
  }
  const Answer* answer = nullptr;
  if (req.target() == "/health") answer = &g_config.health;
  if (req.target() == "/ready") answer = &g_config.ready;
  http::response<http::string_body> res{answer ? static_cast<http::status>(answer->status) : http::status::not_found,
                                        req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = answer ? answer->body : R"({"error":"notFound"})";
  res.prepare_payload();
  res.keep_alive(false);
  http::write(socket, res, ec);
  socket.shutdown(asio::socket_base::shutdown_send, ec);
}

void write_port_file(const std::string& path, unsigned port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << port << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main() {
  if (const auto script = env_or("FAKE_ENGINE_SCRIPT"); !script.empty()) load_script(script);
  g_log_path = env_or("FAKE_ENGINE_LOG");
  if (const char* token = std::getenv("FAKE_ENGINE_TOKEN")) {
    g_config.token = token;
    g_config.check_token = true;
  }
  asio::io_context ioc;
  try {
    if (const auto path = env_or("FAKE_ENGINE_SOCKET"); !path.empty()) {
      ::unlink(path.c_str());
      asio::local::stream_protocol::acceptor acceptor(ioc, asio::local::stream_protocol::endpoint(path));
      if (const auto port_file = env_or("FAKE_ENGINE_PORT_FILE"); !port_file.empty()) write_port_file(port_file, 0);
      for (;;) {
        asio::local::stream_protocol::socket s(ioc);
        acceptor.accept(s);
        std::thread([s = std::move(s)]() mutable { serve(std::move(s)); }).detach();
      }
    }
    const auto port = static_cast<unsigned short>(std::stoul(env_or("FAKE_ENGINE_PORT", "0")));
    asio::ip::tcp::acceptor acceptor(ioc, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (const auto port_file = env_or("FAKE_ENGINE_PORT_FILE"); !port_file.empty()) {
      write_port_file(port_file, acceptor.local_endpoint().port());
    }
    for (;;) {
      asio::ip::tcp::socket s(ioc);
      acceptor.accept(s);
      s.set_option(asio::ip::tcp::no_delay(true));
      std::thread([s = std::move(s)]() mutable { serve(std::move(s)); }).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "fake_engine: " << e.what() << "\n";
    return 1;
  }
}
