// The backend decision with the local engine in the picture: the run (the
// readiness wait, the engine's facts, the cut-over of agents.json into the
// engine's store), applying its outcome to the store (attach the engine
// backend, keep the file, or make the workspace read-only), the re-decision
// when the engine becomes ready later, and following the engine store.
//
// Everything blocks (the readiness wait up to 20 s, each link reply up to
// 10 s): run it on the store's own threads, never on an Asio thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/store/decision.hpp"
#include "agents-plugin/store/engine_backend_store.hpp"
#include "agents-plugin/store/engine_link.hpp"
#include "agents-plugin/store/store.hpp"

namespace store::cutover {

struct DecisionOutcome {
  enum class Kind { engine, file, read_only };
  Kind kind = Kind::file;
  std::string reason;
};

// What the decision needs of the local engine client.
class EngineStatus {
 public:
  virtual ~EngineStatus() = default;
  virtual bool is_ready() const = 0;
  virtual std::optional<std::vector<std::string>> features() const = 0;
};

// The decision state the store keeps beside its shared state. Each field
// under its own lock (leaves).
struct CutoverState {
  std::mutex outcome_mutex;
  std::optional<DecisionOutcome> last_outcome;
  std::mutex fingerprint_mutex;
  std::optional<workspace_lock::Fingerprint> fingerprint;
  std::atomic<bool> redecide_in_flight{false};
};

// Everything a run and an outcome touch.
struct CutoverEnv {
  AppHandle* app = nullptr;  // its state() is the store's state
  CutoverState* state = nullptr;
  std::shared_ptr<EngineStatus> engine;
  engine_backend::EndpointFn endpoint;     // the local engine's store
  std::filesystem::path workspace;         // agents.json
  std::chrono::milliseconds ready_wait{20'000};
  engine_backend::LinkLimits link{};
};

// A: the decision with engine contact and, for "cutover", the cut-over.
DecisionOutcome run(const CutoverEnv& env, DecisionFacts facts);

// D: applies an outcome to the store.
void apply_outcome(const CutoverEnv& env, const DecisionOutcome& outcome, bool stamp_changed);

// E and F: a re-decision on a thread of its own, at most one at a time; the
// engine-ready trigger runs one after a start that found no engine.
bool decide_off_thread(const CutoverEnv& env, const char* thread_name,
                       std::function<void(const DecisionOutcome&)> completion);
void redecide_on_engine_ready(const CutoverEnv& env);

// The facts that need no engine contact.
DecisionFacts local_facts(const std::filesystem::path& workspace, std::optional<std::filesystem::path> engine_dir);

// Follows the engine store: every change it reports past the known revision
// runs a read step into the in-memory workspace. The thread ends with `stop`.
std::expected<std::thread, std::system_error> follow_engine(
    AppHandle& app, std::shared_ptr<engine_backend::EngineStoreBackend> backend,
    std::shared_ptr<engine_backend::WsLink> link, std::shared_ptr<engine_backend::FollowStop> stop);

// G: "agents:workspace-compat" for the store's state.
void announce_compat(AppHandle& app);

// H: the text the file backend decodes: the read-only view in place of a
// stamped file while a view is set, else the file's own text.
std::string substitute_view(std::string text);

}  // namespace store::cutover

namespace store::rehome {

// After the engine's distribution is gone: the file backend from now on
// (detached mark), the last outcome "file distroRemoved", no read-only
// reason, the in-memory workspace reloaded from the file, and the
// compatibility state announced.
void after_remove(const cutover::CutoverEnv& env);

}  // namespace store::rehome
