// A release feed for the self-update's tests: the loopback HTTPS server of
// testing/https_server.hpp (a CA made for the test, a certificate it signed
// for 127.0.0.1), and archives signed by the real minisign with the test keys
// of testdata/. Test code only: commands run through std::system.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_update/minisign.hpp"
#include "testing/https_server.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace update_test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The folder of the test keys and the server (UPDATE_TESTDATA, from CMake).
class Keys {
 public:
  explicit Keys(std::filesystem::path testdata) : dir_(std::move(testdata)) {}
  // The configuration's `pubkey`: Base64 of the public-key file.
  std::string pubkey(std::string_view name = "release") const {
    return base64(read_file(dir_ / (std::string(name) + ".pub")));
  }
  // Signs `file` with minisign and answers Base64 of the signature file, as
  // a release record carries it.
  std::string sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy = false,
                   std::string_view key = "release") const {
    const std::string sig = file.string() + ".minisig";
    run("minisign -S -q " + std::string(legacy ? "-l " : "") + "-s '" + (dir_ / (std::string(key) + ".key")).string() +
        "' -m '" + file.string() + "' -x '" + sig + "' -t '" + std::string(trusted_comment) + "'");
    return base64(read_file(sig));
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

class TestFeed {
 public:
  explicit TestFeed(const std::filesystem::path&) {}
  TestFeed(const TestFeed&) = delete;
  TestFeed& operator=(const TestFeed&) = delete;

  std::string url(std::string_view path) const { return server_.url("/" + std::string(path)); }
  std::filesystem::path ca() const { return server_.ca(); }
  std::filesystem::path root() const { return server_.root(); }
  // The feed's record endpoint, as a configuration names it.
  std::string endpoint() const { return url("file/{{target}}-{{arch}}/latest.json"); }

  // Publishes `version` with `archive` (bytes written under root) and its
  // signature text.
  void publish(std::string_view version, std::string_view archive_name, std::string_view signature,
               std::string_view notes = "Notes") const {
    publish_at(version, url("file/" + std::string(archive_name)), signature, notes);
  }
  // The same with the archive's address as given.
  void publish_at(std::string_view version, const std::string& archive_url, std::string_view signature,
                  std::string_view notes = "Notes") const {
    std::filesystem::create_directories(root() / "linux-x86_64");
    write_file(root() / "linux-x86_64" / "latest.json",
               "{\"version\":\"" + std::string(version) + "\",\"notes\":\"" + std::string(notes) +
                   "\",\"pub_date\":\"2026-11-02T10:00:00.500+00:00\",\"platforms\":{\"linux-x86_64\":{\"url\":\"" +
                   archive_url + "\",\"signature\":\"" + std::string(signature) +
                   "\"}}}");
  }
  // The request lines the server saw ("<path> <Accept>").
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(root() / "requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  testing_support::HttpsServer server_;
};

}  // namespace update_test
