#include "engine/server/requests/forwarders.hpp"

#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "engine/protocol/server_msg.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/store/handle.hpp"
#include "runtime/async.hpp"
#include "runtime/blocking.hpp"

namespace server {

namespace asio = boost::asio;

asio::awaitable<void> store_change_forwarder(runtime::BroadcastReceiver<std::uint64_t> changes,
                                             runtime::WatchReceiver<bool> closed, std::uint64_t subscriber,
                                             std::shared_ptr<store::Handle> store, ConnHandle conn) {
  const auto executor = co_await asio::this_coro::executor;
  bool changes_open = true;
  try {
    for (;;) {
      if (closed.closed() || closed.get_and_mark()) break;

      std::optional<std::uint64_t> revision;
      if (changes_open) {
        runtime::TryRecv<std::uint64_t> got = changes.try_recv();
        if (const std::uint64_t* value = std::get_if<0>(&got)) {
          revision = *value;
        } else if (std::holds_alternative<runtime::Lagged>(got)) {
          // Notices were lost: the current revision says all there is to say.
          // Reading it waits for a running store job, so not on a reactor thread.
          auto job = [store] { return store->current_revision(); };
          revision = co_await runtime::blocking(std::move(job));
          if (!revision) continue;
        } else if (std::holds_alternative<runtime::Closed>(got)) {
          changes_open = false;
          continue;
        }
      }
      if (revision) {
        const SendOutcome sent = co_await send_to_conn(protocol::StoreChanged{*revision}, conn, std::nullopt);
        if (sent != SendOutcome::sent) break;
        continue;
      }

      const runtime::detail::AwaitableWake wake(executor);
      const runtime::detail::WakeRegistration on_close(closed, closed.notify_when_changed(wake.callback()));
      std::optional<runtime::detail::WakeRegistration<runtime::BroadcastReceiver<std::uint64_t>>> on_change;
      if (changes_open) on_change.emplace(changes, changes.notify_when_ready(wake.callback()));
      co_await wake.wait();
    }
  } catch (...) {
    // Ends like a failed send: the subscriber leaves the set below.
  }
  store::remove_change_subscriber(*store, subscriber);
}

}  // namespace server
