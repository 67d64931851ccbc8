// A loopback web server for tests of code that runs real `curl`: HTTPS on
// 127.0.0.1 with a certificate of a CA made for the test, and the same
// answers over plain HTTP on a second port (for redirects to http://). It is
// the Python server of testing/https/server.py, started as a child of the
// calling thread, so it listens in that thread's network namespace: a test
// makes one inside `in_own_netns` and runs the code under test there.
//
// Answers come from a route table the test sets (exact paths; a list of
// answers is given in turn, its last one repeated), from files under
// root() (as /file/<path>), and from the built-in paths of server.py ("/status/<n>",
// "/redirect/<hops>/<path>", "/to-http/<path>", "/slow/...", "/stall/<s>",
// "/held/<release>/<path>": the file's first 64 KiB, the rest once the test
// has put a file named <release> under root()), "/attachment/<release>/<path>"
// (the same, sent as a file to save), "/unending/<release>/<path>" (an HTML
// page whose load never ends: the file up to its first form feed, the rest
// once <release> is there, and then no end for 120 s).
// Every request is logged with its method, path, headers and body.
//
// curl trusts the server when CURL_CA_BUNDLE names ca() (see ca_env()).
// Test code only: failures throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/temp_dir.hpp"

namespace testing_support {

// One answer of a route.
struct HttpAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  int delay_ms = 0;                                          // wait before answering
};

// One request the server saw.
struct HttpRequest {
  std::string method;
  std::string path;    // with its query
  std::string scheme;  // "https" or "http"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  // The first header of that name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

class HttpsServer {
 public:
  // Makes the CA and the server's certificate and starts the server; waits
  // (20 s at most) until it listens.
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:<port>" followed by `path` (which starts with "/").
  std::string url(std::string_view path) const;
  // The same on the plain-HTTP port.
  std::string http_url(std::string_view path) const;
  // The PEM of the test's CA.
  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  // The served folder: its files are served as /file/<path below it>.
  std::filesystem::path root() const { return dir_.path() / "root"; }

  // Answers `path` with `answer` from now on (replacing its route).
  void route(std::string_view path, HttpAnswer answer);
  // Answers `path` with each of `answers` in turn, the last one from then on.
  void route(std::string_view path, std::vector<HttpAnswer> answers);
  // Forgets every route.
  void clear_routes();
  // Writes `bytes` to root()/<relative>, served as /file/<relative>.
  void put_file(std::string_view relative, std::string_view bytes) const;

  // Every request so far, oldest first.
  std::vector<HttpRequest> requests() const;
  // The requests whose path (query left out) is `path`.
  std::vector<HttpRequest> requests_to(std::string_view path) const;

 private:
  void write_routes() const;

  TempDir dir_{"vantory-https"};
  pid_t pid_ = -1;
  int port_ = 0;
  int http_port_ = 0;
  std::map<std::string, std::vector<HttpAnswer>, std::less<>> routes_;
};

}  // namespace testing_support
