// What keeps an interface web view on its own page, without GTK: the origin
// a main-frame navigation must keep, and how often a page whose web process
// ended is loaded again.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// "scheme://host[:port]" of an absolute URL, scheme and host in lower case
// and the default port of http(s) and ws(s) spelled out, so that
// "http://h/" and "http://h:80/" are one origin; none for text that is not
// a URL.
// "vantory://localhost/index.html" -> "vantory://localhost";
// "file:///etc/hostname" -> "file://".
std::optional<std::string> url_origin(std::string_view url);

// The scheme of `url` for a log line (never the rest, which may hold a
// secret): lower case, at most 32 letters, digits, '+', '-' or '.'; "" when
// it has none.
std::string url_scheme(std::string_view url);

// At most kReloads reloads within any kWithin: a web process that ends
// again and again (a page that runs out of memory at once) is not loaded
// for ever.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReloads = 3;
  static constexpr std::chrono::seconds kWithin{60};

  // True, and counted, when a reload at `now` stays within the budget;
  // false (not counted) when kReloads were made in the kWithin before it.
  bool take(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;  // the counted reloads, oldest first
};

}  // namespace platform
