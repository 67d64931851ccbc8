// The Codex and Muse settings panels' commands and the sign-in expiry warning.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/launch/muse_settings/muse_settings.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/blocking_answer.hpp"
#include "agents-plugin/page_commands/dispatch/gui/codex_config_route.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/config_entries.hpp"
#include "agents-plugin/page_commands/dispatch/gui/agent_write.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/page_commands/dispatch/gui/permission_change.hpp"
#include "agents-plugin/page_commands/dispatch/gui/pool_answer.hpp"
#include "agents-plugin/page_commands/dispatch/gui/provider_config_commands.hpp"
#include "agents-plugin/page_commands/dispatch/gui/view_rows.hpp"
#include "agents-plugin/providers/codex/codex_config/keys.hpp"
#include "agents-plugin/providers/claude/login_expiry/login_expiry.hpp"
#include "agents-plugin/providers/muse/muse_box/remote_muse.hpp"
#include "agents-plugin/providers/muse/muse_config/lookup.hpp"
#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "agents-plugin/providers/muse/muse_permission/journal.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/history/muse_journal.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace cc = corrald_client;
using enginelog::value;

namespace {

// The values of the first kMaxSettingsKeys `keys` (dotted paths into nested
// objects) that are set and not null, source "user", in key order.
std::vector<ConfigEntry> muse_entries_of(const json::Value& document, const std::vector<std::string>& keys) {
  // Only the first 500 keys are looked up: a request for 600 leaves the last 100 without an entry,
  // and no error tells the page so. The signed cast is there for the iterator arithmetic on the
  // next line.
  const auto looked_count = static_cast<std::ptrdiff_t>(std::min(keys.size(), kMaxSettingsKeys));
  const std::vector<std::string> looked(keys.begin(), keys.begin() + looked_count);
  std::vector<ConfigEntry> out;
  // The loop takes each result by non-const reference so that its strings can be moved out. The
  // returned list is a temporary that lives until the loop ends. A key with no result adds no
  // entry, so the answer can be shorter than the request and has to be matched by key, not by
  // position.
  for (auto& found : muse_config::lookup_keys(looked, document))
    out.push_back({std::move(found.key), std::move(found.value), std::move(found.source)});
  return out;
}

// The changes as an edit set: at most kMaxSettingsKeys, each an allowed key
// with a null, boolean, number or text value; else "harnessInvalidValue"
// (logged muse_config.write_refused).
std::expected<muse_config::EditSet, std::string> muse_changes_allowed(const json::Value& changes) {
  // Keys are compared as whole dotted paths, so "tui" alone or "tui.verbose_output.x" is refused
  // although part of it is listed. A setting the page should be able to write has to be added here
  // first, or the whole write that carries it fails.
  static constexpr std::string_view kAllowed[] = {
      "model", "provider", "reasoning_effort", "tui.editor_mode", "tui.voice_enabled", "tui.verbose_output",
      "tui.away_recap_enabled", "tui.copy_full_response", "tui.reasoning_summaries", "tui.prompt_hint_enabled",
      "tui.voice_shortcut_mode", "tools.web_search.mode", "tools.web_fetch.enabled", "run.workflow_trigger_mode",
      "run.subagent_delegation_mode", "context.foreign_personal_rules", "context.foreign_personal_skills",
      "local_session_messaging.enabled"};
  // Every refusal below goes through this one exit, so the page gets the same code whatever the
  // cause. The log line names the file and the reason but not the offending key.
  const auto refused = [] {
    applog::warn("muse_config.write_refused",
                 fmt::format("file={} reason={}", muse_config::kSettingsFile, muse_config::kInvalidValue));
    return std::unexpected(std::string(muse_config::kInvalidValue));
  };
  const auto* object = changes.if_object();
  // Exactly 500 changes pass and 501 are refused, where a read would cut the list short instead.
  // An empty object passes and yields an empty edit set.
  if (object == nullptr || object->size() > kMaxSettingsKeys) return refused();
  muse_config::EditSet edits;
  // The check is all or nothing: the first bad member returns at once and drops the edits gathered
  // so far. With "model" accepted and an unlisted key after it, neither reaches the caller, so no
  // half of a request is written.
  for (const auto& member : *object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (std::find(std::begin(kAllowed), std::end(kAllowed), key) == std::end(kAllowed)) return refused();
    // Only containers are turned away here, so null goes through as a value of its own.
    if (member.value().is_array() || member.value().is_object()) return refused();
    edits.emplace(std::string(key), member.value());
  }
  return edits;
}

// The settings document of `dir`, empty when missing or refused (logged).
json::Value pc_muse_document(const std::filesystem::path& dir) {
  auto read = muse_config::read_file(dir / muse_config::kSettingsFile);
  std::string reason;
  // get_if gives a pointer into `read`, which is about to go out of scope, so the document is
  // moved out and not copied.
  if (auto* doc = std::get_if<json::Value>(&read)) return std::move(*doc);
  // A missing file is the normal state before any setting was saved, so it returns without the
  // warning that the other failures log.
  if (std::holds_alternative<muse_config::Absent>(read)) return json::Object{};
  if (std::holds_alternative<muse_config::TooLarge>(read)) {
    reason = muse_config::kTooLarge;
  } else if (std::holds_alternative<muse_config::Corrupt>(read)) {
    reason = muse_config::kCorrupt;
  } else {
    // This branch relies on the failures above having been ruled out: std::get throws if the
    // variant holds anything but IoFailure. A new alternative in the read result needs its own
    // branch before this one.
    reason = fmt::format("io:{}", kit::kind_name(std::get<muse_config::IoFailure>(read).kind));
  }
  applog::warn("muse_config.read_refused", fmt::format("file={} reason={}", muse_config::kSettingsFile, reason));
  return json::Object{};
}

// The arguments of the settings commands, each command's in its table's order.
struct PcConfig {
  std::string project;
  std::string agent;
  std::string key;
  std::vector<std::string> keys;
  // Kept as JSON text while the arguments are read; pc_muse_config_set parses it and checks that
  // it is a map.
  JsonArg changes;
  bool enabled = false;
};
// Each table ties the names the page sends to fields of the shared struct. A field that a
// command's table doesn't name keeps its default, so a handler must read only the fields of its
// own table.
constexpr auto kPcMuseConfig = arg_table(arg("projectId", &PcConfig::project), arg("agentId", &PcConfig::agent),
                                           arg("keys", &PcConfig::keys));
constexpr auto kPcMuseConfigSet = arg_table(
    arg("projectId", &PcConfig::project), arg("agentId", &PcConfig::agent), arg("changes", &PcConfig::changes));
constexpr auto kPcCodexConfigSet =
    arg_table(arg("projectId", &PcConfig::project), arg("agentId", &PcConfig::agent),
              arg("key", &PcConfig::key), arg("enabled", &PcConfig::enabled));

// Runs as a sync command: the snapshot, the file read and the answer all happen within this call.
// A settings file that is missing or unreadable still gives a normal answer, since
// pc_muse_document turns both into an empty object.
void pc_muse_config(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_muse_config";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto a = command_args(kCmd, inv, kPcMuseConfig);
  if (!a) return;
  auto snap = snapshot_agent(*state, a->project, a->agent);
  if (!snap) return inv.resolver.error(std::move(snap.error()));
  // The folder depends on whether the agent has a host id. Having none is no error for a read: the
  // page gets an empty list, while pc_muse_config_set rejects in the same situation because a
  // change would be lost.
  auto dir = muse_config::settings_dir(snap->agent.host_id.has_value());
  if (!dir) {
    applog::debug("gui.muse_config", fmt::format("agent={} outcome=skipped reason={}", value(a->agent), dir.error()));
    return inv.resolver.json("[]");
  }
  const json::Value document = pc_muse_document(*dir);
  const auto entries = muse_entries_of(document, a->keys);
  // The count is capped the same way as in muse_entries_of, so the log shows how many keys were
  // really looked up: 600 requested keys are logged as 500.
  applog::debug("muse_config.read",
                fmt::format("keys={} found={}", std::min(a->keys.size(), kMaxSettingsKeys), entries.size()));
  Answer::written(config_entries_to_json(entries)).deliver(inv.resolver);
}

// The checks run from the request inwards: the text must parse to a map, the agent must exist, a
// settings folder must be found and the keys must be allowed. Only then does write_keys run, so a
// refusal at any of these steps leaves the settings file as it was.
void pc_muse_config_set(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_muse_config_set";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto a = command_args(kCmd, inv, kPcMuseConfigSet);
  if (!a) return;
  auto changes = json::parse_value(a->changes.text);
  // Text that doesn't parse and text that parses to something else, such as a list, get the same
  // argument error.
  if (!changes || !changes->is_object()) {
    return inv.resolver.error(invalid_args(kCmd, "changes", "invalid type: expected a map"));
  }
  auto snap = snapshot_agent(*state, a->project, a->agent);
  if (!snap) return inv.resolver.error(std::move(snap.error()));
  auto dir = muse_config::settings_dir(snap->agent.host_id.has_value());
  if (!dir) {
    applog::warn("gui.muse_config_set", fmt::format("agent={} outcome=refused reason={}", value(a->agent), dir.error()));
    return inv.resolver.error(std::move(dir.error()));
  }
  auto edits = muse_changes_allowed(*changes);
  if (!edits) return inv.resolver.error(std::move(edits.error()));
  auto written = muse_config::write_keys(*dir, *edits, false);
  if (!written) return inv.resolver.error(std::move(written.error()));
  inv.resolver.null();
}

// Writes the feature list as a JSON array in the order given. The writer appends to `out` through
// the sink, so `out` is complete only after end_array. A feature "x" without display name and
// description, switched on at stage "beta", becomes
// {"name":"x","displayName":null,"description":null,"enabled":true,"stage":"beta"}.
Written pc_features_json(const std::vector<CodexFeature>& features) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  // An unset text is written as null so that its key is still present in the object.
  const auto opt_text = [&w](const std::optional<std::string>& text) { text ? w.string(*text) : w.null(); };
  w.begin_array();
  for (const auto& f : features) {
    w.begin_object();
    w.key("name");
    w.string(f.name);
    w.key("displayName");
    opt_text(f.display_name);
    w.key("description");
    opt_text(f.description);
    w.key("enabled");
    w.boolean(f.enabled);
    w.key("stage");
    w.string(f.stage);
    w.end_object();
  }
  w.end_array();
  return out;
}

boost::asio::awaitable<void> pc_codex_config(api::App& app, api::Invocation& inv) {
  // Runs on the blocking pool, so it works only with the state and the texts handed to it and
  // leaves `inv` alone. It is a named local because texts_on_pool forbids making it in the
  // co_await statement.
  auto body = [](agents_plugin::AppState& state, const Texts& texts) {
    const std::string& agent = texts[1];
    // The snapshot is taken only to reject an unknown project or agent; its content isn't used
    // afterwards.
    if (auto snap = snapshot_agent(state, texts[0], agent); !snap) return Answer::error(std::move(snap.error()));
    const cc::ClientPtr client = existing_corrald_for_agent(state, agent);
    if (!client) return Answer::error(std::string(cc::send_text::kNotConnected));
    RoutedCodexConfig sink(client, agent);
    auto answer = codex_config_list_with(sink, cc::has_live_child(client, agent), agent);
    if (!answer) return Answer::error(std::move(answer.error()));
    return Answer::written(pc_features_json(*answer));
  };
  // The order of the names sets the indexes the body reads: texts[0] is the project and texts[1]
  // the agent. Swapping them here would compile and look up the wrong record.
  auto texts = command_text_args("gui_codex_config", inv, {"projectId", "agentId"});
  if (!texts) co_return;
  co_await texts_on_pool(app, inv, "gui_codex_config", std::move(*texts), std::move(body));
}

// The arguments are decoded here through a table because one of them is a boolean, which Texts
// can't carry. The strings travel to the pool in `texts`, while `enabled` is captured by value in
// the body.
boost::asio::awaitable<void> pc_codex_config_set(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_codex_config_set";
  auto a = command_args(kCmd, inv, kPcCodexConfigSet);
  if (!a) co_return;
  Texts texts{std::move(a->project), std::move(a->agent), std::move(a->key)};
  auto body = [enabled = a->enabled](agents_plugin::AppState& state, const Texts& texts) {
    const std::string& agent = texts[1];
    const std::string& key = texts[2];
    if (auto snap = snapshot_agent(state, texts[0], agent); !snap) return Answer::error(std::move(snap.error()));
    // The key is checked before a client is looked up, so a bad key is reported as
    // harnessInvalidValue even when the agent isn't connected. It is escaped for the log because
    // at this point it may hold any text.
    if (!codex_config::codex_config_key_valid(key)) {
      applog::warn("gui.codex_config_set",
                   fmt::format("agent={} keys={} outcome=harnessInvalidValue", value(agent), value(key)));
      return Answer::error("harnessInvalidValue");
    }
    const cc::ClientPtr client = existing_corrald_for_agent(state, agent);
    if (!client) return Answer::error(std::string(cc::send_text::kNotConnected));
    RoutedCodexConfig sink(client, agent);
    auto done = codex_config_set_with(sink, cc::has_live_child(client, agent), agent, key, enabled);
    return done ? Answer::null() : Answer::error(std::move(done.error()));
  };
  co_await texts_on_pool(app, inv, kCmd, std::move(texts), std::move(body));
}

// {"daysLeft","expiresAtMs"}.
Written login_expiry_json(const login_expiry::LoginExpiry& expiry) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("daysLeft");
  w.value(json::Value(static_cast<std::uint64_t>(expiry.days_left)));
  w.key("expiresAtMs");
  w.value(json::Value(expiry.expires_at_ms));
  w.end_object();
  return out;
}

boost::asio::awaitable<void> pc_login_expiry(api::App&, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_login_expiry";
  // Two levels of optional: the outer one is empty when the argument couldn't be read, which ends
  // the command, and the inner one is empty when the page named no folder, which is a valid
  // request.
  auto dir = command_arg<std::optional<std::string>>(kCmd, inv, "configDir");
  if (!dir) co_return;
  std::optional<std::filesystem::path> folder;
  if (*dir) folder = std::filesystem::path(**dir);
  // named first: a lambda that owns something, made in the co_await's own
  // statement, is destroyed twice by g++ 12
  std::function<std::optional<login_expiry::LoginExpiry>()> read = [folder = std::move(folder)] {
    // Called later on the pool, which is why the folder is owned by the lambda. The budget limits
    // this read to 2000 ms.
    return login_expiry_answer(folder, login_expiry::credentials_reader(), kLoginExpiryBudget);
  };
  Answer answer = co_await login_expiry_body(std::move(read));
  std::move(answer).deliver(inv.resolver);
}

// {"autoReview", "agent"}: the agent's record, or null.
Answer pc_permission_state(bool auto_review, const workspace::Agent* agent) {
  // The prefix leaves the object open, so each successful return has to add the agent's value and
  // the closing brace. With auto review on and no agent the text is
  // {"autoReview":true,"agent":null}. If the record can't be written, the prefix is dropped and an
  // error is answered.
  std::string out = auto_review ? R"({"autoReview":true,"agent":)" : R"({"autoReview":false,"agent":)";
  if (agent == nullptr) return Answer::json(out + "null}");
  auto record = agent_record_to_json(*agent);
  if (!record) return Answer::error(std::move(record.error()));
  return Answer::json(out + *record + "}");
}

// The newest profile commit of the agent's Muse session, where its Muse runs.
std::optional<muse_permission::Committed> pc_committed(const MuseTarget& target, const workspace::Agent& agent) {
  // The Muse session is looked up by the id stored in claude_session_id. Without one there is no
  // journal to search, so there is nothing to adopt.
  if (!agent.claude_session_id) return std::nullopt;
  const std::string& id = *agent.claude_session_id;
  if (target.kind == MuseTarget::Kind::box) {
    if (!target.shell) return std::nullopt;
    auto probed = muse_box::muse_journal_probe_remote(*target.shell, id);
    // A failed probe and a probe that found no commit both end as none, so the caller can't tell
    // them apart and simply adopts nothing.
    return probed ? *probed : std::nullopt;
  }
  // On this side the journal is a local file: data root, then the session's journal, then its last
  // commit. A missing link in that chain means no commit, not an error.
  const auto root = muse_permission::data_root();
  if (!root) return std::nullopt;
  const auto journal = muse_journal::session_journal(*root, id);
  if (!journal) return std::nullopt;
  return muse_permission::last_committed(*journal);
}

// Besides reporting auto review, this may write: if the session's journal shows a profile other
// than the stored permission mode that should be adopted, the stored agent is updated and its new
// record is sent. An "agent" of null tells the page that nothing was changed.
boost::asio::awaitable<void> pc_muse_permission_state(api::App& app, api::Invocation& inv) {
  auto body = [](agents_plugin::AppState& st, const Texts& texts) {
    agents_plugin::AppState* const state = &st;
    const std::string& project = texts[0];
    const std::string& agent = texts[1];
    auto snap = snapshot_agent(*state, project, agent);
    if (!snap) return Answer::error(std::move(snap.error()));
    if (snap->agent.kind != workspace::AgentKind::muse) return pc_permission_state(true, nullptr);
    AppMuseSettings muse;
    const MuseTarget target = muse.target_for(*state, *snap);
    // A failed target gives false without asking for the setting, because the && stops at the
    // first operand.
    const bool auto_review = target.kind != MuseTarget::Kind::failed && muse.auto_review(target);
    // Held to the answer: an adoption never interleaves with a mode switch
    // or a send of the same agent.
    const auto gate = state->permissions.gate(agent);
    // `gate` is declared before the lock, so it is released after it and the mutex outlives the
    // guard.
    std::lock_guard hold(*gate);
    // The agent is read again because another holder of the gate may have switched its mode while
    // this one waited. Deciding on the first snapshot could overwrite that newer mode with an
    // older commit.
    auto fresh = snapshot_agent(*state, project, agent);
    if (!fresh) return Answer::error(std::move(fresh.error()));
    const auto committed = pc_committed(target, fresh->agent);
    const auto adopt = committed_posture_to_adopt(fresh->agent.permission_mode,
                                                  committed ? committed->id : std::optional<std::string>());
    // The usual way out when there is nothing to adopt; it comes before the store is opened, so a
    // plain state query doesn't touch it.
    if (!adopt) return pc_permission_state(auto_review, nullptr);
    auto handle = store::Store::for_app(*state, state->store());
    if (!handle) return Answer::error(handle.error().text());
    const std::string from = fresh->agent.permission_mode;
    auto saved = write_agent(*handle, project, agent, [&](workspace::Agent& a) { a.permission_mode = *adopt; });
    if (!saved) return Answer::error(std::move(saved.error()));
    applog::info("gui.muse_profile_adopted", fmt::format("agent={} from={} to={} source=journal epoch={}", value(agent),
                                                         value(from), value(*adopt), committed->epoch));
    // The saved record is sent, not `fresh`, which still holds the old mode. The pointer is needed
    // only during the call, since the record is turned into text there.
    return pc_permission_state(auto_review, &*saved);
  };
  auto texts = command_text_args("gui_muse_permission_state", inv, {"projectId", "agentId"});
  if (!texts) co_return;
  co_await texts_on_pool(app, inv, "gui_muse_permission_state", std::move(*texts), std::move(body));
}

// A sync row fills the third column and an async row the fourth, with nullptr in the other. The
// kind and the filled column have to agree.
constexpr CommandRow kProviderConfigRows[] = {
    {"gui_muse_config", ArmKind::sync, &pc_muse_config, nullptr},
    {"gui_muse_config_set", ArmKind::sync, &pc_muse_config_set, nullptr},
    {"gui_codex_config", ArmKind::async, nullptr, &pc_codex_config},
    {"gui_codex_config_set", ArmKind::async, nullptr, &pc_codex_config_set},
    {"gui_login_expiry", ArmKind::async, nullptr, &pc_login_expiry},
    {"gui_muse_permission_state", ArmKind::async, nullptr, &pc_muse_permission_state},
};

}  // namespace

// Support is checked before the child, so a sink that supports nothing answers
// codexConfigUnsupported even when no child is running. Both early answers are logged as info,
// because nothing was sent; a refusal by the sink itself is a warning.
std::expected<std::vector<CodexFeature>, std::string> codex_config_list_with(CodexConfigSink& sink, bool live_child,
                                                                             std::string_view agent) {
  const auto unsent = [&](std::string_view code) {
    applog::info("gui.codex_config", fmt::format("agent={} sent=false outcome={}", value(agent), code));
    return std::unexpected(std::string(code));
  };
  if (!sink.codex_config_supported()) return unsent("codexConfigUnsupported");
  if (!live_child) return unsent("noChild");
  auto listed = sink.config_list();
  if (!listed) {
    applog::warn("gui.codex_config",
                 fmt::format("agent={} outcome=refused reason={}", value(agent), value(listed.error())));
    return std::unexpected(std::move(listed.error()));
  }
  applog::info("gui.codex_config", fmt::format("agent={} keys={}", value(agent), listed->size()));
  return listed;
}

// Same order of checks as codex_config_list_with. The sink is asked once and its error is passed
// on unchanged, logged first because the caller then moves it out.
std::expected<void, std::string> codex_config_set_with(CodexConfigSink& sink, bool live_child, std::string_view agent,
                                                       std::string_view key, bool enabled) {
  const auto unsent = [&](std::string_view code) {
    applog::info("gui.codex_config_set", fmt::format("agent={} keys={} outcome={}", value(agent), value(key), code));
    return std::unexpected(std::string(code));
  };
  if (!sink.codex_config_supported()) return unsent("codexConfigUnsupported");
  if (!live_child) return unsent("noChild");
  auto done = sink.config_set(key, enabled);
  if (!done) {
    applog::warn("gui.codex_config_set", fmt::format("agent={} keys={} outcome=refused reason={}", value(agent),
                                                     value(key), value(done.error())));
    return done;
  }
  applog::info("gui.codex_config_set", fmt::format("agent={} keys={} outcome=ok", value(agent), value(key)));
  return {};
}

// The reader and the budget come from the caller, so a test can supply its own; the cache is still
// the one shared by the whole process.
std::optional<login_expiry::LoginExpiry> login_expiry_answer(const std::optional<std::filesystem::path>& dir,
                                                             const login_expiry::CredentialsReader& reader,
                                                             std::chrono::milliseconds budget) {
  return login_expiry::expiry_with(login_expiry::expiries(), dir, reader, budget);
}

boost::asio::awaitable<Answer> login_expiry_body(std::function<std::optional<login_expiry::LoginExpiry>()> read) {
  // No warning is not a failure; a read that throws is, and says what it was.
  auto job = [read = std::move(read)] {
    const auto expiry = read();
    return expiry ? Answer::written(login_expiry_json(*expiry)) : Answer::null();
  };
  // `read` runs inside the job, so what it throws surfaces here and thrown_text supplies the text
  // of the rejection. The job is a named local for the same compiler reason as in pc_login_expiry.
  co_return co_await blocking_answer(std::move(job), thrown_text);
}

// The span points at a static array, so it stays valid for the whole run.
std::span<const CommandRow> provider_config_rows() { return kProviderConfigRows; }

}  // namespace gui
