#pragma once
// Runs a set of tasks at the same time on the runtime and hands back their
// results in completion order.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>

#include "async/executor.hpp"

namespace ravu2::runtime {

template <class T>
class TaskGroup {
public:
    // Each finished task reports (index, result); a task that threw reports none.
    using Completion = std::pair<std::size_t, std::optional<T>>;

    explicit TaskGroup(asio::any_io_executor executor, std::size_t capacity)
        : executor_(std::move(executor)), shared_(std::make_shared<Shared>(executor_, capacity)) {}

    std::size_t spawn(Task<T> task) {
        const std::size_t index = spawned_++;
        asio::co_spawn(executor_, std::move(task), [shared = shared_, index](std::exception_ptr ep, T value) {
            std::optional<T> result;
            if (!ep) result = std::move(value);
            shared->results.try_send(asio::error_code{}, Completion{index, std::move(result)});
        });
        return index;
    }

    std::size_t pending() const { return spawned_ - received_; }

    // The next task to finish.
    Task<Completion> next() {
        auto done = co_await shared_->results.async_receive(asio::use_awaitable);
        ++received_;
        co_return done;
    }

    // All results, in spawn order.
    Task<std::vector<std::optional<T>>> join_all() {
        std::vector<std::optional<T>> out(spawned_);
        while (pending() > 0) {
            auto [index, result] = co_await next();
            out[index] = std::move(result);
        }
        co_return out;
    }

private:
    struct Shared {
        Shared(asio::any_io_executor ex, std::size_t capacity) : results(ex, capacity) {}
        asio::experimental::concurrent_channel<void(asio::error_code, Completion)> results;
    };
    asio::any_io_executor executor_;
    std::shared_ptr<Shared> shared_;
    std::size_t spawned_ = 0;
    std::size_t received_ = 0;
};

}  // namespace ravu2::runtime
