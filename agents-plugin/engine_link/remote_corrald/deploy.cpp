#include "agents-plugin/engine_link/remote_corrald/deploy.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "engine/build/build_info.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace remote_corrald {

namespace {

constexpr std::chrono::seconds kProbeBudget{60};
constexpr std::chrono::seconds kScriptBudget{600};
// The upload and the publish script together: each had 600 s of its own.
constexpr std::chrono::seconds kPublishBudget{1200};

// Lock order: probe_mutex, then cache_mutex (held only to copy or insert).
std::mutex& deploy_cache_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, RemotePlatform, std::less<>>& deploy_cache() {
  // Never destroyed: a deploy thread may still look here while the program exits.
  static auto& cache = *new std::map<std::string, RemotePlatform, std::less<>>;
  return cache;
}
// Serialises probes: at most one runs at a time in the process.
std::mutex& deploy_probe_mutex() {
  static std::mutex m;
  return m;
}

std::optional<RemotePlatform> deploy_known(const HostFacts& host) {
  return platform_from_record(host, cached_platform(host.id));
}

std::string deploy_word(const std::optional<std::string>& word) { return word ? marker_token(*word) : "-"; }

// A random version-4 UUID in lowercase hyphenated form; none without an entropy source.
std::optional<std::string> deploy_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t filled = 0;
  while (filled < b.size()) {
    const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// A whole local file read into memory of its own (a snapshot: later changes
// of the file do not reach an upload in progress). The memory is asked for in
// huge pages where the system gives them: faulting in 16,384 small pages for
// a 64 MiB build cost more than the copy itself.
class DeployFileBytes {
 public:
  static std::optional<DeployFileBytes> read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<DeployFileBytes> out = read_fd(fd);
    ::close(fd);
    return out;
  }
  DeployFileBytes(DeployFileBytes&& other) noexcept
      : map_(std::exchange(other.map_, nullptr)), map_size_(other.map_size_), data_(other.data_), size_(other.size_) {}
  DeployFileBytes& operator=(DeployFileBytes&&) = delete;
  ~DeployFileBytes() {
    if (map_ != nullptr) ::munmap(map_, map_size_);
  }
  std::string_view view() const { return {data_, size_}; }
  // The bytes with `prefix` written just before them, when it fits in the
  // room kept there (no copy of the file's bytes).
  std::optional<std::string_view> with_prefix(std::string_view prefix) {
    if (prefix.size() > kHeadroom) return std::nullopt;
    std::memcpy(data_ - prefix.size(), prefix.data(), prefix.size());
    return std::string_view(data_ - prefix.size(), prefix.size() + size_);
  }

 private:
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  static constexpr std::size_t kHeadroom = std::size_t{64} << 10;  // room for a script before the bytes
  DeployFileBytes(void* map, std::size_t map_size, char* data, std::size_t size)
      : map_(map), map_size_(map_size), data_(data), size_(size) {}

  static std::optional<DeployFileBytes> read_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // one byte more than the file: a file that grew while it was read shows
    const std::size_t map_size = kHeadroom + kHuge + size + 1;
    void* map = ::mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return std::nullopt;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(map);
    char* data = reinterpret_cast<char*>((start + kHeadroom + kHuge - 1) & ~(kHuge - 1));
    (void)::madvise(data, size + 1, MADV_HUGEPAGE);
    DeployFileBytes bytes(map, map_size, data, 0);
    while (bytes.size_ <= size) {
      const ssize_t n = ::read(fd, data + bytes.size_, size + 1 - bytes.size_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      bytes.size_ += static_cast<std::size_t>(n);
    }
    if (bytes.size_ != size) return std::nullopt;  // the file changed size while it was read
    return bytes;
  }

  void* map_;             // the whole mapping, unmapped at the end
  std::size_t map_size_;  // its length
  char* data_;            // the file's bytes, from a huge-page boundary at least kHeadroom in
  std::size_t size_;      // how many
};

bool deploy_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::string_view deploy_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::int64_t deploy_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::optional<RemotePlatform> cached_platform(std::string_view host_id) {
  std::lock_guard lock(deploy_cache_mutex());
  const auto it = deploy_cache().find(host_id);
  if (it == deploy_cache().end()) return std::nullopt;
  return it->second;
}

std::optional<RemotePlatform> platform_from_record(const HostFacts& host, std::optional<RemotePlatform> cached) {
  if (host.os && host.arch) return RemotePlatform{host.os, host.arch};
  return cached;
}

std::expected<RemotePlatform, std::string> probe_platform(const transport::Transport& transport,
                                                          const HostFacts& host) {
  if (auto known = deploy_known(host)) return *known;
  std::lock_guard probe_lock(deploy_probe_mutex());
  if (auto known = deploy_known(host)) return *known;
  const auto start = std::chrono::steady_clock::now();
  auto output = host::run_remote_shell_within(transport, "echo \"VANTORY_PROBE_UNAME=$(uname -sm 2>/dev/null)\"; true\n",
                                              kProbeBudget);
  if (!output) return std::unexpected(std::move(output.error()));
  const host::ProbeReport facts = host::parse_probe_output(*output);
  applog::info("corrald.remote_platform",
               fmt::format("host_id={} source=probe os={} arch={} dur_ms={}", enginelog::value(host.id),
                           deploy_word(facts.os), deploy_word(facts.arch), deploy_ms_since(start)));
  RemotePlatform platform{facts.os, facts.arch};
  if (platform.os && platform.arch) {
    std::lock_guard lock(deploy_cache_mutex());
    deploy_cache()[host.id] = platform;
  }
  return platform;
}

std::optional<std::filesystem::path> local_build_for(const BundlePaths& bundle, std::string_view target) {
  const std::string t(target);
  if (bundle.resource_dir) {
    for (const std::filesystem::path& candidate :
         {*bundle.resource_dir / "corrald" / t / "vantory-engine",
          *bundle.resource_dir / "resources" / "corrald" / t / "vantory-engine"}) {
      if (deploy_regular_file(candidate)) return candidate;
    }
  }
  if (bundle.executable) {
    const std::filesystem::path candidate = bundle.executable->parent_path() / ".." / t / "release" / "vantory-engine";
    if (deploy_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string no_engine_words(const std::optional<std::string>& os, const std::optional<std::string>& arch) {
  // The words come from the host: printable ASCII only, and short.
  const auto shown = [](const std::optional<std::string>& word) -> std::string {
    std::string out;
    for (const char c : word.value_or("")) {
      if (out.size() == 32) break;
      if (c > ' ' && c < 0x7f) out.push_back(c);
    }
    return out;
  };
  std::string system = shown(os);
  std::string machine = shown(arch);
  if (system.empty() && machine.empty()) return "no engine for unknown hosts in this build";
  if (system.empty()) system = "unknown";
  if (machine.empty()) machine = "unknown";
  const std::string platform = system + ' ' + machine;
  return fmt::format("no engine for {} hosts in this build", platform);
}

std::optional<std::string> missing_engine(const BundlePaths& bundle, const std::optional<std::string>& os,
                                          const std::optional<std::string>& arch) {
  const std::optional<std::string> target = host::engine_target_triple(os, arch);
  if (target && local_build_for(bundle, *target)) return std::nullopt;
  return no_engine_words(os, arch);
}

std::expected<Published, std::string> publish_build(const transport::Transport& transport, std::string_view base,
                                                    const std::filesystem::path& local_build,
                                                    std::string_view build_id, std::uint64_t build_number,
                                                    bool publish_on_equal) {
  std::optional<DeployFileBytes> bytes = DeployFileBytes::read(local_build);
  if (!bytes) return std::unexpected(std::string("pushFailed"));
  const std::optional<std::string> uuid = deploy_uuid_v4();
  if (!uuid) return std::unexpected(std::string("pushFailed"));
  const std::string stage_name = "vantory-engine.stage." + *uuid;
  const std::string staged = transport::remote_path_join(transport::PathStyle::Posix, base, {"support", stage_name});
  // One session takes the script and the bytes after it on its standard
  // input and promotes them: a second ssh session cost as much as a good
  // part of the upload. The command line stays one short line.
  const std::string script = upload_publish_script(base, staged, stage_name, bytes->view().size(), build_id,
                                                   build_number, publish_on_equal);
  std::optional<spawn_gate::Command> command = transport.command({"bash", "-c", script_reader_command(script.size())});
  if (!command) return std::unexpected(std::string("pushFailed"));
  std::string joined;  // only when the script does not fit before the bytes
  std::optional<std::string_view> input = bytes->with_prefix(script);
  if (!input) {
    joined = script;
    joined += bytes->view();
    input = joined;
  }
  auto captured =
      transport::run_with_budget(*command, *input, transport::remote_budget(kPublishBudget), "remote publish");
  const bool ran = captured && captured->status.code() != 255 && !captured->stdout_truncated;
  const std::string output = ran ? kit::lossy_utf8(captured->stdout_bytes) : std::string();
  if (!ran || !captured->stdin_complete || upload_failed(output)) {
    if (captured && captured->status.code() != 255 && !captured->status.success()) {
      applog::warn("corrald.remote_publish",
                   fmt::format("code={} stderr={}", transport::exit_code_text(captured->status),
                               transport::output_detail(captured->stderr_bytes, captured->stderr_truncated)));
    }
    const std::string cleanup = "rm -f " + transport::shell_quote(staged) + "\n";
    (void)host::run_remote_shell_within(transport, cleanup, kScriptBudget);
    return std::unexpected(std::string("pushFailed"));
  }
  if (auto repaired = repaired_marker(output)) applog::warn("corrald.remote_install", "repaired=" + *repaired);
  auto outcome = parse_publish_output(output);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return Published{*outcome, bytes->view().size()};
}

std::expected<void, std::string> push_for_provision(const BundlePaths& bundle, const transport::Transport& transport,
                                                    std::string_view base, std::string_view target,
                                                    std::string_view host_id) {
  return push_for_provision(bundle, transport, base, target, host_id, protocol::daemon_build_number());
}

std::expected<void, std::string> push_for_provision(const BundlePaths& bundle, const transport::Transport& transport,
                                                    std::string_view base, std::string_view target,
                                                    std::string_view host_id, std::uint64_t build_number) {
  const std::string id = enginelog::value(host_id);
  const std::optional<std::filesystem::path> build = local_build_for(bundle, target);
  if (!build) {
    applog::info("corrald.remote_push", fmt::format("host_id={} outcome=noBinary", id));
    return std::unexpected(std::string("noBinary"));
  }
  const std::optional<std::string> build_id = protocol::binary_build_id(*build);
  if (!build_id) return std::unexpected(std::string("buildIdUnavailable"));
  const std::string read_num = "cat " + transport::shell_quote(support_file(base, "buildnum")) + " 2>/dev/null\n";
  if (auto box = host::run_remote_shell_within(transport, read_num, kScriptBudget)) {
    const std::string_view text = deploy_trim(*box);
    std::uint64_t box_num = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), box_num);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && box_num > build_number) {
      applog::info("corrald.remote_push", fmt::format("host_id={} outcome=skippedBoxNewer", id));
      return {};
    }
  }
  auto published = publish_build(transport, base, *build, *build_id, build_number, true);
  if (!published) {
    const std::string reason = marker_token(published.error());
    applog::warn("corrald.remote_push", fmt::format("host_id={} outcome=failed reason={}", id, reason));
    return std::unexpected(reason);
  }
  applog::info("corrald.remote_push", fmt::format("host_id={} outcome={} bytes={}", id,
                                                  publish_outcome_word(published->outcome), published->bytes));
  return {};
}

RemoteEnsure::RemoteEnsure(transport::Transport transport, HostFacts host, BundlePaths bundle)
    : RemoteEnsure(std::move(transport), std::move(host), std::move(bundle), protocol::daemon_build_number()) {}

RemoteEnsure::RemoteEnsure(transport::Transport transport, HostFacts host, BundlePaths bundle,
                           std::uint64_t build_number)
    : transport_(std::move(transport)),
      host_(std::move(host)),
      bundle_(std::move(bundle)),
      build_number_(build_number) {}

std::expected<RemoteEnsured, RemoteEnsureFailure> RemoteEnsure::run() {
  const auto start = std::chrono::steady_clock::now();
  auto result = attempt();
  const std::string id = enginelog::value(host_.id);
  if (result) {
    applog::info("corrald.remote_ensure",
                 fmt::format("host_id={} outcome={} dur_ms={} bytes={}{}", id, result->outcome, deploy_ms_since(start),
                             result->bytes, result->kept ? " kept=" + *result->kept : std::string()));
  } else {
    applog::warn("corrald.remote_ensure", fmt::format("host_id={} outcome=failed dur_ms={} reason={}", id,
                                                      deploy_ms_since(start), marker_token(result.error().reason)));
  }
  return result;
}

std::expected<RemoteEnsured, RemoteEnsureFailure> RemoteEnsure::attempt() {
  using Fail = std::unexpected<RemoteEnsureFailure>;
  if (!transport_.is_ssh()) return Fail(RemoteEnsureFailure{"remote corrald requires SSH transport", {}});
  if (!host_.remote_base_root || host_.remote_base_root->empty())
    return Fail(RemoteEnsureFailure{"remoteBaseRootMissing", {}});
  const std::string& base = *host_.remote_base_root;
  auto platform = probe_platform(transport_, host_);
  if (!platform) return Fail(RemoteEnsureFailure{"probeFailed", platform.error()});
  const std::optional<std::string> target = host::engine_target_triple(platform->os, platform->arch);
  if (!target) return Fail(RemoteEnsureFailure{"unsupportedPlatform", {}});
  const std::optional<std::filesystem::path> build = local_build_for(bundle_, *target);
  if (!build) return Fail(RemoteEnsureFailure{"noBinary", {}});
  const std::optional<std::string> build_id = protocol::binary_build_id(*build);
  if (!build_id) return Fail(RemoteEnsureFailure{"buildIdUnavailable", {}});

  const std::string script = ensure_script(base, *build_id, build_number_, false);
  auto run_install = [&]() -> std::expected<EnsureOutcome, RemoteEnsureFailure> {
    auto output = host::run_remote_shell_within(transport_, script, kScriptBudget);
    if (!output) return std::unexpected(RemoteEnsureFailure{"probeFailed", output.error()});
    if (auto repaired = repaired_marker(*output)) {
      applog::warn("corrald.remote_install",
                   fmt::format("host_id={} repaired={}", enginelog::value(host_.id), *repaired));
    }
    return parse_ensure_output(*output);
  };
  auto ready = [&](EnsureReady& r, std::string outcome, std::uint64_t bytes) {
    return RemoteEnsured{std::move(r.token), std::move(outcome), bytes, std::move(r.kept), socket_path(base)};
  };

  auto first = run_install();
  if (!first) return Fail(std::move(first.error()));
  if (auto* r = std::get_if<EnsureReady>(&*first)) return ready(*r, "ready", 0);
  if (auto* f = std::get_if<EnsureFailed>(&*first)) return Fail(RemoteEnsureFailure{f->reason, {}});

  auto published = publish_build(transport_, base, *build, *build_id, build_number_, false);
  if (!published) return Fail(RemoteEnsureFailure{published.error(), {}});
  auto second = run_install();
  if (!second) return Fail(std::move(second.error()));
  if (auto* r = std::get_if<EnsureReady>(&*second)) {
    return ready(*r, published->outcome == PublishOutcome::Published ? "pushed" : "ready", published->bytes);
  }
  if (auto* f = std::get_if<EnsureFailed>(&*second)) return Fail(RemoteEnsureFailure{f->reason, {}});
  return Fail(RemoteEnsureFailure{"pushNotObserved", {}});
}

}  // namespace remote_corrald
