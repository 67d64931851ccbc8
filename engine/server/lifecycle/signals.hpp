// Includes Asio. The termination signal task: SIGTERM and SIGINT go to
// server::on_signal ("TERM", "INT"), which decides what each one does.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace server {

class Shared;

// Runs until the process ends; ends at once, after an "signal_install err="
// error line, when SIGTERM cannot be listened for.
boost::asio::awaitable<void> signal_task(std::shared_ptr<Shared> shared);

}  // namespace server
