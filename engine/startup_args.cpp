// The pure parts of the engine's entry: arguments, environment, token file.
#include "engine/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "engine/dirs/args.hpp"
#include "engine/enginelog/rotating.hpp"
#include "names/names.hpp"

namespace engine {

namespace {

constexpr std::array<std::string_view, 5> kSubcommands = {"store", "mcp-bridge", "stdio-relay", "wsl-relay",
                                                          "build-stamp"};

// The value of the first argument that is `name` (the next argument) or begins
// with `name` and "=" (the rest), empty values kept; none when `name` is last.
std::optional<std::string> first_value(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      return std::string(arg.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

bool has_flag(std::span<const std::string> args, std::string_view name) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    std::string_view a = arg;
    return a == name || (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=');
  });
}

// Decimal u16 by the rules of the standard integer parse: one leading "+",
// digits only, judged left to right (so an overflow is reported before a later
// bad digit).
std::expected<std::uint16_t, std::string> parse_u16(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string StartError::describe() const { return cause.empty() ? text : text + ": " + cause; }

std::expected<listener::Listen, StartError> parse_listen_args(std::span<const std::string> args) {
  bool port = has_flag(args, "--port");
  bool socket = has_flag(args, "--socket");
  if (!port && !socket) return std::unexpected(StartError{"one of --port or --socket is required"});
  if (port && socket) return std::unexpected(StartError{"--port and --socket are mutually exclusive"});
  if (socket) {
    auto path = socket_arg(args);
    if (!path) return std::unexpected(StartError{"--socket needs a value"});
    return listener::Socket{std::move(*path)};
  }
  auto number = port_arg(args);
  if (!number) return std::unexpected(std::move(number.error()));
  return listener::Port{*number};
}

std::expected<std::uint16_t, StartError> port_arg(std::span<const std::string> args) {
  auto value = first_value(args, "--port");
  if (!value) return std::unexpected(StartError{"--port needs a value"});
  auto number = parse_u16(*value);
  if (!number) return std::unexpected(StartError{"--port must be a u16", number.error()});
  return *number;
}

std::optional<std::string> socket_arg(std::span<const std::string> args) { return first_value(args, "--socket"); }

std::optional<std::string> launcher_arg(std::span<const std::string> args) {
  return first_value(args, "--launcher");
}

std::optional<std::filesystem::path> host_log_path(const std::optional<std::string>& role,
                                                   std::span<const std::string> args) {
  if (role != std::optional<std::string>("host")) return std::nullopt;
  auto value = flag_value(args, "--log-file");
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

std::expected<std::string, StartError> read_token_file(const std::filesystem::path& path) {
  constexpr std::string_view kReadFailed = "read corrald token file";
  auto failed = [&](std::string cause) { return std::unexpected(StartError{std::string(kReadFailed), std::move(cause)}); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(kit::describe(kit::last_error()));
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = kit::last_error();
      ::close(fd);
      return failed(kit::describe(error));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!vantory_names::is_valid_utf8(bytes)) return failed("stream did not contain valid UTF-8");
  std::string_view token = trim_space(bytes);
  if (token.empty()) return std::unexpected(StartError{"corrald token file is empty"});
  return std::string(token);
}

std::expected<std::string, StartError> token_from_env() {
  if (auto file = vantory_names::env::var_os(kTokenFileVar)) return read_token_file(*file);
  if (auto token = trimmed_env(kTokenVar)) return *token;
  return std::unexpected(StartError{fmt::format("no corrald token: set {}{} or {}{}", vantory_names::kPrefix,
                                                kTokenFileVar, vantory_names::kPrefix, kTokenVar)});
}

kit::IoResult<> open_host_log(const std::filesystem::path& path) {
  auto opened = enginelog::open_log_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

std::optional<std::string_view> subcommand(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  for (std::string_view name : kSubcommands) {
    if (args.front() == name) return name;
  }
  return std::nullopt;
}

}  // namespace engine
