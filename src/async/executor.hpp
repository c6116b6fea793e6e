#pragma once
// The core's async runtime: an io_context driven by one thread for
// coroutines, timers and descriptor waits, and a small thread pool for
// blocking work (file and HTTP calls). At rest every thread sleeps: nothing
// here ticks. Blocking work goes to the pool, so one loop thread keeps up; a second one
// only took the reactor over from the first on every wake.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace ravu2 {

template <class T = void>
using Task = asio::awaitable<T>;

class AsyncExecutor {
public:
    explicit AsyncExecutor(unsigned io_threads = 1, unsigned blocking_threads = 6);
    ~AsyncExecutor();
    AsyncExecutor(const AsyncExecutor&) = delete;
    AsyncExecutor& operator=(const AsyncExecutor&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor asio_executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return pool_; }

    // Starts a detached task on the runtime. Exceptions are logged, never rethrown.
    void spawn(Task<void> task);

    // Runs a coroutine to completion from a thread outside the runtime.
    // The result comes back through a handler that runs on the runtime itself:
    // asio::use_future would complete on the system executor, whose first use
    // starts a process-wide pool of two threads per CPU that then idles for good.
    template <class T>
    T block_on(Task<T> task) {
        std::promise<T> done;
        auto fut = done.get_future();
        asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr ep, auto&&... value) {
            if (ep) done.set_exception(ep);
            else done.set_value(std::forward<decltype(value)>(value)...);
        });
        return fut.get();
    }

    // Stops the runtime's threads (pending tasks are abandoned).
    void shutdown();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool pool_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopped_{false};
};

// Runs a blocking function on the pool and resumes the awaiting coroutine on its own executor.
// The function stays in this frame; the pool's coroutine only holds a pointer to it (g++ 12
// destroys a closure with owning captures twice when it is copied into a second coroutine).
// Callers: pass a named closure (std::move(fn)), not a temporary inside the co_await
// expression, when it captures anything that owns memory.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    F* fp = &f;
    co_return co_await asio::co_spawn(
        pool.get_executor(), [fp]() -> Task<R> { co_return (*fp)(); }, asio::use_awaitable);
}

Task<void> sleep_for(std::chrono::milliseconds d);

// Waits until `d` is readable (a pidfd whose process has ended, a timerfd, an
// inotify descriptor). Never loses a readiness that came before the wait was
// queued. Answers the wait's error instead of throwing it: none, or
// operation_aborted when the descriptor was already readable (the caller
// looks at the descriptor itself afterwards), or what the reactor reported.
Task<std::error_code> wait_readable(asio::posix::stream_descriptor& d);

// A one-permit lock held across waits (runtime operations, selector switching, update work).
class AsyncPermit {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncPermit* p) : p_(p) {}
        Guard(Guard&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                p_ = std::exchange(o.p_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (p_) p_->held_.store(false);
            p_ = nullptr;
        }
        explicit operator bool() const { return p_ != nullptr; }

    private:
        AsyncPermit* p_ = nullptr;
    };

    std::optional<Guard> try_acquire() {
        bool expected = false;
        if (held_.compare_exchange_strong(expected, true)) return Guard(this);
        return std::nullopt;
    }
    // Waits for the permit up to `limit`; none when it stayed taken.
    Task<std::optional<Guard>> acquire_for(std::chrono::milliseconds limit);
    Task<Guard> acquire();
    bool held() const { return held_.load(); }

private:
    std::atomic<bool> held_{false};
};

}  // namespace ravu2
