// Browser profiles as the browser handles them: the rules of a profile's
// name, the event that tells the web interface the profile list changed,
// and the removal of a profile: its views and popups closed, its website
// data store set aside (and erased in the background), then its row and
// every reference to it gone from the user's workspace record.
//
// The removal waits for work done on GTK's main thread (10 s for the store,
// 2 s for popups), so it never runs there; it holds no browser lock across
// a wait, and the workspace store's write guard is taken after every view
// lock is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agent_browser/browser/state.hpp"

namespace browser {

inline constexpr std::size_t kProfileNameMax = 40;  // Unicode scalar values

// The id of the profile every project has without a row of its own.
inline constexpr std::string_view kDefaultProfileId = "default";

// The trimmed name, or "profileNameEmpty", "profileNameTooLong",
// "profileNameTaken" (equal to "default" or to one of `others`, ignoring
// the case of A-Z).
std::expected<std::string, std::string> validate_profile_name(std::string_view name,
                                                              const std::vector<std::string>& others);

// `agents:workspace-changed` with a null payload; a failure is logged.
void emit_profiles_changed(Browser& browser);

// What a store removal reports: success or a failure text.
using StoreReport = std::expected<void, std::string>;

// The one-shot reply of a store removal: the first report goes through, a
// later one is dropped; when every copy is gone without a report, the
// waiting side learns that the removal ended without reporting.
class StoreReply {
 public:
  struct Channel;
  explicit StoreReply(std::shared_ptr<Channel> channel);
  void report(StoreReport outcome) const;

 private:
  struct Sender;
  std::shared_ptr<Sender> sender_;
};

// The steps of a removal the application provides (tests give their own).
class ProfileRemoval {
 public:
  virtual ~ProfileRemoval() = default;
  // Closes the profile's views and popups; answers how many.
  virtual std::size_t close_views(std::string_view profile_id) = 0;
  // Starts erasing the profile's store, which gives up (leaving the store
  // whole) when it cannot be erased by `until`; the outcome comes through `reply`.
  virtual void start_store_removal(std::string_view profile_id, std::chrono::steady_clock::time_point until,
                                   StoreReply reply) = 0;
  // Removes what is left of the store's folder on disk.
  virtual std::expected<void, std::string> finish_store_removal(std::string_view profile_id) = 0;
  // Removes the row and clears references to it; answers how many were
  // cleared, or "profileUnknown" when the row is gone, or a failure text.
  virtual std::expected<std::size_t, std::string> remove_row(std::string_view profile_id) = 0;
};

// How long past its deadline a store's removal is awaited: setting its
// folder aside once it was let go.
inline constexpr std::chrono::seconds kStoreEraseRoom{10};

// The removal sequence; `store_deadline` is how long the store's removal may
// wait for the store to be let go (it then reports, with the erasing on disk
// after it given `erase_room`). Emits the profiles-changed event whatever the outcome.
std::expected<void, std::string> browser_profile_remove_blocking(
    Browser& browser, ProfileRemoval& removal, std::string_view profile_id,
    std::chrono::milliseconds store_deadline = std::chrono::seconds(10),
    std::chrono::milliseconds erase_room = kStoreEraseRoom);

// The profile's views out of the live view, the background view and the
// parked list, closed; then its popups through `close_popups` (labels).
// Answers the count of both.
std::size_t close_profile_views(Browser& browser, std::string_view profile_id,
                                const std::function<void(const std::vector<std::string>&)>& close_popups);

// Closes popup windows through the host, waiting at most `wait`; logs when
// it cannot confirm.
void close_popup_windows(Browser& browser, const std::vector<std::string>& labels,
                         std::chrono::milliseconds wait = std::chrono::seconds(2));

// The folder of a profile's store under `data_root`:
// <data_root>/WebKit/WebsiteDataStore/<store id text>.
std::filesystem::path profile_store_dir(const std::filesystem::path& data_root, std::string_view profile_id);
// Erases that folder, refusing any path that is not a store's folder.
std::expected<void, std::string> erase_store_dir(const std::filesystem::path& dir, std::string_view store_text);

// A removed store's folder is renamed beside the others, its name followed
// by this mark and a random suffix, and only then erased: the removal is
// answered from the rename, and a context made for the id afterwards gets a
// fresh folder, never one being erased. A store id (hexadecimal digits and
// dashes) holds no ".", so a folder set aside is never taken for a store.
inline constexpr std::string_view kSetAsideMark = ".removed-";

// Renames the store folder `dir` to a sibling set aside: its new path, none
// when there was no folder, or the failure text (the folder is as it was).
std::expected<std::optional<std::filesystem::path>, std::string> set_store_aside(const std::filesystem::path& dir);

// The folders set aside in `stores` (the folder of every store's folder),
// those of a removal the application did not live to finish among them.
std::vector<std::filesystem::path> set_aside_stores(const std::filesystem::path& stores);

// The erasing of folders set aside; the views' host asks it at its start
// and after each removal. Tests give their own to make it slow.
class StoreEraser {
 public:
  virtual ~StoreEraser() = default;
  // Erases every folder set aside in `stores`, without the caller waiting.
  virtual void erase_set_aside(const std::filesystem::path& stores) = 0;
};

// Erases on one thread of its own at a time, started when asked and ended
// when nothing is left to do; a failure is logged and tried again at the
// next ask.
std::shared_ptr<StoreEraser> background_store_eraser();

}  // namespace browser
