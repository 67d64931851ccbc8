// What the units of the `store` command share among themselves: output,
// the usage text, small file helpers and the verbs of the other units.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/store_cli/store_cli.hpp"
#include "json/value.hpp"
#include "kit/io_error.hpp"

namespace store_command::detail {

// Writes and flushes.
void out(std::string_view text);
void err(std::string_view text);

// Prints the usage text to standard error; gives 2.
int usage();

// The whole file; the failure's kind.
std::expected<std::string, kit::IoKind> read_text(const std::filesystem::path& path);
// stat succeeds.
bool can_examine(const std::filesystem::path& path);
// open(O_RDWR) of an existing file; -1 when it fails (errno set).
int open_existing_rw(const std::filesystem::path& path);
// flock, repeated while interrupted; 0 or the errno.
int flock_waiting(int fd, int op);

int import_merge(Args args, const std::filesystem::path& engine_dir, const TokenReader& read_token);
int remove_projects(Args args, const std::filesystem::path& engine_dir, const TokenReader& read_token);
int rollback_verb(Args args, const std::filesystem::path& engine_dir, const TokenReader& read_token);
int recover_verb(Args args, const std::filesystem::path& engine_dir, const TokenReader& read_token);

}  // namespace store_command::detail
