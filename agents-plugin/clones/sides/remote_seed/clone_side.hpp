// The clone side of a clone on a remote host: the facts one gather over SSH
// produced (listing, digests, sizes, dotenv key names), from which every
// question of a promotion is answered without reaching the host again; and
// the readers by which a host's listing and digest output become those facts.
// Clone fingerprints are the first 64 bits of the file's SHA-256 digest (its
// first 16 hexadecimal digits as a number); the project file, always on this
// computer, is fingerprinted the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/clones/paths/untracked_listing/listing.hpp"
#include "agents-plugin/clones/sides/clone_sides/sides.hpp"

namespace remote_seed {

// Filled once by the gather, then only read.
class RemoteCloneSide final : public agents::clone::CloneSide {
 public:
  // The untracked and ignored files, sorted bytewise, each once, through
  // clean_listing (not through the promote-ignore patterns).
  std::vector<std::string> meaningful_paths;
  // Folders the gather left out for holding too many files, with their counts.
  std::vector<std::pair<std::string, std::uint64_t>> skipped_dirs;
  std::map<std::string, std::uint64_t, std::less<>> digests;
  std::map<std::string, std::uint64_t, std::less<>> sizes;
  // The key names of each dotenv file on the host (values never leave it).
  std::map<std::string, std::set<std::string>, std::less<>> dotenv_keys;
  // Files the gather could not examine (a line break in the path, no digest).
  std::uint64_t unexamined = 0;

  // The stored paths, in order, without those the patterns match.
  std::vector<std::string> meaningful(std::span<const std::string> promote_ignore) const override;
  std::optional<std::uint64_t> clone_hash(std::string_view rel) const override;
  std::uint64_t clone_size(std::string_view rel) const override;
  // The project file's SHA-256 read as the clone digests are; none when it
  // cannot be read or is no regular file.
  std::optional<std::uint64_t> project_hash(const std::filesystem::path& project_file) const override;
  // The key names in exactly one of the host file's set and the project
  // file's (dotenv_key_names; a file that cannot be read has none), sorted.
  // Values are not compared: they never left the host.
  std::vector<std::string> dotenv_changed_keys(std::string_view rel,
                                               const std::filesystem::path& project_file) const override;
};

// The pieces of `text` between NUL bytes, in order, empty pieces skipped.
using agents::clone::split_nul;

// `paths` without empty paths, paths with a generated-folder component and
// ".DS_Store" or "Thumbs.db" files, sorted bytewise, each once.
std::vector<std::string> clean_listing(std::vector<std::string> paths);

// The first 16 characters of a digest text read as a hexadecimal number
// (either case); none when there are fewer or one is not a hexadecimal digit.
std::optional<std::uint64_t> parse_hex16_prefix(std::string_view digest);

// The key names a dotenv text assigns, as the host's gather lists them: lines
// trimmed, comments and lines without '=' skipped, "export " dropped, a key
// that is not a letter or '_' followed by letters, digits or '_' skipped, and
// nothing taken from the lines of a quoted value that continues past its line.
std::set<std::string> dotenv_key_names(std::string_view text);

}  // namespace remote_seed
