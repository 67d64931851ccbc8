#include "agents-plugin/hosts_and_terminals/pty/input_queue.hpp"

#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/pty/output_pump.hpp"

namespace pty {

std::expected<void, std::string> PtyInput::push(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    if (write_error_) return std::unexpected(*write_error_);
    if (closed_) return std::unexpected(std::string("pty input closed"));
    if (bytes.empty()) return {};
    const std::size_t room = std::numeric_limits<std::size_t>::max() - queued_;
    const std::size_t after = bytes.size() > room ? std::numeric_limits<std::size_t>::max() : queued_ + bytes.size();
    if (queued_ != 0 && after > cap_) {
      if (!backpressure_logged_) {
        backpressure_logged_ = true;
        applog::warn("pty.input_backpressure",
                     fmt::format("session={} queued_bytes={} limit={}", session_, queued_, cap_));
      }
      return std::unexpected(std::string("ptyBackpressure"));
    }
    queued_ = after;
    chunks_.push_back(std::move(bytes));
  }
  wakeup_.notify_one();
  return {};
}

void PtyInput::close_and_discard() {
  std::size_t chunks = 0;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    chunks = chunks_.size();
    bytes = queued_;
    chunks_.clear();
    queued_ = 0;
  }
  wakeup_.notify_all();
  if (chunks > 0) {
    applog::info("pty.input_discarded", fmt::format("session={} chunks={} bytes={}", session_, chunks, bytes));
  }
}

std::optional<std::string> PtyInput::next_chunk() {
  std::unique_lock lock(mutex_);
  wakeup_.wait(lock, [&] { return closed_ || !chunks_.empty(); });
  if (closed_) return std::nullopt;
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  queued_ -= chunk.size();
  if (chunks_.empty()) backpressure_logged_ = false;
  return chunk;
}

void PtyInput::fail(std::string error) {
  applog::warn("pty.input_write_failed", fmt::format("session={} error={}", session_, error));
  {
    std::lock_guard lock(mutex_);
    write_error_ = std::move(error);
  }
  close_and_discard();
}

std::size_t PtyInput::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

std::expected<void, std::string> spawn_input_writer(std::shared_ptr<PtyInput> input, PtyWrite write) {
  try {
    std::thread([input = std::move(input), write = std::move(write)]() mutable {
      name_this_thread(kPtyWriterThread);
      while (auto chunk = input->next_chunk()) {
        // the queue's lock is not held here: a blocked child stalls this thread only
        if (auto written = write(*chunk); !written) {
          input->fail(std::move(written.error()));
          break;
        }
      }
      write = nullptr;  // the pty's writer goes before the thread ends
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("spawn pty writer thread: {}", e.what()));
  }
  return {};
}

std::expected<void, std::string> spawn_input_writer(std::shared_ptr<PtyInput> input, kit::pty::Writer writer) {
  auto shared = std::make_shared<kit::pty::Writer>(std::move(writer));
  return spawn_input_writer(std::move(input), [shared](std::string_view bytes) -> std::expected<void, std::string> {
    if (auto written = shared->write_all(bytes); !written) return std::unexpected(kit::describe(written.error()));
    return {};
  });
}

}  // namespace pty
