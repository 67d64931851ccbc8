#include "engine/server/conn/loops.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/enginelog/enginelog.hpp"

namespace server {

namespace asio = boost::asio;

struct ConnectionLoops::Impl {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<Guard> guards;  // keep an idle loop running
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
};

ConnectionLoops::ConnectionLoops(unsigned count) : impl_(std::make_unique<Impl>()) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    // One thread per loop: the io_context may skip its locking.
    impl_->loops.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.push_back(asio::make_work_guard(*impl_->loops.back()));
  }
  for (auto& loop : impl_->loops) {
    impl_->threads.emplace_back([io = loop.get()] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          // A connection task that throws ends itself, never the loop.
          enginelog::warn("connection_loop", std::string("err=") + e.what());
        }
      }
    });
  }
}

ConnectionLoops::~ConnectionLoops() {
  impl_->guards.clear();
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& t : impl_->threads) t.join();
}

asio::io_context& ConnectionLoops::next() {
  const std::size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed);
  return *impl_->loops[i % impl_->loops.size()];
}

}  // namespace server
