#include "agents-plugin/agents/creation/thread_requests/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace thread_requests {

namespace {

constexpr json::Field kRequestFields[] = {
    {"title", json::Presence::required},
    {"prompt", json::Presence::required},
    {"projectPath", json::Presence::optional},
    {"projectRemote", json::Presence::optional},
};

json::Result<ThreadRequest> read_record(std::string_view text) {
  json::Arena arena;
  json::Buffered doc;
  VANTORY_TRY(doc, json::read_document(text, arena));
  // The positional (array) form the record reader also knows is no request.
  if (doc.kind() != json::Kind::object) return std::unexpected(json::wrong_type(doc, "struct ThreadRequest"));
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(doc, "struct ThreadRequest", kRequestFields));
  ThreadRequest request;
  VANTORY_TRY(request.title, f.required(0, json::to_string));
  VANTORY_TRY(request.prompt, f.required(1, json::to_string));
  VANTORY_TRY(request.project_path, f.optional(2, json::to_string));
  VANTORY_TRY(request.project_remote, f.optional(3, json::to_string));
  return request;
}

}  // namespace

std::expected<std::string, std::string> read_claimed(const std::filesystem::path& path) {
  kit::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(kit::describe(kit::from_errno(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(kit::describe(kit::from_errno(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRequestBytes) return std::unexpected(std::string("too large"));
  // One byte past the size tells a file that grew since the fstat; it is
  // read on up to one byte past the limit.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > kMaxRequestBytes) break;
      text.resize(std::min(text.size() * 2, kMaxRequestBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(kit::describe(kit::from_errno(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxRequestBytes) return std::unexpected(std::string("too large"));
  text.resize(got);
  if (!kit::valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<ThreadRequest, std::string> parse_request(std::string_view text) {
  auto request = read_record(text);
  if (request) return std::move(*request);
  const json::Failure& failure = request.error();
  if (failure.line > 0) return std::unexpected(fmt::format("not a request: {} at line {}", failure.description, failure.line));
  return std::unexpected("not a request: " + failure.description);
}

}  // namespace thread_requests
