/*
 * Runs a Python web server as a child process and exchanges data with it through files in one
 * temporary folder. The constructor makes the certificates, starts the child and learns both ports
 * from a file. After that, each route change rewrites `routes.json` under root(), and requests are
 * read back from `requests.jsonl` there. The route table lives in this process, so the JSON file
 * is a full copy of it, never an increment.
 */
#include "testing/https_server.hpp"

#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/json.hpp>

#include "testing/process.hpp"
#include "testing/programs.hpp"

namespace testing_support {
namespace {

std::string hs_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes beside the target and then renames over it, so a concurrent reader finds the old contents
// or the new, not a half-written file.
void hs_write(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::rename(tmp, path);
}

std::string hs_quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first because strncasecmp sees only a prefix: "Accept" must not match
    // "Accept-Language".
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return {};
}

HttpsServer::HttpsServer() {
  const std::filesystem::path scripts = vantory_source_path("testing/https");
  std::filesystem::create_directories(root());
  const std::string ca = hs_quote((scripts / "make_test_ca.sh").string()) + " " + hs_quote(dir_.path().string());
  if (std::system(ca.c_str()) != 0) throw std::runtime_error("failed: " + ca);
  const std::filesystem::path port_file = dir_.path() / "ports";
  const std::string script = (scripts / "server.py").string();
  const std::string cert = (dir_.path() / "server.pem").string(), key = (dir_.path() / "server.key").string();
  const std::string root_dir = root().string(), ports = port_file.string();
  // The argument strings are built before the fork, leaving the child only the exec and, if that
  // fails, _exit.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--root",
             root_dir.c_str(), "--port-file", ports.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child's exit is not watched, so a python3 that cannot be run also shows up as this
  // timeout. The destructor does not run when a constructor throws, hence the kill and wait here.
  if (!eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(20))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the HTTPS server did not start");
  }
  // The HTTPS port comes first in the file, then the plain HTTP one.
  std::istringstream(hs_read(port_file)) >> port_ >> http_port_;
}

// The child is reaped before `dir_` is destroyed, so the server no longer uses the folder by then.
HttpsServer::~HttpsServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string HttpsServer::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

void HttpsServer::route(std::string_view path, HttpAnswer answer) {
  route(path, std::vector<HttpAnswer>{std::move(answer)});
}

void HttpsServer::route(std::string_view path, std::vector<HttpAnswer> answers) {
  // Replaces the path's whole list; answers left over from an earlier call are dropped.
  routes_.insert_or_assign(std::string(path), std::move(answers));
  write_routes();
}

void HttpsServer::clear_routes() {
  routes_.clear();
  write_routes();
}

void HttpsServer::write_routes() const {
  boost::json::object table;
  for (const auto& [path, answers] : routes_) {
    boost::json::array list;
    for (const HttpAnswer& a : answers) {
      boost::json::array headers;
      // Pairs in an array, not an object, keep the headers' order and allow a repeated name.
      for (const auto& [k, v] : a.headers) headers.push_back(boost::json::array{k, v});
      list.push_back(boost::json::object{
          {"status", a.status}, {"body", a.body}, {"headers", std::move(headers)}, {"delayMs", a.delay_ms}});
    }
    table[path] = std::move(list);
  }
  hs_write(root() / "routes.json", boost::json::serialize(table));
}

void HttpsServer::put_file(std::string_view relative, std::string_view bytes) const {
  // `relative` must not begin with "/": joining an absolute path would discard root().
  const std::filesystem::path path = root() / relative;
  std::filesystem::create_directories(path.parent_path());
  hs_write(path, bytes);
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::vector<HttpRequest> out;
  std::istringstream lines(hs_read(root() / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    // Skipped for this call only: the log is read afresh each time, so the finished line appears
    // in a later one.
    if (ec || !v.is_object()) continue;  // a line the server is still writing
    const boost::json::object& o = v.as_object();
    HttpRequest r;
    r.method = o.at("method").as_string().c_str();
    r.path = o.at("path").as_string().c_str();
    r.scheme = o.at("scheme").as_string().c_str();
    r.body = o.at("body").as_string().c_str();
    for (const auto& h : o.at("headers").as_array()) {
      const auto& pair = h.as_array();
      r.headers.emplace_back(pair.at(0).as_string().c_str(), pair.at(1).as_string().c_str());
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<HttpRequest> HttpsServer::requests_to(std::string_view path) const {
  std::vector<HttpRequest> out;
  for (HttpRequest& r : requests()) {
    // "/a?x=1" is compared as "/a"; without a "?" find gives npos and the whole path is kept.
    if (std::string_view(r.path).substr(0, r.path.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace testing_support
