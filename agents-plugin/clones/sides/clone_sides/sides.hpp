// A clone's half of a promotion: which files of the clone git does not carry
// are candidates, their fingerprints and sizes, and the dotenv keys that
// differ from the project's file. The project half is read from the project
// folder on this computer, but through the side, so that each side compares
// fingerprints of its own kind. LocalCloneSide reads a clone on this computer
// afresh on every call (it runs git and reads files: it blocks its thread);
// the remote side (remote_seed::RemoteCloneSide) answers from what one gather
// on the host produced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// What reading one clone file gave.
struct CloneRead {
  struct Hash {
    std::uint64_t fingerprint = 0;
    friend bool operator==(const Hash&, const Hash&) = default;
  };
  struct Missing {  // no regular file there
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct Unreadable {  // there is one, but it could not be read
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  std::variant<Hash, Missing, Unreadable> outcome;
  friend bool operator==(const CloneRead&, const CloneRead&) = default;
};

// The candidate paths, and whether some listing or folder could not be read
// so that candidates may be missing.
struct CheckedPaths {
  std::vector<std::string> paths;
  bool incomplete = false;
  friend bool operator==(const CheckedPaths&, const CheckedPaths&) = default;
};

// Relative paths are '/'-separated, relative to the clone root; the same text
// names the file in the project. No operation fails: what cannot be read is
// none, 0, empty, Missing or Unreadable.
class CloneSide {
 public:
  virtual ~CloneSide() = default;

  // The clone's untracked and ignored files worth promoting, sorted bytewise,
  // each once, without those `promote_ignore` matches (path_matches_any).
  virtual std::vector<std::string> meaningful(std::span<const std::string> promote_ignore) const = 0;
  // The clone file's fingerprint; none when it has none.
  virtual std::optional<std::uint64_t> clone_hash(std::string_view rel) const = 0;
  // The clone file's size in bytes; 0 when not known.
  virtual std::uint64_t clone_size(std::string_view rel) const = 0;
  // The fingerprint of a project file, of the kind this side's clone
  // fingerprints are; none when it cannot be read.
  virtual std::optional<std::uint64_t> project_hash(const std::filesystem::path& project_file) const = 0;
  // The dotenv keys, sorted and each once, that differ between the clone file
  // and the project file.
  virtual std::vector<std::string> dotenv_changed_keys(std::string_view rel,
                                                       const std::filesystem::path& project_file) const = 0;
  // `meaningful`, by default never incomplete.
  virtual CheckedPaths meaningful_checked(std::span<const std::string> promote_ignore) const;
  // By default Hash with `clone_hash` when there is one, else Missing (never
  // Unreadable).
  virtual CloneRead clone_read(std::string_view rel) const;

 protected:
  CloneSide() = default;
  CloneSide(const CloneSide&) = default;
  CloneSide& operator=(const CloneSide&) = default;
};

// A clone on this computer. Fingerprints are file_fingerprint's.
class LocalCloneSide final : public CloneSide {
 public:
  explicit LocalCloneSide(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // The ignored listing (wholly ignored folders walked) and the untracked
  // listing through carry_filter; none for a root without ".git".
  std::vector<std::string> meaningful(std::span<const std::string> promote_ignore) const override;
  std::optional<std::uint64_t> clone_hash(std::string_view rel) const override;
  // From the file's status, links followed.
  std::uint64_t clone_size(std::string_view rel) const override;
  std::optional<std::uint64_t> project_hash(const std::filesystem::path& project_file) const override;
  // Both files read as text (one that cannot be read is empty) and compared
  // with dotenv_key_diff.
  std::vector<std::string> dotenv_changed_keys(std::string_view rel,
                                               const std::filesystem::path& project_file) const override;
  // Incomplete when a listing failed or the walk could not read a folder; a
  // root without ".git" has no paths and is complete.
  CheckedPaths meaningful_checked(std::span<const std::string> promote_ignore) const override;
  // Links followed: Missing when nothing or no regular file is there (or it
  // went while read), Unreadable for any other failure, a file that changed
  // while read included.
  CloneRead clone_read(std::string_view rel) const override;

 private:
  std::filesystem::path file(std::string_view rel) const { return root_ / rel; }

  std::filesystem::path root_;
};

// The smallest number not in `taken` (0 for an empty list).
std::uint32_t first_free_index(std::span<const std::uint32_t> taken);

}  // namespace agents::clone
