/*
 * Adopts the workspace file's text into memory when its fingerprint differs from the last one
 * recorded. Reading and decoding run without the workspace mutex, so the recorded fingerprint is
 * compared again under it, and a reload overtaken by another change is dropped. The workspace
 * change is announced once the mutex is released.
 */
#include "agents-plugin/workspace_store/app_store/reload.hpp"

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"

namespace workspace_watch {

void reload(const store::Store& handle, const std::function<void()>& before_adopt) {
  if (handle.resolved_engine()) return;
  const store::FileBackend* fb = handle.file_backend();
  if (fb == nullptr) return;

  // Must precede the read: fetched later, it could already include a save newer than the text, and
  // the check under the mutex would let old text overwrite it.
  const auto f0 = fb->last_seen->get();
  auto read = workspace_lock::read_text(fb->workspace_path);
  if (auto* failed = std::get_if<workspace_lock::ReadText::Failed>(&read.outcome)) {
    applog::warn("workspace.watch", "read_failed kind=" + std::string(kit::kind_name(failed->error.kind)));
    return;
  }
  auto* read_text = std::get_if<workspace_lock::ReadText::Text>(&read.outcome);
  if (read_text == nullptr) return;
  // A stamped file reads as the read-only view while one is set.
  const std::string text = store::substitute_text(std::move(read_text->text));
  // Taken over the substituted text, so setting or clearing the view counts as a change even when
  // the file's bytes stay the same.
  const auto f = workspace_lock::fingerprint(text);
  if (f0 && *f0 == f) return;

  auto decoded = workspace_codec::decode(text);
  if (!decoded) {
    if (auto* newer = std::get_if<workspace_codec::NewerSchema>(&decoded.error().kind)) {
      // The exchange announces each found version once: 3 read twice in a row gives one call.
      // Memory and last_seen stay untouched.
      const auto previous = fb->newer_schema->exchange(newer->found);
      if (previous != newer->found && fb->announcer) fb->announcer->compat(newer->found);
    }
    return;
  }
  if (fb->newer_schema->exchange(0) != 0 && fb->announcer) fb->announcer->compat(0);
  if (before_adopt) before_adopt();

  {
    auto memory = fb->workspace->lock();
    if (fb->last_seen->get() != f0) {
      applog::info("workspace.watch", "reload_superseded reason=memory-moved");
      return;
    }
    applog::info("workspace.watch", "reloaded projects=" + std::to_string(decoded->projects.size()) +
                                        " hosts=" + std::to_string(decoded->hosts.size()));
    // The assignment below replaces the whole workspace, so the exemptions are carried across it.
    auto exempt = std::move(memory->permission_decay.exempt);
    *memory = std::move(*decoded);
    memory->permission_decay.exempt = std::move(exempt);
    memory->permission_decay.decayed.clear();
    if (fb->mode_after_restart) workspace::decay_permission_modes(*memory, *fb->mode_after_restart);
    workspace::mark_availability(*memory);
    // Set under the same lock as the adoption, so memory and fingerprint move together.
    fb->last_seen->set(f);
  }
  // a stored record taken up: the load's held save refusal goes
  if (fb->shared && fb->shared->took_up_stored()) {
    applog::info("workspace.unread", "released=reload");
    if (fb->announcer) fb->announcer->compat(0);
  }
  if (fb->announcer) fb->announcer->workspace_changed();
}

}  // namespace workspace_watch
