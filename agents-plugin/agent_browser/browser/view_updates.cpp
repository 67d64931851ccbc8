/*
 * Compares an incoming URL or title with the view's record, changes the record only where they
 * differ, and then copies out the URL the record now holds.
 */
#include "agents-plugin/agent_browser/browser/view_updates.hpp"

namespace browser {

namespace {

// Without a '#', find gives npos and substr returns the whole URL.
std::string_view vu_before_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

}  // namespace

bool only_fragment_differs(std::string_view a, std::string_view b) {
  if (a == b) return false;
  return vu_before_fragment(a) == vu_before_fragment(b);
}

bool update_view_url(std::string_view url, std::optional<std::string>& out, ViewRecord& view) {
  const bool replaced = only_fragment_differs(url, view.history.current);
  if (replaced) view.history.current = url;
  out = view.history.current;
  return replaced;
}

bool update_view_title(std::string_view title, std::optional<std::string>& out, ViewRecord& view) {
  const bool changed = view.title != title;
  if (changed) view.title = title;
  out = view.history.current;
  return changed;
}

}  // namespace browser
