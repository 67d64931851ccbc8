// The probes of the Codex model catalog: the installed version
// (`codex --version`) and the model list exchange with `codex app-server`
// (initialize, initialized, model/list), on this computer or on a host over
// its shell, and the two reads the model pickers make of them (version, then
// the cached or probed rows).
//
// Every call here blocks its thread for up to its deadline (this computer:
// 30 s for the version, 20 s for the exchange; a host: 600 s each): call them
// on the blocking pool, never on an io thread. `program` is the Codex program
// to run: a bare name looked up on PATH ("codex") or a path.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/codex/codex_models/catalog.hpp"

namespace codex_models {

inline constexpr std::string_view kProgram = "codex";
// `codex --version` on this computer: a hung program must not hang the model
// list and set-model behind it.
inline constexpr std::chrono::seconds kLocalVersionDeadline{30};
// The local model list exchange, counted from the app server's start.
inline constexpr std::chrono::seconds kLocalExchangeDeadline{20};
// Each remote step (version and exchange).
inline constexpr std::chrono::seconds kRemoteDeadline{600};

// The local deadlines, shortened by tests.
struct LocalDeadlines {
  std::chrono::milliseconds version{kLocalVersionDeadline};
  std::chrono::milliseconds exchange{kLocalExchangeDeadline};
};

// The three request lines, compact JSON, each without its line end.
const std::vector<std::string>& request_lines();

// Runs `<program> --version` here (stdin empty) within 30 s and parses its
// output. Not found, or an unsuccessful exit: NotInstalled; not startable for
// another reason: SpawnFailed; past the deadline: Timeout (the program's
// process group is ended).
std::expected<std::string, Failure> local_codex_version(std::string_view program,
                                                        std::chrono::milliseconds deadline = kLocalVersionDeadline);
inline std::expected<std::string, Failure> local_codex_version() { return local_codex_version(kProgram); }

// Starts `<program> app-server` here in a process group of its own (stderr
// discarded), writes the three request lines and collects its output lines
// until one is a JSON object with "id" 2 (answered: every line so far, that
// one last). Not found: NotInstalled; other start failures: SpawnFailed; no
// answer within 20 s: Timeout; output ended without one: Protocol. The group
// is killed (SIGKILL) and the server reaped before the call returns, always.
std::expected<std::vector<std::string>, Failure> exchange_local(
    std::string_view program, std::chrono::milliseconds deadline = kLocalExchangeDeadline);
inline std::expected<std::vector<std::string>, Failure> exchange_local() { return exchange_local(kProgram); }

// The script of the remote exchange: the app server as a coprocess, the
// three lines sent, its lines copied out until the answer to request 2, then
// the server killed.
std::string remote_exchange_script(std::string_view program);

// `<program> --version` on the host within 600 s; a failed run: Unreachable;
// output without a version number reads as "unparsed".
std::expected<std::string, Failure> remote_codex_version(const transport::Transport& host, std::string_view program);

// The loaders of the catalog lookup: exchange, answer, rows. The remote one
// fails with Unreachable when its run fails.
std::expected<Catalog::Rows, Failure> load_local(std::string_view program,
                                                std::chrono::milliseconds deadline = kLocalExchangeDeadline);
std::expected<Catalog::Rows, Failure> load_remote(const transport::Transport& host, std::string_view program);

// One read of a machine's Codex models: the version, the rows and whether the
// cache had them.
struct Read {
  std::string version;
  Catalog::Rows rows;
  bool cached = false;
};

// A read that failed: at the version step (its failure kind) or in the
// loader (`exchange`).
struct ReadError {
  Failure kind = Failure::Protocol;
  bool exchange = false;

  // The reason word of the version step's failure, or "exchange".
  std::string_view reason() const { return exchange ? std::string_view("exchange") : reason_word(kind); }
};

// This computer: version, then the catalog lookup under "local".
std::expected<Read, ReadError> read_local(Catalog& catalog, std::string_view program,
                                          const LocalDeadlines& deadlines = {});
inline std::expected<Read, ReadError> read_local(Catalog& catalog) { return read_local(catalog, kProgram); }

// A host: version there, then the catalog lookup under `host_key`.
std::expected<Read, ReadError> read_remote(Catalog& catalog, const transport::Transport& host,
                                           std::string_view host_key, std::string_view program);

// The log line of a read: "[vantory] INFO harness_models.read harness=codex
// host=<host> version=<v> rows=<n> cached=<bool>", or "[vantory] WARN
// harness_models.failed harness=codex host=<host> reason=<reason>".
void log_read(std::string_view host, const std::expected<Read, ReadError>& read);

// The live catalog of this computer, over the process's cache: none for a
// host; else the local read's rows, none when it fails.
class LiveCodexCatalog final : public CodexCatalog {
 public:
  explicit LiveCodexCatalog(Catalog& catalog, std::string program = std::string(kProgram))
      : catalog_(catalog), program_(std::move(program)) {}
  std::optional<std::vector<CatalogRow>> rows(bool remote) const override;

 private:
  Catalog& catalog_;     // not owned; the application state's, outlives this
  std::string program_;  // the Codex program
};

}  // namespace codex_models
