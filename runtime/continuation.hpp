// Includes Asio. Completion tokens whose handlers say they are continuations.
// A read or write that completes at once (the bytes were there, the socket or
// pipe took them) is queued by Asio for any io thread, which wakes an idle one.
// A task that carries on from its own operations (a connection's reader and
// writer, a child's output pump) marks its handlers as continuations: the
// completion then runs on the thread that started the operation, after its
// current handler, and no other thread is woken for it.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

template <class Token>
struct AsContinuation {
  Token token;
};

template <class Handler>
struct ContinuationHandler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

template <class Handler>
bool asio_handler_is_continuation(ContinuationHandler<Handler>*) {
  return true;
}

}  // namespace runtime

template <class Token, class... Signatures>
struct boost::asio::async_result<runtime::AsContinuation<Token>, Signatures...>
    : boost::asio::async_result<Token, Signatures...> {
  using base_async_result = boost::asio::async_result<Token, Signatures...>;

  template <class Initiation>
  struct InitWrapper {
    Initiation initiation;

    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(
          runtime::ContinuationHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
          std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return base_async_result::initiate(InitWrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                                       std::forward<RawToken>(token).token, std::forward<Args>(args)...);
  }
};

// The executor, allocator and cancellation slot are the wrapped handler's.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, runtime::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const runtime::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static decltype(auto) get(const runtime::ContinuationHandler<Handler>& h,
                            const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

namespace runtime {

// as_tuple(use_awaitable), marked as a continuation.
inline constexpr AsContinuation<boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>> kContinue{
    boost::asio::as_tuple(boost::asio::use_awaitable)};

}  // namespace runtime
