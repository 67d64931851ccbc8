// The release of a child: make its provider program end, as gently as it
// allows, and confirm that it has. Three steps, each followed by a bounded
// wait for the exit: close its stdin (the gone watch, on which the stdin writer
// stops), SIGINT, SIGKILL. Before each step the child's process tree is
// photographed and remembered, so that what the child started is still found
// after it has exited; a confirmed release waits for the exit watcher and then
// sweeps that tree.
//
// The caller (the session server's release ticket) runs at most one release
// task per child at a time. It owns the bookkeeping around the verdict: an
// unconfirmed child goes on its unconfirmed list for later retries, a confirmed
// one comes off that list, before the outcome is published.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "engine/child/handle.hpp"
#include "engine/child/tree.hpp"

namespace child {

enum class ReleaseOutcome { unconfirmed = 0, confirmed = 1 };

// True as soon as the child's `reaped` flag is set (looked at every 25 ms),
// else the flag's value once `within` has passed.
boost::asio::awaitable<bool> wait_reaped(Slot<bool> reaped, std::chrono::milliseconds within);

// The release task body: sets `expected_exit`, then the stdin, sigint and
// sigkill steps with the waits of `config.release[0..2]`; once the exit is
// seen, waits for `alive` to clear (at most `config.release[3]` + 1 s) and
// sweeps the remembered tree with cause "release". Logs "child_release" per
// step and "child_release_unconfirmed" when SIGKILL is not followed by an exit
// in time (no sweep then). The task keeps its own reference to the handle.
boost::asio::awaitable<ReleaseOutcome> release_task(ChildPtr child, SweepOptions sweep);
// With the default sweep options. (No defaulted argument: g++ 12 destroys the
// temporary of a defaulted class argument of a coroutine twice.)
boost::asio::awaitable<ReleaseOutcome> release_task(ChildPtr child);

}  // namespace child
