/*
 * Runs one update check as a coroutine on the application's runtime, from asking the feed to
 * handing over a verified archive. The endpoints are asked under one common deadline, and a
 * release found there is announced before its download starts. The task keeps the manager alive
 * through a shared pointer and returns nothing: each end it reaches is told to the manager, as a
 * failure or as an event. The archive is handed over only after its signature check has passed.
 */
#include "app/app_update/check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_update/fetch.hpp"
#include "app/app_update/manager.hpp"
#include "app/context/context.hpp"
#include "runtime/blocking.hpp"

namespace app_update {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// The feed's answer for one check.
using FeedAnswer = std::expected<std::optional<ReleaseRecord>, std::string>;

// Caps the feed's answer both as a whole and per piece, so a JSON body of more than 1 MiB counts
// as a failed fetch.
constexpr std::uint64_t kMaxFeedBytes = 1024 * 1024;

TlsOptions tls_of(const app_context::UpdaterSettings& settings, const UpdaterComponent& component) {
  TlsOptions tls;
  tls.extra_ca = component.extra_ca;
  tls.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  tls.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  tls.allow_plain_http = settings.dangerous_insecure_transport_protocol;
  return tls;
}

Deadlines deadlines_of(const Timings& t) { return Deadlines{t.head, t.piece, t.body}; }

std::string user_agent(std::string_view current) { return "vantory-updater/" + std::string(current); }

// The endpoints in turn; the first that answers a record decides.
asio::awaitable<FeedAnswer> ask_feed(const app_context::UpdaterSettings& settings, const UpdaterComponent& component,
                                     std::string current) {
  if (settings.endpoints.empty()) co_return std::unexpected(std::string("Updater does not have any endpoints set."));
  const TlsOptions tls = tls_of(settings, component);
  // Every endpoint is looked at before the first request goes out: one plain http entry ends the
  // check, even when an https entry stands before it, unless the settings allow plain transport.
  for (const std::string& endpoint : settings.endpoints) {
    if (!endpoint.starts_with("https://") && !tls.allow_plain_http) {
      co_return std::unexpected(std::string("The configured updater endpoint must use a secure protocol like `https`."));
    }
  }
  std::optional<std::string> platform_missing;
  for (const std::string& endpoint : settings.endpoints) {
    FetchRequest request;
    request.url = fill_endpoint(endpoint, current);
    request.headers = {{"Accept", "application/json"}};
    request.user_agent = user_agent(current);
    FetchLimits limits;
    limits.max_archive = kMaxFeedBytes;
    limits.max_piece = kMaxFeedBytes;
    const Deadlines deadlines = deadlines_of(component.timings);
    OnPiece no_progress;
    auto body = co_await fetch(std::move(request), tls, deadlines, limits, std::move(no_progress));
    // A failed fetch only moves on to the next endpoint. Its own error is dropped, so when all of
    // them fail the caller sees the general text at the end.
    if (!body) continue;
    const std::string text(body->begin(), body->end());
    auto record = parse_release_record(text);
    if (!record) {
      // Depends on the wording of parse_release_record: an error text that starts with "the
      // platform" is kept and preferred over the general one below. Change the two together. With
      // several such errors the last one wins.
      if (record.error().starts_with("the platform")) platform_missing = record.error();
      continue;
    }
    // An empty answer means the feed was reached but offers nothing for this version. It ends the
    // search as a record does, so later endpoints are not asked.
    if (!feed_offers(current, record->version, settings.allow_downgrades)) co_return std::nullopt;
    co_return std::move(*record);
  }
  if (platform_missing) co_return std::unexpected(*platform_missing);
  co_return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
}

std::uint64_t ms_since(SteadyClock::time_point start) {
  const auto elapsed = SteadyClock::now() - start;
  // The cast to unsigned would turn a negative span into a huge number, so it counts as 0. Parts
  // of a millisecond are cut off: 1.9 ms gives 1.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

asio::awaitable<void> download(std::shared_ptr<UpdateManager> manager, ReleaseRecord release) {
  const auto start = SteadyClock::now();
  const UpdaterComponent& component = manager->component();
  auto settings = app_context::updater_settings(manager->app().context().config);
  if (!settings) {
    manager->fail(event::Failed{settings.error(), now_rfc3339(), UpdateStage::Download, std::nullopt});
    co_return;
  }
  // Set one second back so that the first piece is reported at once with the default spacing of
  // 500 ms. A spacing above one second would hold the first report back.
  auto last_report = SteadyClock::now() - std::chrono::seconds(1);
  const auto every = component.timings.progress_every;
  OnPiece on_piece = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    const auto now = SteadyClock::now();
    // Pieces that come too soon after the last report are skipped, not queued, so the final byte
    // count may never appear as progress; the Downloaded event marks the end instead.
    if (now - last_report < every) return;
    last_report = now;
    manager->report(event::Progress{received, total});
  };
  FetchRequest request;
  request.url = release.url;
  request.headers = release.headers;
  request.user_agent = user_agent(manager->status_snapshot().current);
  const TlsOptions tls = tls_of(*settings, component);
  const Deadlines deadlines = deadlines_of(component.timings);
  const FetchLimits limits;
  auto body = co_await fetch(std::move(request), tls, deadlines, limits, std::move(on_piece));
  if (!body) {
    manager->fail(event::Failed{body.error().message(), now_rfc3339(), UpdateStage::Download, body.error().reason()});
    co_return;
  }
  // Holds references into this coroutine's frame, which stays in place while the co_await below
  // waits for the result. The body may be moved away only after that.
  auto verify = [&body, &release, &settings] {
    return verify_archive(*body, release.signature, settings->pubkey, release.version, settings->require_signed_version);
  };
  auto verified = co_await runtime::blocking(std::move(verify));
  if (!verified) {
    manager->fail(event::Failed{verified.error(), now_rfc3339(), UpdateStage::Download, std::nullopt});
    co_return;
  }
  std::optional<std::string> date;
  if (release.pub_date) date = normalize_rfc3339(*release.pub_date);
  manager->report(event::Downloaded{release.notes, std::move(*body), std::move(date), ms_since(start)});
}

asio::awaitable<void> check_and_download(std::shared_ptr<UpdateManager> manager) {
  using namespace asio::experimental::awaitable_operators;
  const std::string current = manager->status_snapshot().current;
  const UpdaterComponent& component = manager->component();
  auto settings = app_context::updater_settings(manager->app().context().config);
  if (!settings) {
    manager->fail(event::Failed{settings.error(), now_rfc3339(), UpdateStage::Check, std::nullopt});
    co_return;
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, component.timings.check_deadline);
  boost::system::error_code timer_ec;
  // Whichever finishes first cancels the other. The deadline covers all endpoints together: with
  // the default 60 s, a first endpoint that fails after 50 s leaves 10 s for the second. The
  // download runs after this race and has its own deadlines.
  auto asked = co_await (ask_feed(*settings, component, current) ||
                         deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  if (asked.index() == 1) {
    manager->fail(event::Failed{"timed out", now_rfc3339(), UpdateStage::Check, FailReason::Timeout});
    co_return;
  }
  FeedAnswer answer = std::move(std::get<0>(asked));
  if (!answer) {
    manager->fail(event::Failed{answer.error(), now_rfc3339(), UpdateStage::Check, std::nullopt});
    co_return;
  }
  UpdateEvent outcome = check_outcome(current, now_rfc3339(), *answer);
  if (auto* failed = std::get_if<event::Failed>(&outcome)) {
    manager->fail(std::move(*failed));
    co_return;
  }
  if (auto* available = std::get_if<event::Available>(&outcome)) {
    // Relies on an Available outcome coming only with a record in the answer. The copy is needed
    // because the manager gets the release first and the download then takes it over.
    ReleaseRecord release = **answer;
    manager->available(release, std::move(*available));
    co_await download(manager, std::move(release));
    co_return;
  }
  manager->report(std::move(outcome));
}

}  // namespace

void spawn_check_and_download(std::shared_ptr<UpdateManager> manager) {
  asio::io_context& io = manager->app().runtime();
  // posted: the caller holds the manager's mutex, which the task's first step takes
  asio::post(io, [manager = std::move(manager)]() mutable {
    // Taken before the next line moves the manager away, since the order in which call arguments
    // are evaluated is not fixed.
    auto& io = manager->app().runtime();
    asio::co_spawn(io, check_and_download(std::move(manager)), asio::detached);
  });
}

}  // namespace app_update
