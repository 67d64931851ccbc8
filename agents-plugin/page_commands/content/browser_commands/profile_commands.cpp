#include "agents-plugin/page_commands/content/browser_commands/profile_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/downloads.hpp"
#include "agents-plugin/agent_browser/browser/profiles.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/page_commands/content/browser_commands/commands.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/blocking_answer.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "kit/dirs.hpp"
#include "kit/uuid.hpp"

namespace gui {

namespace {

namespace asio = boost::asio;

using browser::kDefaultProfileId;

std::string pc_profile_json(const workspace::BrowserProfile& p) {
  std::string out;
  p.to_json(out);
  return out;
}

std::vector<std::string> pc_names_except(const std::vector<workspace::BrowserProfile>& profiles,
                                         std::string_view except_id) {
  std::vector<std::string> names;
  for (const auto& p : profiles) {
    if (p.id != except_id) names.push_back(p.name);
  }
  return names;
}

bool pc_known(const std::vector<workspace::BrowserProfile>& profiles, std::string_view id) {
  return std::any_of(profiles.begin(), profiles.end(), [&](const auto& p) { return p.id == id; });
}

// ---- list, add, rename ------------------------------------------------------------

void pc_profiles_list(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  std::vector<workspace::BrowserProfile> profiles;
  {
    auto ws = state->store().workspace.lock();
    profiles = ws->browser_profiles;
  }
  profiles.insert(profiles.begin(), workspace::BrowserProfile{std::string(kDefaultProfileId), "Default", {}});
  std::string out;
  workspace::BrowserProfile::list_to_json(profiles, out);
  Answer::json(std::move(out)).deliver(invocation.resolver);
}

Answer pc_add(api::App& app, agents_plugin::AppState& state, std::string_view name) {
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  workspace::Workspace& ws = guard->workspace();
  std::string id;
  do {
    auto uuid = kit::random_uuid_simple();
    if (!uuid) return Answer::error("entropy source failed");
    id = uuid->substr(0, 8);
  } while (id == kDefaultProfileId || pc_known(ws.browser_profiles, id));
  auto b = app_browser(app, state);
  if (!b->services.stores_isolated) {
    applog::info("browser.profile_add", "outcome=refused reason=profilesUnsupported");
    return Answer::error("profilesUnsupported");
  }
  auto valid = browser::validate_profile_name(name, pc_names_except(ws.browser_profiles, ""));
  if (!valid) return Answer::error(valid.error());
  ws.browser_profiles.push_back(workspace::BrowserProfile{id, std::move(*valid), {}});
  std::string written = pc_profile_json(ws.browser_profiles.back());
  if (auto saved = store::save(*guard); !saved) return Answer::error(saved.error().text());
  applog::info("browser.profile_added", fmt::format("id={}", id));
  browser::emit_profiles_changed(*b);
  return Answer::json(std::move(written));
}

void pc_profile_add(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto texts = command_text_args("browser_profile_add", invocation, {"name"});
  if (!texts) return;
  pc_add(app, *state, (*texts)[0]).deliver(invocation.resolver);
}

Answer pc_rename(api::App& app, agents_plugin::AppState& state, std::string_view id, std::string_view name) {
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return Answer::error(guard.error().text());
  if (id == kDefaultProfileId) return Answer::error("profileIsDefault");
  workspace::Workspace& ws = guard->workspace();
  auto it = std::find_if(ws.browser_profiles.begin(), ws.browser_profiles.end(), [&](const auto& p) { return p.id == id; });
  if (it == ws.browser_profiles.end()) return Answer::error("profileUnknown");
  auto valid = browser::validate_profile_name(name, pc_names_except(ws.browser_profiles, id));
  if (!valid) return Answer::error(valid.error());
  it->name = std::move(*valid);
  std::string written = pc_profile_json(*it);
  if (auto saved = store::save(*guard); !saved) return Answer::error(saved.error().text());
  applog::info("browser.profile_renamed", fmt::format("id={}", id));
  browser::emit_profiles_changed(*app_browser(app, state));
  return Answer::json(std::move(written));
}

void pc_profile_rename(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto texts = command_text_args("browser_profile_rename", invocation, {"id", "name"});
  if (!texts) return;
  pc_rename(app, *state, (*texts)[0], (*texts)[1]).deliver(invocation.resolver);
}

// ---- removal ------------------------------------------------------------------------

// The application's steps of a removal: views and popups through the
// browser, the store through the views' host, the row through the store.
class AppProfileDelete final : public browser::ProfileRemoval {
 public:
  AppProfileDelete(std::shared_ptr<browser::Browser> browser, std::shared_ptr<agents_plugin::AppState> state)
      : browser_(std::move(browser)), state_(std::move(state)) {}

  std::size_t close_views(std::string_view profile_id) override {
    return browser::close_profile_views(*browser_, profile_id, [this](const std::vector<std::string>& labels) {
      browser::close_popup_windows(*browser_, labels);
    });
  }

  void start_store_removal(std::string_view profile_id, std::chrono::steady_clock::time_point until,
                           browser::StoreReply reply) override {
    // the host posts the removal to the main thread and waits there itself
    std::thread([host = browser_->services.host, store = browser::profile_store(profile_id), until, reply] {
      reply.report(host->remove_store(store, until));
    }).detach();
  }

  std::expected<void, std::string> finish_store_removal(std::string_view profile_id) override {
    auto root = kit::data_dir_path(state_->dirs());
    if (!root) return std::unexpected("cannot resolve the WebKit store path on this process");
    const std::filesystem::path dir = browser::profile_store_dir(*root, profile_id);
    const std::string text = browser::profile_store(profile_id).text;
    // The web engine's network process lets go of a store some moments after
    // its views, and a late write of its own can make the folder again: erase
    // until the folder has stayed away for 500 ms, 3 s at most.
    using Clock = std::chrono::steady_clock;
    auto erased = browser::erase_store_dir(dir, text);
    const auto until = Clock::now() + std::chrono::seconds(3);
    auto away_since = Clock::now();
    while (erased && Clock::now() < until && Clock::now() - away_since < std::chrono::milliseconds(500)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
        erased = browser::erase_store_dir(dir, text);
        away_since = Clock::now();
      }
    }
    std::error_code ec;
    if (erased && std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
      return std::unexpected("store directory came back after erase: " + dir.string());
    }
    return erased;
  }

  std::expected<std::size_t, std::string> remove_row(std::string_view profile_id) override {
    auto guard = store::lock_for_write(state_->store(), *state_);
    if (!guard) return std::unexpected(guard.error().text());
    if (profile_id == kDefaultProfileId) return std::unexpected("profileIsDefault");
    workspace::Workspace& ws = guard->workspace();
    auto it = std::find_if(ws.browser_profiles.begin(), ws.browser_profiles.end(),
                           [&](const auto& p) { return p.id == profile_id; });
    if (it == ws.browser_profiles.end()) return std::unexpected("profileUnknown");
    ws.browser_profiles.erase(it);
    std::size_t refs = 0;
    for (auto& project : ws.projects) {
      if (project.default_browser_profile_id == profile_id) {
        project.default_browser_profile_id.reset();
        ++refs;
      }
      for (auto& agent : project.agents) {
        if (agent.browser_profile_id == profile_id) {
          agent.browser_profile_id = std::string(kDefaultProfileId);
          ++refs;
        }
      }
    }
    if (auto saved = store::save(*guard); !saved) return std::unexpected(saved.error().text());
    return refs;
  }

 private:
  std::shared_ptr<browser::Browser> browser_;
  std::shared_ptr<agents_plugin::AppState> state_;
};

asio::awaitable<void> pc_profile_remove(api::App& app, api::Invocation& invocation) {
  constexpr std::string_view command = "browser_profile_remove";
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto texts = command_text_args(command, invocation, {"id"});
  if (!texts) co_return;
  const std::string id = (*texts)[0];
  {
    auto ws = state->store().workspace.lock();
    if (id == kDefaultProfileId) co_return invocation.resolver.error("profileIsDefault");
    if (!pc_known(ws->browser_profiles, id)) co_return invocation.resolver.error("profileUnknown");
  }
  auto b = app_browser(app, *state);
  auto job = [b, state, id]() {
    AppProfileDelete removal(b, state);
    auto removed = browser::browser_profile_remove_blocking(*b, removal, id);
    return removed ? Answer::json(R"({"storeWiped":true})") : Answer::error(std::move(removed.error()));
  };
  auto failed = [command](std::string_view what) { return fmt::format("{} task failed to join: {}", command, what); };
  Answer answer = co_await blocking_answer(std::move(job), failed);
  std::move(answer).deliver(invocation.resolver);
}

// ---- downloads ----------------------------------------------------------------------

void pc_download_unblock(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) return;
  auto texts = command_text_args("browser_download_unblock", invocation, {"agentId", "blockId"});
  if (!texts) return;
  auto done = browser::browser_download_unblock(*app_browser(app, *state), (*texts)[0], (*texts)[1]);
  (done ? Answer::null() : Answer::error(std::move(done.error()))).deliver(invocation.resolver);
}

asio::awaitable<void> pc_download_progress(api::App& app, api::Invocation& invocation) {
  auto state = command_state(app, invocation);
  if (!state) co_return;
  auto texts = command_text_args("browser_download_progress", invocation, {"path"});
  if (!texts) co_return;
  const auto bytes = browser::download_progress_bytes(app_browser(app, *state)->state, (*texts)[0]);
  Answer::json(std::to_string(bytes)).deliver(invocation.resolver);
}

constexpr CommandRow kProfileRows[] = {
    {"browser_profiles_list", ArmKind::sync, &pc_profiles_list},
    {"browser_profile_add", ArmKind::sync, &pc_profile_add},
    {"browser_profile_rename", ArmKind::sync, &pc_profile_rename},
    {"browser_profile_remove", ArmKind::async, nullptr, &pc_profile_remove},
    {"browser_download_unblock", ArmKind::sync, &pc_download_unblock},
    {"browser_download_progress", ArmKind::async, nullptr, &pc_download_progress},
};

}  // namespace

std::span<const CommandRow> browser_profile_rows() { return kProfileRows; }

}  // namespace gui
