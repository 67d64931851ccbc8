/*
 * Turns window states into JSON and back, and keeps them in a file that is replaced as a whole.
 * Loading never fails for the caller: whatever cannot be read or parsed becomes an empty map and a
 * log line. Saving first loads what the file holds, lays the new states over it and renames a
 * finished temporary file into place. The label rule is applied both when encoding and when
 * decoding.
 */
#include "app/platform/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"

namespace platform {

bool keeps_state(std::string_view label) { return !label.starts_with("popup-"); }

std::string encode_states(const WindowStates& states) {
  boost::json::object root;
  for (const auto& [label, s] : states) {
    if (!keeps_state(label)) continue;
    boost::json::object o;
    o["width"] = s.width;
    o["height"] = s.height;
    o["x"] = s.x;
    o["y"] = s.y;
    o["maximized"] = s.maximized;
    o["visible"] = s.visible;
    o["decorated"] = s.decorated;
    o["fullscreen"] = s.fullscreen;
    root[label] = std::move(o);
  }
  return boost::json::serialize(root);
}

namespace {

// Accepts integers alone, so 800.0 is refused, and leaves out untouched on failure. The range
// check follows the target type: -1 is refused for an unsigned width but accepted for x.
template <class T>
bool read_int(const boost::json::object& o, std::string_view key, T& out) {
  const auto* v = o.if_contains(key);
  if (!v) return false;
  std::int64_t n = 0;
  if (v->is_int64()) {
    n = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    n = static_cast<std::int64_t>(v->get_uint64());
  } else {
    return false;
  }
  if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(n);
  return true;
}

bool read_bool(const boost::json::object& o, std::string_view key, bool& out) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

}  // namespace

api::Result<WindowStates> decode_states(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(text, ec);
  if (ec) return std::unexpected(fmt::format("not JSON: {}", ec.message()));
  if (!root.is_object()) return std::unexpected("not a JSON object");
  WindowStates out;
  for (const auto& [label, value] : root.get_object()) {
    const auto* o = value.if_object();
    if (!o || !keeps_state(label)) continue;
    WindowState s;
    if (!read_int(*o, "width", s.width) || !read_int(*o, "height", s.height) || !read_int(*o, "x", s.x) ||
        !read_int(*o, "y", s.y) || !read_bool(*o, "maximized", s.maximized) || !read_bool(*o, "visible", s.visible) ||
        !read_bool(*o, "decorated", s.decorated) || !read_bool(*o, "fullscreen", s.fullscreen)) {
      // One missing or mistyped field drops the whole entry, so a window is not restored from a
      // mix of saved values and defaults.
      continue;
    }
    out.emplace(std::string(label), s);
  }
  return out;
}

WindowStates WindowStateFile::load() const {
  auto text = kit::read_regular_file(path_);
  if (!text) {
    // A missing file is the normal state before the first save, so it is not logged.
    if (text.error() != ENOENT) {
      spawn_gate::log_line(fmt::format("[vantory] WARN window_state.unreadable path={} errno={}", path_.string(),
                                       text.error()));
    }
    return {};
  }
  auto states = decode_states(*text);
  if (states) return std::move(*states);
  std::filesystem::path aside = path_;
  aside += ".unreadable";
  std::error_code ec;
  // Moving the file away keeps its content for inspection, while the next save starts from an
  // empty map. An earlier file set aside under that name is replaced.
  std::filesystem::rename(path_, aside, ec);
  spawn_gate::log_line(fmt::format("[vantory] WARN window_state.unreadable path={} err={} set_aside={}", path_.string(),
                                   states.error(), ec ? "failed" : aside.string()));
  return {};
}

api::Result<> WindowStateFile::save(const WindowStates& states) const {
  std::error_code ec;
  WindowStates merged;
  if (std::filesystem::exists(path_, ec)) merged = load();
  // New states win by label; windows absent from this call keep their saved entry.
  for (const auto& [label, s] : states) merged[label] = s;
  std::filesystem::path dir = path_.parent_path();
  if (auto made = kit::make_dirs(dir, 0700); !made) return std::unexpected(kit::describe(made.error()));
  std::filesystem::path tmp = path_;
  // In the same directory, so the rename stays within one file system; the process id keeps two
  // processes from writing the same temporary file.
  tmp += fmt::format(".tmp-{}", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(kit::describe(kit::error_at(errno, "create", tmp)));
  {
    kit::Fd owned(fd);
    if (auto w = kit::write_all(fd, encode_states(merged), tmp); !w) {
      ::unlink(tmp.c_str());
      return std::unexpected(kit::describe(w.error()));
    }
    // Synced before the rename, so that after a crash the final name does not refer to data that
    // never reached the disk.
    if (auto s = kit::sync_fd(fd, tmp); !s) {
      ::unlink(tmp.c_str());
      return std::unexpected(kit::describe(s.error()));
    }
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(kit::describe(kit::error_at(err, "rename", path_)));
  }
  kit::sync_dir(dir);
  return {};
}

}  // namespace platform
