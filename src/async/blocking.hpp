#pragma once
// Blocking work on the runtime's pool, awaited from a coroutine.
//
// Callers keep the work and the returned task in named variables before
// awaiting: GCC 12 mishandles temporaries with destructors that live across a
// suspension inside a co_await expression.

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "async/executor.hpp"

namespace ravu2::runtime {

template <class R>
Task<R> run_on_pool(asio::thread_pool& pool, std::function<R()> work) {
    auto initiation = [&pool](auto handler, std::function<R()> fn) {
        asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
            std::optional<R> value;
            std::exception_ptr failure;
            try {
                value.emplace(fn());
            } catch (...) {
                failure = std::current_exception();
            }
            auto home = asio::get_associated_executor(handler);
            asio::post(home, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                if (failure) handler(failure, R{});
                else handler(std::exception_ptr{}, std::move(*value));
            });
        });
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        std::move(initiation), asio::use_awaitable, std::move(work));
    co_return co_await std::move(op);
}

}  // namespace ravu2::runtime

// The same compiler fault bites by-value arguments of a coroutine called inside
// a co_await expression: build such a task in a named variable, then await it.
