// A completion token adapter that marks an operation's completion as the continuation of the task awaiting it.
//
// On a runtime with several workers, an operation that completes at once (a socket write with room, say) is
// otherwise queued for any worker and one sleeping worker is woken to take it; marked as a continuation it is
// queued on the worker that started it and runs there as soon as the current step returns. Use it for the steps of
// one task that follow each other (a relay's writes), not to start independent work.
// Threads: the handler runs where the wrapped token would run it (its associated executor is kept).
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

#include <type_traits>
#include <utility>

namespace runtime {

template <class Token>
struct Continuation {
  Token token;
};

/// `token`, with its completion marked as the awaiting task's continuation.
template <class Token>
Continuation<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

template <class Handler>
struct ContinuationHandler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

// Asio's hook, found by argument-dependent lookup.
template <class Handler>
bool asio_handler_is_continuation(ContinuationHandler<Handler>*) {
  return true;
}

}  // namespace runtime

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<runtime::Continuation<Token>, Signatures...> : async_result<Token, Signatures...> {
  template <class Initiation>
  struct Wrap {
    Initiation initiation;

    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(runtime::ContinuationHandler<std::decay_t<Handler>>{std::forward<Handler>(handler)},
                            std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<Token, Signatures...>(Wrap<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                                                token.token, std::forward<Args>(args)...);
  }
};

// The wrapped handler's executor, cancellation slot and allocator stay those of the handler inside.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, runtime::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(const runtime::ContinuationHandler<Handler>& h,
                                                                  const DefaultCandidate& c = DefaultCandidate()) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
