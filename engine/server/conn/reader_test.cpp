/*
 * Checks uploads from the requested file name to the stored file, then the message handling of
 * live client connections. The first two tests call the name filter and the file writer directly,
 * without a server. The session tests run a server, put children with a working directory in its
 * agent table, and compare replies and log lines with the expected text. The stall test has its
 * own server on a unix socket and two clients, one of which stops reading. Replies are read in
 * request order, so an extra or missing reply shows up at the next expectation.
 */
#include "engine/server/conn/upload.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/protocol/upload_name.hpp"
#include "engine/server/test_server.hpp"
#include "engine/server/test_support.hpp"
#include "testing/files.hpp"

namespace server {
namespace {

using testing_support::slurp;

namespace fs = std::filesystem;
using testing::TestServer;
using testing::WsClient;

// The stall limit is read once per process: a short one for the stall test.
const bool kShortStall = [] { return ::setenv("VANTORY_CORRALD_STALL_MS", "300", 1) == 0; }();

// A fresh directory for one test, removed with its contents when the object goes out of scope.
// Declare it before a server that keeps its socket inside, so that the server is destroyed first.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rdr.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each case pairs a requested name with the name to store, or nullopt when the request is refused.
// The last path component counts and a trailing slash is ignored, so "dir/notes/" gives "notes".
// The limit is counted in bytes: 128 pass and 129 do not. Valid UTF-8 passes, but control
// characters do not, even when well encoded as in the C2 85 case.
TEST(SafeUploadName, KeepsOnlyAnOrdinaryLastComponent) {
  struct Case {
    std::string requested;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"shot.png", "shot.png"},
      {"../../x.png", "x.png"},
      {"dir/notes/", "notes"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {std::string(128, 'n'), std::string(128, 'n')},
      {std::string(129, 'n'), std::nullopt},
      {".env", std::nullopt},
      {"a/..", std::nullopt},
      {"a/.", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"back\\slash", std::nullopt},
      {"tab\there", std::nullopt},
      {"del\x7F", std::nullopt},
      {"c1\xC2\x85", std::nullopt},
      {"bad\xFF", std::nullopt},
  };
  // The requested name is printed on failure, since the loop gives all cases the same source line.
  for (const Case& c : cases) EXPECT_EQ(protocol::safe_upload_name(c.requested), c.want) << c.requested;
}

TEST(WriteUpload, FreshNamesPrivateFilesAndNoHalfFiles) {
  TempDir tmp;
  // Neither "clone" nor the upload directory exists yet, so the first write also proves that
  // missing parents are created.
  const fs::path dir = tmp.path() / "clone" / kUploadDir;
  // Whatever the umask, an upload is its owner's alone.
  const mode_t old_umask = ::umask(0);
  std::vector<fs::path> written;
  // Repeated names force the numbered variants. The three "shot.png" become shot.png, shot-1.png
  // and shot-2.png. A leading dot does not start an extension, so the second ".hidden" becomes
  // ".hidden-1".
  for (const char* name : {"shot.png", "shot.png", "shot.png", "notes", "notes", ".hidden", ".hidden"}) {
    auto path = write_upload(dir, name, std::string("bytes of ") + name);
    ASSERT_TRUE(path) << kit::describe(path.error());
    written.push_back(*path);
  }
  ::umask(old_umask);
  const std::vector<std::string> names = {"shot.png", "shot-1.png", "shot-2.png", "notes",
                                          "notes-1",  ".hidden",    ".hidden-1"};
  // Must hold before the loop below, which indexes both vectors with one counter.
  ASSERT_EQ(written.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(written[i], dir / names[i]);
    struct stat st {};
    ASSERT_EQ(::stat(written[i].c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray special
    // bit would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, kUploadFileMode) << names[i];
  }
  // The numbered file holds the bytes of its own call.
  EXPECT_EQ(slurp(dir / "shot-2.png"), "bytes of shot.png");

  // A directory that cannot be made is reported by its kind.
  std::ofstream(tmp.path() / "file-clone") << "x";
  // The parent here is a regular file, so creating the directory below it has to fail before a
  // file is opened.
  const auto blocked = write_upload(tmp.path() / "file-clone" / kUploadDir, "a.png", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().kind == kit::IoKind::NotADirectory || blocked.error().kind == kit::IoKind::AlreadyExists)
      << kit::describe(blocked.error());
}

// ---- A client connection, served by the accept loop ----------------------------------

class Session : public ::testing::Test {
 protected:
  // Puts a child with working directory `cwd` in the agent table.
  void add_child(const std::string& agent, const fs::path& cwd) {
    // The child gets its working directory and pid before it enters the table, so a connection
    // that looks it up finds it complete. A later call with the same agent name replaces the
    // entry.
    auto child = server_test::make_child(agent);
    child->cwd = cwd.string();
    child->pid = 4242;
    server_.shared().agents.with([&](auto& agents) { agents[agent] = child; });
  }

  // Port 0 lets the system pick a free port, which the tests read back with port(). Each test gets
  // a fixture of its own, so connection counts and log lines start anew.
  TestServer server_{listener::Port{0}};
};

// Walks one connection through its states: refused before hello, welcomed, then dispatching. The
// same socket is used throughout, which proves that none of the error replies closes it.
TEST_F(Session, HelloFirstThenDispatch) {
  WsClient client(server_.port(), WsClient::bearer());
  client.send(R"({"v":2,"msg":{"type":"ping"}})");
  EXPECT_EQ(client.receive(),
            R"({"v":2,"msg":{"type":"error","code":"badRequest","message":"hello must be the first message"}})");

  // An unparsable envelope is answered and the connection stays open, before hello and after.
  for (const std::string bad : {"", "{", R"({"v":2,"msg":{"type":"noSuchKind"}})"}) {
    client.send(bad);
    EXPECT_EQ(client.receive(),
              R"({"v":2,"msg":{"type":"error","code":"badEnvelope","message":"unparsable envelope"}})")
        << bad;
  }
  // bytes=0 belongs to the empty message, the first of the three. The log is waited for because
  // the line need not be there yet when the reply arrives.
  EXPECT_TRUE(server_.log().wait_for("WARN corrald.bad_envelope bytes=0 err_line=1"));

  // The client announces protocol 3 while the server speaks 2. The mismatch is logged but the
  // client is still welcomed, with the server's own version in the reply.
  client.send(
      R"({"v":2,"msg":{"type":"hello","protocolVersion":3,"clientVersion":"9.9","clientRunId":"run-123456789"}})");
  const std::string welcome = client.receive();
  EXPECT_TRUE(welcome.starts_with(R"({"v":2,"msg":{"type":"welcome","protocolVersion":2,"daemonVersion":"0.1.0")"))
      << welcome;
  EXPECT_TRUE(server_.log().wait_for("client_protocol=3 daemon_protocol=2 client_version=9.9 build="));
  EXPECT_TRUE(server_.log().wait_for("match=false"));

  // An unknown envelope field is ignored, and the agentId comes back in the reply.
  client.send(R"({"v":2,"extra":true,"agentId":"a1","msg":{"type":"ping"}})");
  EXPECT_EQ(client.receive(), R"({"v":2,"agentId":"a1","msg":{"type":"pong"}})");
  // A second hello is answered like the first, also without clientVersion and clientRunId.
  client.send(R"({"v":2,"msg":{"type":"hello","protocolVersion":2}})");
  EXPECT_NE(client.receive().find(R"("type":"welcome")"), std::string::npos);
  // Dispatched: without an engine store, a store request gets the bad-envelope reply.
  client.send(R"({"v":2,"msg":{"type":"storeSnapshot","requestId":"r1"}})");
  EXPECT_EQ(client.receive(),
            R"({"v":2,"msg":{"type":"error","code":"badEnvelope","message":"unparsable envelope"}})");
  client.send("{");
  EXPECT_NE(client.receive().find("badEnvelope"), std::string::npos);
  client.send(R"({"v":2,"msg":{"type":"ping"}})");
  EXPECT_EQ(client.receive(), R"({"v":2,"msg":{"type":"pong"}})");

  client.close();
  EXPECT_TRUE(server_.log().wait_for("conn_close connections=0"));
}

// Sends one upload after another over a single connection. Each failure must leave the connection
// ready for the next uploadBegin, or the replies that follow no longer line up.
TEST_F(Session, UploadReplies) {
  TempDir clone;
  add_child("a1", clone.path());
  WsClient client(server_.port(), WsClient::bearer());
  client.hello();

  client.send_binary("xyz");
  EXPECT_EQ(client.receive(),
            R"({"v":2,"msg":{"type":"error","code":"badRequest","message":"binary frame without an uploadBegin"}})");
  client.send(R"({"v":2,"msg":{"type":"uploadBegin","filename":"a.png","len":3}})");
  EXPECT_EQ(client.receive(),
            R"({"v":2,"msg":{"type":"error","code":"noAgentId","message":"message requires an agentId"}})");
  // One byte over the limit of 33554432. The refusal comes on the announced length alone, as no
  // binary frame is sent.
  client.send(
      R"({"v":2,"agentId":"a1","msg":{"type":"uploadBegin","filename":"a.png","len":33554433,"uploadId":"u0"}})");
  EXPECT_EQ(
      client.receive(),
      R"({"v":2,"agentId":"a1","msg":{"type":"error","code":"uploadFailed","message":"upload exceeds 33554432 bytes","uploadId":"u0"}})");

  // Announces 10 bytes but sends 11.
  client.send(R"({"v":2,"agentId":"a1","msg":{"type":"uploadBegin","filename":"a.png","len":10,"uploadId":"u1"}})");
  client.send_binary("01234567890");
  EXPECT_EQ(
      client.receive(),
      R"({"v":2,"agentId":"a1","msg":{"type":"error","code":"uploadFailed","message":"upload length mismatch","uploadId":"u1"}})");
  // This frame has the announced length, yet the mismatch above already used up its uploadBegin,
  // so it counts as unannounced.
  client.send_binary("0123456789");
  EXPECT_NE(client.receive().find("binary frame without an uploadBegin"), std::string::npos);

  // Two frames go out and one reply comes back. A second reply would be read by the next
  // expectation and fail it.
  client.send(R"({"v":2,"agentId":"nobody","msg":{"type":"uploadBegin","filename":"a.png","len":2,"uploadId":"u2"}})");
  client.send_binary("ab");
  EXPECT_EQ(
      client.receive(),
      R"({"v":2,"agentId":"nobody","msg":{"type":"error","code":"noChild","message":"no clone known for this agent","uploadId":"u2"}})");

  // Without an uploadId in the request, the error reply leaves the field out.
  client.send(R"({"v":2,"agentId":"a1","msg":{"type":"uploadBegin","filename":".env","len":2}})");
  client.send_binary("ab");
  EXPECT_EQ(client.receive(),
            R"({"v":2,"agentId":"a1","msg":{"type":"error","code":"uploadFailed","message":"unusable filename"}})");

  // The directory parts are dropped, so the file lands in the clone's upload directory as
  // shot.png. The reply carries the full path and the uploadId.
  client.send(
      R"({"v":2,"agentId":"a1","msg":{"type":"uploadBegin","filename":"../../shot.png","len":4,"uploadId":"u3"}})");
  // The explicit length 4 counts the byte 0x89 and the three letters; the payload is not valid
  // UTF-8, which a binary frame allows.
  client.send_binary(std::string("\x89PNG", 4));
  const fs::path stored = clone.path() / kUploadDir / "shot.png";
  EXPECT_EQ(client.receive(),
            R"({"v":2,"agentId":"a1","msg":{"type":"uploaded","path":")" + stored.string() + R"(","uploadId":"u3"}})");
  EXPECT_EQ(slurp(stored), std::string("\x89PNG", 4));
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.upload agent=a1 bytes=4"));

  // A clone whose .git is a file: the write fails and says why.
  TempDir broken;
  // The upload directory lies below .git, so a regular file of that name blocks its creation. The
  // client gets a general message, while the reason goes to the log's err field.
  std::ofstream(broken.path() / ".git") << "gitdir: elsewhere";
  add_child("a2", broken.path());
  client.send(R"({"v":2,"agentId":"a2","msg":{"type":"uploadBegin","filename":"x.png","len":1}})");
  client.send_binary("x");
  EXPECT_EQ(
      client.receive(),
      R"({"v":2,"agentId":"a2","msg":{"type":"error","code":"uploadFailed","message":"could not write upload"}})");
  EXPECT_TRUE(server_.log().wait_for("WARN corrald.upload_failed agent=a2 err="));

  client.close();
}

// A client that stops reading is torn down after the stall limit; another
// client is served all the while. On the unix socket, whose small send buffer
// fills after a few hundred replies.
TEST(StalledClient, IsTornDownWhileOthersKeepWorking) {
  ASSERT_TRUE(kShortStall);
  TempDir dir;
  // The socket lives in the temporary directory, which was declared first and therefore outlives
  // the server.
  TestServer server(listener::Socket{(dir.path() / "engine.sock").string()});
  WsClient other(server.socket_path(), WsClient::bearer());
  other.hello();
  WsClient stalled(server.socket_path(), WsClient::bearer());
  stalled.hello();
  // A write that blocks this long means the engine never gave up: the test fails instead of hanging.
  const timeval send_timeout{20, 0};
  ::setsockopt(stalled.stream().next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout,
               sizeof(send_timeout));

  // Pings whose pongs are never read, until the engine gives up on the client.
  std::atomic<bool> stop{false};
  // While this thread runs, it alone writes to the stalled stream. Errors go into ec instead of
  // being thrown, since an exception leaving the thread would end the whole process; a failed
  // write simply ends the loop.
  std::thread flood([&] {
    const std::string ping = R"({"v":2,"msg":{"type":"ping"}})";
    boost::system::error_code ec;
    while (!stop.load() && !ec) stalled.stream().write(boost::asio::buffer(ping), ec);
  });
  const auto torn =
      server.log().wait_for("WARN corrald.conn_teardown reason=outQueueStalled", std::chrono::seconds(60));
  EXPECT_TRUE(torn);
  // Exactly one stall is reported. The agent is "-", and the 300 ms limit appears as 0 in the
  // seconds field.
  EXPECT_EQ(server.log().count("WARN corrald.out_queue_stalled agent=- stall_s=0 action=teardown"), 1u);
  // One connection remains: the client that kept reading.
  EXPECT_TRUE(server.log().wait_for("conn_close connections=1"));
  // The flood normally ends by its failed write; the flag covers the case where no teardown
  // happened, so that join can return.
  stop.store(true);
  flood.join();

  // The reply proves that the other client's connection survived the teardown.
  other.send(R"({"v":2,"agentId":"a","msg":{"type":"ping"}})");
  EXPECT_EQ(other.receive(), R"({"v":2,"agentId":"a","msg":{"type":"pong"}})");
  other.close();
  EXPECT_TRUE(server.log().wait_for("conn_close connections=0"));
}

}  // namespace
}  // namespace server
