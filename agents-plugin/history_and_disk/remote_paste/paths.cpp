/*
 * Judges dropped files by name alone and builds the path a pasted image gets on the remote host.
 * It works on text only and never looks at the disk. Extensions meet two different rules:
 * image_ext_of accepts a fixed list and refuses the rest, while sanitize_ext turns any text into a
 * usable ending for remote_paste_image_path.
 */
#include "agents-plugin/history_and_disk/remote_paste/paths.hpp"

#include <array>
#include <filesystem>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/utf8.hpp"

namespace remote_paste {

namespace {

constexpr std::array<std::string_view, 9> kImageExts = {"png",  "jpg", "jpeg", "gif", "webp",
                                                        "bmp",  "tiff", "heic", "heif"};

// ASCII only and independent of the locale; bytes of multi-byte characters pass through unchanged.
char rp_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool valid_utf8(std::string_view text) { return kit::valid_utf8(text); }

std::string dropped_stem(std::string_view path) {
  const std::string stem = std::filesystem::path(path).stem().string();
  return valid_utf8(stem) ? stem : std::string("dropped");
}

std::optional<std::string> image_ext_of(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // Refuses names without a dot, hidden files such as ".png" and names ending in a dot.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
  for (char& c : ext) c = rp_lower(c);
  for (std::string_view known : kImageExts) {
    if (ext == known) return ext;
  }
  return std::nullopt;
}

std::string sanitize_ext(std::string_view ext) {
  while (ext.starts_with('.')) ext.remove_prefix(1);
  std::string out;
  for (char c : ext) {
    // The limit counts kept characters, not read ones: "tar.gz" gives "targz".
    if (out.size() == 5) break;
    const char l = rp_lower(c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) out.push_back(l);
  }
  return out.empty() ? std::string("png") : out;
}

std::string remote_paste_image_path(std::string_view clone_path, std::string_view name, std::string_view ext) {
  const std::string file = std::string(name) + "." + sanitize_ext(ext);
  return transport::remote_path_join(transport::PathStyle::Posix, clone_path, {".git", "vantory-pasted-images", file});
}

}  // namespace remote_paste
