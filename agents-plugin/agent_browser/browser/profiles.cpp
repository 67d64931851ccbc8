/*
 * Deletes a browser profile, meaning its views and popups, its website data store and its row, and
 * checks the names given to profiles. browser_profile_remove_blocking runs the steps in order
 * through a ProfileRemoval, and the row goes only after the store step has not failed. The store's
 * outcome comes back through a StoreReply, whose channel is shared by the waiting call and the
 * holder of the reply, so either side may finish first. The directory helpers at the end erase a
 * store in place or rename it aside, and BackgroundStoreEraser clears the renamed ones on a thread
 * of its own.
 */
#include "agents-plugin/agent_browser/browser/profiles.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/popups/popups.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "kit/uuid.hpp"

namespace browser {

namespace {

// One UTF-8 character at `i`: its code point and length (an invalid byte reads as itself, length 1).
std::pair<char32_t, std::size_t> pf_decode(std::string_view s, std::size_t i) {
  // Needs i < s.size(). The result's length is at least 1, so loops that advance by it always end.
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 110 means 2, 1110 means 3, 11110 means 4. A stray
  // continuation byte (0x80 to 0xBF) falls through to 1.
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || i + len > s.size()) return {b, 1};
  // The shift leaves the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4. For
  // the bytes C3 A9, C3 gives 3, and (3 << 6) | 0x29 is U+00E9.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// The code points with Unicode's White_Space property. The zero-width space U+200B is not one of
// them, so a name made of it alone does not count as empty.
bool pf_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One forward pass, as characters are decoded from their first byte: start stays at the first
// non-white character and end moves past each later one. For "  a b " they finish at 2 and 5,
// which gives "a b" with its inner space kept. The result points into s and must not outlive it.
std::string_view pf_trim(std::string_view s) {
  std::size_t start = 0;
  std::size_t end = 0;
  bool any = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = pf_decode(s, i);
    if (!pf_white(cp)) {
      if (!any) start = i;
      any = true;
      end = i + len;
    }
    i += len;
  }
  return any ? s.substr(start, end - start) : std::string_view();
}

// Counts code points, not bytes: an é stored as two bytes is 1, while an e followed by a combining
// accent is 2.
std::size_t pf_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += pf_decode(s, i).second;
  return n;
}

// Folds the case of ASCII letters only: "Work" equals "wORK", but "É" and "é" differ. The size
// test must come first, since std::equal here reads as many characters of b as a has.
bool pf_same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::int64_t pf_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool pf_of(const ViewRecord& r, std::string_view profile_id) { return r.profile_id == profile_id; }

}  // namespace

std::expected<std::string, std::string> validate_profile_name(std::string_view name,
                                                              const std::vector<std::string>& others) {
  // The checks below use the trimmed name, and that is also what is returned. The entries of
  // others are compared as given, so a caller that wants surrounding spaces ignored there must
  // pass them trimmed.
  const std::string_view trimmed = pf_trim(name);
  if (trimmed.empty()) return std::unexpected("profileNameEmpty");
  if (pf_chars(trimmed) > kProfileNameMax) return std::unexpected("profileNameTooLong");
  // The name is reserved in any case of its letters: " Default " trims to "Default" and is refused
  // as taken even when others is empty.
  if (pf_same_name(trimmed, "default")) return std::unexpected("profileNameTaken");
  for (const auto& other : others) {
    if (pf_same_name(trimmed, other)) return std::unexpected("profileNameTaken");
  }
  return std::string(trimmed);
}

void emit_profiles_changed(Browser& browser) {
  // An unset emit is allowed and means nobody is told. A failed send is only logged, so it cannot
  // change the outcome of the removal that called this.
  if (!browser.services.emit) return;
  if (auto sent = browser.services.emit("agents:workspace-changed", "null"); !sent) {
    applog::warn("browser.emit_failed", fmt::format("event=profiles-changed err={}", debug_text(sent.error())));
  }
}

// ---- the store's one-shot reply -----------------------------------------------------

struct StoreReply::Channel {
  // Guards report and dropped; cv is notified after either of them changes.
  std::mutex mutex;
  std::condition_variable cv;
  // Two layers: an empty optional means nothing was reported yet, while a value holds the
  // removal's own success or error.
  std::optional<StoreReport> report;
  bool dropped = false;
};

// The copies of a StoreReply share one Sender, so its destructor runs when the last copy goes. If
// none has reported by then, it sets dropped, and the waiting call ends at once with "noReport"
// instead of sitting out its deadline.
struct StoreReply::Sender {
  std::shared_ptr<Channel> channel;
  std::atomic<bool> sent{false};
  ~Sender() {
    if (sent) return;
    {
      std::lock_guard lock(channel->mutex);
      channel->dropped = true;
    }
    channel->cv.notify_all();
  }
};

// The Sender keeps the channel alive on its own account, so a report that comes after the waiting
// call has given up is written to live memory and simply never read.
StoreReply::StoreReply(std::shared_ptr<Channel> channel) : sender_(std::make_shared<Sender>()) {
  sender_->channel = std::move(channel);
}

void StoreReply::report(StoreReport outcome) const {
  if (sender_->sent.exchange(true)) return;  // the first report only
  {
    // Written under the mutex so that the waiter cannot check its condition, miss the change and
    // then go to sleep past the notification.
    std::lock_guard lock(sender_->channel->mutex);
    sender_->channel->report = std::move(outcome);
  }
  sender_->channel->cv.notify_all();
}

// ---- removal --------------------------------------------------------------------------

std::size_t close_profile_views(Browser& browser, std::string_view profile_id,
                                const std::function<void(const std::vector<std::string>&)>& close_popups) {
  // Takes the profile's records out of the background, live and parked places first and closes the
  // views afterwards. view_ops is held across both parts, while each place's own mutex covers only
  // the taking. The result counts views and popups together.
  BrowserState& s = browser.state;
  std::size_t count = 0;
  {
    std::lock_guard ops(s.view_ops);
    std::optional<ViewRecord> background;
    {
      std::lock_guard lock(s.background_mutex);
      // Swapping with an empty optional takes the record and clears the slot in one step under the
      // lock.
      if (s.background && pf_of(*s.background, profile_id)) background.swap(s.background);
    }
    std::optional<ViewRecord> live;
    {
      std::lock_guard lock(s.live_mutex);
      if (s.live && pf_of(*s.live, profile_id)) live.swap(s.live);
    }
    if (live) clear_denied_urls(s);
    std::vector<ViewRecord> parked;
    {
      std::lock_guard lock(s.parked_mutex);
      for (auto it = s.parked.begin(); it != s.parked.end();) {
        if (pf_of(it->record, profile_id)) {
          // The record is moved out before erase destroys its element; erase then returns the next
          // position, so the loop must not advance by itself in this branch.
          parked.push_back(std::move(it->record));
          it = s.parked.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto* slot : {&background, &live}) {
      if (!*slot) continue;
      // Copied because the next line moves the record away and the log still needs the id.
      const std::string agent = (*slot)->agent_id;
      retire_view(browser, std::move(**slot), true, false);
      applog::info("browser.unload", fmt::format("agent={} reason=profileRemoved", agent));
      ++count;
    }
    for (const auto& r : parked) {
      applog::info("browser.warm_evicted", fmt::format("agent={} tab={} reason=profileRemoved", r.agent_id, r.tab_id));
      release_view_hold(browser, r);
      close_view(browser, r.agent_id, r.tab_id);
      ++count;
    }
  }
  // Runs after view_ops is released, so waiting for the popups to close does not hold up other
  // view operations.
  const std::vector<std::string> labels = take_profile_popups(profile_id);
  if (!labels.empty()) {
    close_popups(labels);
    // Counts the popups handed over for closing, not confirmed closings: close_popups returns
    // nothing.
    count += labels.size();
  }
  return count;
}

void close_popup_windows(Browser& browser, const std::vector<std::string>& labels, std::chrono::milliseconds wait) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the thread because this function may return on the timeout while the thread is
  // still at work; a Done on the stack would then be gone. The host and labels are captured by
  // value for the same reason.
  auto done = std::make_shared<Done>();
  std::shared_ptr<WebviewHost> host = browser.services.host;
  // the host waits on the main thread itself; this side waits no longer than `wait`
  std::thread([host, labels, done] {
    for (const auto& label : labels) {
      if (!host->exists(label)) continue;  // already gone: nothing to say
      if (auto closed = host->close(label); closed) {
        applog::info("browser.popup_close", fmt::format("label={} reason=profileRemoved", label));
      } else {
        applog::warn("browser.popup_close",
                     fmt::format("label={} reason=profileRemoved err={}", label, debug_text(closed.error())));
      }
    }
    {
      // Set after the last label whether or not its close succeeded, so done means that each
      // window was tried.
      std::lock_guard lock(done->mutex);
      done->done = true;
    }
    done->cv.notify_all();
  }).detach();
  std::unique_lock lock(done->mutex);
  // Gives false only when done is still unset after the wait. The thread is not stopped then and
  // may yet close the windows, so this is logged as unconfirmed rather than failed.
  if (!done->cv.wait_for(lock, wait, [&] { return done->done; })) {
    applog::warn("browser.popup_close", "reason=profileRemoved outcome=unconfirmed");
  }
}

std::expected<void, std::string> browser_profile_remove_blocking(Browser& browser, ProfileRemoval& removal,
                                                                 std::string_view profile_id,
                                                                 std::chrono::milliseconds store_deadline,
                                                                 std::chrono::milliseconds erase_room) {
  BrowserState& s = browser.state;
  // The mark lets one removal per profile run at a time. A second call returns here without
  // end_profile_delete, because the mark belongs to the first.
  if (!s.begin_profile_delete(profile_id)) {
    applog::warn("browser.profile_delete_failed", fmt::format("id={} reason=alreadyDeleting", profile_id));
    emit_profiles_changed(browser);
    return std::unexpected("profileDeleteFailed");
  }
  const auto start = std::chrono::steady_clock::now();
  // Comes before the store removal so that this profile's views are no longer using the store when
  // it starts.
  const std::size_t views_closed = removal.close_views(profile_id);
  std::expected<void, std::string> result;
  std::string_view store = "none";
  std::optional<std::pair<std::string_view, std::string>> failed;  // reason, err
  if (!browser.services.stores_isolated) {
    applog::info("browser.profile_store_skipped", fmt::format("id={} reason=storesNotIsolated", profile_id));
  } else {
    auto channel = std::make_shared<StoreReply::Channel>();
    // the removal itself gives up at `until`, leaving the store whole: its
    // report is awaited past that, so the answer is what the disk holds
    const auto until = std::chrono::steady_clock::now() + store_deadline;
    removal.start_store_removal(profile_id, until, StoreReply(channel));
    // With a store_deadline of 10 s and an erase_room of 5 s, the removal is told to give up at 10
    // s and its report is awaited until 15 s.
    const auto deadline = until + erase_room;
    std::optional<StoreReport> report;
    bool dropped = false;
    {
      std::unique_lock lock(channel->mutex);
      // The condition also covers a report made before the wait began and wakeups without cause.
      // The return value is not needed, as report and dropped are read under the same lock and
      // tell how the wait ended.
      channel->cv.wait_until(lock, deadline, [&] { return channel->report || channel->dropped; });
      report = channel->report;
      dropped = channel->dropped;
    }
    // The first test asks whether a report came, the second whether it was a success. Only a
    // success goes on to finish_store_removal, and an error there still fails the whole removal.
    if (report && *report) {
      if (auto finished = removal.finish_store_removal(profile_id); finished) {
        store = "removed";
      } else {
        failed.emplace("leftovers", finished.error());
      }
    } else if (report) {
      failed.emplace("storeError", report->error());
    } else if (dropped) {
      failed.emplace("noReport", "the removal ended without reporting");
    } else {
      failed.emplace("deadline", "no report before the deadline");
    }
  }
  // After a store failure the row is left in place, so the profile is still listed and its removal
  // can be asked for again.
  if (failed) {
    applog::warn("browser.profile_delete_failed",
                 fmt::format("id={} reason={} views_closed={} took_ms={} err={}", profile_id, failed->first,
                             views_closed, pf_ms_since(start), failed->second));
    result = std::unexpected("profileDeleteFailed");
  } else {
    auto row = removal.remove_row(profile_id);
    // profileUnknown means the row is already gone, which is the state wanted, so it counts as
    // success and logs refs_cleared=0.
    if (!row && row.error() != "profileUnknown") {
      applog::warn("browser.profile_delete_failed", fmt::format("id={} reason=rowWrite err={}", profile_id, row.error()));
      result = std::unexpected(row.error());
    } else {
      applog::info("browser.profile_removed",
                   fmt::format("id={} store={} views_closed={} refs_cleared={} took_ms={}", profile_id, store,
                               views_closed, row ? *row : 0, pf_ms_since(start)));
    }
  }
  // Both outcomes arrive here, so a mark set above is cleared on failure too. The change is
  // announced after this, when the removal is no longer marked as running.
  s.end_profile_delete(profile_id, result.has_value());
  emit_profiles_changed(browser);
  return result;
}

std::filesystem::path profile_store_dir(const std::filesystem::path& data_root, std::string_view profile_id) {
  return data_root / "WebKit" / "WebsiteDataStore" / profile_store(profile_id).text;
}

std::expected<void, std::string> erase_store_dir(const std::filesystem::path& dir, std::string_view store_text) {
  const auto parent = dir.parent_path();
  // Guards the recursive delete below against a wrong path: the last component must be the store's
  // own text and its parent must be WebsiteDataStore, the layout profile_store_dir builds. A path
  // ending in a slash has an empty file name and is refused as well.
  if (dir.filename() != store_text || parent.filename() != "WebsiteDataStore") {
    return std::unexpected(fmt::format("refusing to erase a non-store path: {}", dir.string()));
  }
  std::error_code ec;
  // A directory that does not exist is no error, so erasing a store that was never created
  // succeeds.
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  std::error_code probe;
  // symlink_status does not follow links, so a leftover link counts as present even when its
  // target is gone.
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, probe))) {
    return std::unexpected(fmt::format("store directory still present after erase: {}", dir.string()));
  }
  return {};
}

std::expected<std::optional<std::filesystem::path>, std::string> set_store_aside(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    // An absent store is a success with an empty optional. Another error, such as a denied lookup,
    // must not pass for absence, or the store would be taken as gone while it is still there.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return std::optional<std::filesystem::path>();
  }
  // The random part keeps the name free when an earlier set-aside copy of the same store has not
  // been erased yet.
  auto suffix = kit::random_uuid_simple();
  if (!suffix) return std::unexpected(fmt::format("no random name to set the store aside (errno {})", suffix.error()));
  std::filesystem::path aside = dir;
  // += extends the last component without a separator, so the new name is a sibling in the same
  // directory, where set_aside_stores looks. A rename there moves no file contents, however large
  // the store is.
  aside += std::string(kSetAsideMark) + *suffix;
  std::filesystem::rename(dir, aside, ec);
  if (ec) return std::unexpected(ec.message());
  return std::optional<std::filesystem::path>(std::move(aside));
}

std::vector<std::filesystem::path> set_aside_stores(const std::filesystem::path& stores) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // Looks at direct entries only and uses the error_code forms, so a missing or unreadable
  // directory ends the loop with what was found so far instead of throwing. The list is complete
  // before the caller erases anything, so the walk never meets entries vanishing under it.
  for (auto it = std::filesystem::directory_iterator(stores, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(kSetAsideMark) != std::string::npos) out.push_back(it->path());
  }
  return out;
}

namespace {

// Runs at most one erasing thread at a time; asks made meanwhile gather in asked_ and are picked
// up by that thread. It must be owned by a shared_ptr, since shared_from_this throws otherwise.
class BackgroundStoreEraser final : public StoreEraser, public std::enable_shared_from_this<BackgroundStoreEraser> {
 public:
  void erase_set_aside(const std::filesystem::path& stores) override {
    {
      std::lock_guard lock(mutex_);
      // A set, so a directory asked for several times before the thread gets to it is walked once.
      asked_.insert(stores);
      if (running_) return;  // the running thread looks again before it ends
      running_ = true;
    }
    try {
      // The captured pointer keeps the eraser alive until the detached thread is done, even if the
      // caller drops its own.
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(mutex_);
      // Without this reset, later asks would return early and wait for a thread that does not
      // exist. The directory stays in asked_, so the next ask that gets a thread covers it too.
      running_ = false;
      applog::warn("browser.store_erase", fmt::format("outcome=notStarted err={}", e.what()));
    }
  }

 private:
  void run() {
    for (;;) {
      std::set<std::filesystem::path> asked;
      {
        std::lock_guard lock(mutex_);
        if (asked_.empty()) {
          // Cleared under the same lock that found asked_ empty. An ask therefore either lands
          // before the check and is seen, or finds running_ false and starts a new thread.
          running_ = false;
          return;
        }
        // Takes the whole batch and releases the lock before erasing, so erase_set_aside does not
        // wait for slow deletions.
        asked.swap(asked_);
      }
      for (const auto& stores : asked) {
        for (const auto& dir : set_aside_stores(stores)) {
          const auto start = std::chrono::steady_clock::now();
          std::error_code ec;
          std::filesystem::remove_all(dir, ec);
          // A failed directory is logged and skipped. If it still bears the mark, the next ask for
          // the same stores directory finds it again.
          if (ec && ec != std::errc::no_such_file_or_directory) {
            applog::warn("browser.store_erase", fmt::format("dir={} outcome=failed err={}", dir.filename().string(), ec.message()));
          } else {
            applog::info("browser.store_erase", fmt::format("dir={} outcome=erased took_ms={}", dir.filename().string(), pf_ms_since(start)));
          }
        }
      }
    }
  }

  std::mutex mutex_;  // guards asked_ and running_; a leaf
  std::set<std::filesystem::path> asked_;
  bool running_ = false;
};

}  // namespace

std::shared_ptr<StoreEraser> background_store_eraser() { return std::make_shared<BackgroundStoreEraser>(); }

}  // namespace browser
