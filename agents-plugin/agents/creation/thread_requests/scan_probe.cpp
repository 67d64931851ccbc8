// A second process that scans a thread-requests directory, for the tests of
// the claims between instances: thread_requests_probe <dir> <record> <mode>
// <go>. It waits until the file <go> exists, then scans once with an opener
// that appends "<request> <pid>" to <record>; in mode "hang" it appends
// "hang <request> <pid>" instead and waits there to be killed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "agents-plugin/agents/creation/thread_requests/scan.hpp"

namespace {

class ProbeOpener final : public thread_requests::Opener {
 public:
  ProbeOpener(std::string record, bool hang) : record_(std::move(record)), hang_(hang) {}
  std::expected<std::string, std::string> open(std::string_view name, const thread_requests::ThreadRequest&) override {
    const std::string line = (hang_ ? "hang " : "") + std::string(name) + " " + std::to_string(::getpid()) + "\n";
    const int fd = ::open(record_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
    while (hang_) ::pause();
    return "agent-" + std::string(name);
  }

 private:
  std::string record_;
  bool hang_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: thread_requests_probe <dir> <record> <open|hang> <go>\n", stderr);
    return 2;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (!std::filesystem::exists(argv[4], ec)) {
    if (std::chrono::steady_clock::now() > until) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ProbeOpener opener(argv[2], std::string_view(argv[3]) == "hang");
  thread_requests::scan(argv[1], opener);
  return 0;
}
