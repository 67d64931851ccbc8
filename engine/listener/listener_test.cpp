#include "engine/listener/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace {

namespace fs = std::filesystem;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lst.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A path inside the test directory that is exactly `bytes` long.
  std::string path_of_length(std::size_t bytes) const {
    std::string base = dir_.string() + "/";
    return base + std::string(bytes - base.size(), 's');
  }

  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }

  // A socket file at `path` that nobody accepts on: bound, then closed.
  static void leave_stale_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }

  boost::asio::io_context io_;
  fs::path dir_;
};

TEST_F(ListenerTest, UnixPathLengthLimitCountsTheNul) {
  const std::string fits = path_of_length(107);
  auto bound = listener::bind(io_, listener::Socket{fits});
  ASSERT_TRUE(bound) << bound.error().describe();
  EXPECT_EQ(bound->description, "socket=" + fits);
  EXPECT_EQ(bound->listener.socket_path(), fits);
  EXPECT_EQ(bound->listener.transport(), "unix");

  const auto too_long = listener::bind(io_, listener::Socket{path_of_length(108)});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().describe(), "unix socket path is 108 bytes; platform limit is 108 bytes including NUL");
}

TEST_F(ListenerTest, CreatesPrivateParentsAndAPrivateSocket) {
  ::chmod(dir_.c_str(), 0755);
  const std::string path = (dir_ / "a/b/c/engine.sock").string();
  auto bound = listener::bind(io_, listener::Socket{path});
  ASSERT_TRUE(bound) << bound.error().describe();
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of((dir_ / sub).string()) & 07777, 0700u) << sub;
  EXPECT_EQ(mode_of(dir_.string()) & 07777, 0755u) << "an existing parent keeps its mode";
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
}

TEST_F(ListenerTest, PreparationRefusals) {
  const std::string file = (dir_ / "plain").string();
  std::ofstream(file) << "keep me";
  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", "unix socket path has no parent"},
      {"/", "unix socket path has no parent"},
      {file, "refusing to replace a non-socket unix endpoint"},
      {link, "refusing to replace a non-socket unix endpoint"},
      {file + "/below", "create unix socket parent: File exists"},
  };
  for (const Case& c : cases) {
    const auto prepared = listener::prepare_unix_path(c.path);
    ASSERT_FALSE(prepared) << c.path;
    EXPECT_EQ(prepared.error().describe(), c.error) << c.path;
  }
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(ListenerTest, StaleSocketIsReplacedLiveOneRefused) {
  const std::string path = (dir_ / "engine.sock").string();
  leave_stale_socket(path);
  ASSERT_TRUE(S_ISSOCK(mode_of(path)));

  auto first = listener::bind(io_, listener::Socket{path});
  ASSERT_TRUE(first) << first.error().describe();

  // The first listener is live now: a second engine must not take its path.
  const auto second = listener::bind(io_, listener::Socket{path});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().describe(), "unix socket is already served by a live daemon");
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
  EXPECT_TRUE(first->listener.socket_path());
}

TEST_F(ListenerTest, RelativeSocketPathHasAnExistingParent) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto bound = listener::bind(io_, listener::Socket{"rel.sock"});
  fs::current_path(before);
  ASSERT_TRUE(bound) << bound.error().describe();
  EXPECT_TRUE(fs::exists(dir_ / "rel.sock"));
}

TEST_F(ListenerTest, LoopbackPortZeroLearnsItsPortAndASecondBindFails) {
  auto first = listener::bind(io_, listener::Port{0});
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(first->description, "port=0");
  EXPECT_EQ(first->listener.transport(), "loopback");
  const auto port = first->listener.local_port();
  ASSERT_TRUE(port);
  ASSERT_NE(*port, 0);
  EXPECT_FALSE(first->listener.socket_path());

  const auto second = listener::bind(io_, listener::Port{*port});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "bind 127.0.0.1:" + std::to_string(*port));
  EXPECT_EQ(second.error().cause, std::system_category().message(EADDRINUSE));
}

}  // namespace
