// Whether Muse's auto-review profile works with the installed Muse: a
// throw-away `muse serve` with the echo provider, a private configuration
// whose default profile is ":auto-review", and one session start; the
// verdict is kept per (box, Muse version) for the application's life. The
// verdict rule, the probe's messages and its settings document serve the
// probe on a host too.
//
// local_auto_review blocks its thread for the version query (up to 10 s) and
// the exchange (up to 20 s): callers run it on the blocking pool, never on an
// io thread. It never fails: what goes wrong answers false.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace muse_permission {

// What one probe learned. Only Available counts as working; None (no
// usable answer) is never kept, so the next call probes again.
enum class Verdict { Available, Unavailable, None };

// "available", "unavailable", "none": the verdict in log lines.
std::string_view verdict_word(Verdict verdict);

// The box key of this computer (a host's is its host id).
inline constexpr std::string_view kLocalBox = "local";

// Verdicts by (box key, Muse version text); only Available (true) and
// Unavailable (false) are stored. The mutex guards one lookup or one store,
// never a probe: two probes of one key may run at once, the later store wins.
class VerdictCache {
 public:
  std::optional<bool> find(std::string_view box, std::string_view version) const;
  void store(std::string_view box, std::string_view version, bool available);

 private:
  mutable std::mutex mutex_;  // a leaf lock; guards verdicts_
  std::map<std::pair<std::string, std::string>, bool> verdicts_;
};

// The probe's settings.json, exactly these 88 bytes without a newline.
inline constexpr std::string_view kProbeSettings =
    R"({"schema_version":1,"permissions":{"schema_version":1,"default_profile":":auto-review"}})";

// The probe's messages, compact JSON without line ends, sent in this order.
inline constexpr std::string_view kProbeInitialize =
    R"({"jsonrpc":"2.0","id":"probe-init","method":"initialize","params":{"clientInfo":{"name":"corrald","version":"probe","title":"Vantory"},"capabilities":{}}})";
inline constexpr std::string_view kProbeInitialized = R"({"jsonrpc":"2.0","method":"initialized"})";
// The id of the session start, whose answer carries the verdict.
inline constexpr std::string_view kProbeStartId = "probe-start";
// The command id of a probe on a host.
inline constexpr std::string_view kHostCommandId = "01a10000-0000-7000-8000-000000000001";
// {"jsonrpc":"2.0","id":"probe-start","method":"session/start","params":
// {"commandId":<command_id>,"workspaceRoot":<workspace_root>,"modelId":"echo"}}
std::string probe_start_message(std::string_view command_id, std::string_view workspace_root);

// A fresh version-7 UUID: the wall clock's milliseconds in the top 48 bits,
// the rest random; hyphenated, lower case. None when no random bytes came.
std::optional<std::string> command_id_v7();

// The verdict of the answer to "probe-start": a result object with a
// "session" key is Available; an error object whose message holds
// "automated reviewer is unavailable" is Unavailable; anything else None.
Verdict parse_probe_result(const json::Value& answer);

// How long the probe waits.
struct ProbeTiming {
  std::chrono::milliseconds version_deadline{10'000};  // `muse --version`
  std::chrono::milliseconds answer_deadline{20'000};   // the answer to the session start
};

// The exchange with a started `muse serve`: a detached thread reads
// `stdout_fd` line by line (and closes it at its end) until a JSON object
// whose "id" is "probe-start"; meanwhile the three messages are written to
// `stdin_fd` (a failed write ends the writing), then the answer is awaited
// until `answer_deadline`. No answer in time, or none before the output
// ended: None. `stdin_fd` stays the caller's.
Verdict probe_in(int stdin_fd, int stdout_fd, std::string_view command_id, std::string_view workspace_root,
                 std::chrono::milliseconds answer_deadline);

// Whether auto-review works with this computer's Muse (muse_program()):
// the version is asked first (empty or unstartable: false, nothing logged),
// a cached verdict of ("local", version) answers at once, otherwise a probe
// in a fresh private directory under the temporary directory (removed
// afterwards in every case) decides, is logged as "[vantory] INFO
// muse_permission.auto_review_probe verdict=<word>" and, unless None, is
// stored.
bool local_auto_review(VerdictCache& cache, const ProbeTiming& timing = {});

}  // namespace muse_permission
