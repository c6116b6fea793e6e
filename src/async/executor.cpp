#include "async/executor.hpp"

#include <poll.h>
#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

namespace ravu2 {

AsyncExecutor::AsyncExecutor(unsigned io_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
    // Named threads tell the loop from the blocking pool in `top -H` and in a profile.
    // Each pool thread takes one naming job: all of them wait until every one has its
    // own. The count is shared, as the last jobs may still be leaving their wait when
    // this constructor has gone on.
    struct Naming {
        std::mutex mutex;
        std::condition_variable all_named;
        unsigned left;
    };
    auto naming = std::make_shared<Naming>();
    naming->left = blocking_threads;
    for (unsigned i = 0; i < blocking_threads; ++i)
        asio::post(pool_, [naming] {
            pthread_setname_np(pthread_self(), "ravu2-blocking");
            std::unique_lock lock(naming->mutex);
            if (--naming->left == 0) naming->all_named.notify_all();
            naming->all_named.wait(lock, [&] { return naming->left == 0; });
        });
    {
        std::unique_lock lock(naming->mutex);
        naming->all_named.wait(lock, [&] { return naming->left == 0; });
    }
    for (unsigned i = 0; i < io_threads; ++i) {
        threads_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "ravu2-runtime");
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    spdlog::error("[runtime] task failed: {}", e.what());
                }
            }
        });
    }
}

AsyncExecutor::~AsyncExecutor() { shutdown(); }

void AsyncExecutor::shutdown() {
    if (stopped_.exchange(true)) return;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    }
    pool_.stop();
    pool_.join();
}

void AsyncExecutor::spawn(Task<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr ep) {
        if (!ep) return;
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            spdlog::error("[runtime] task failed: {}", e.what());
        } catch (...) {
            spdlog::error("[runtime] task failed");
        }
    });
}

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<std::error_code> wait_readable(asio::posix::stream_descriptor& d) {
    // The reactor watches descriptors edge-triggered: a readiness that arrives
    // while no wait is queued is not reported again. So the wait is queued
    // first and the descriptor looked at right after; when it is already
    // readable the queued wait is cancelled and ends at once.
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [&d](auto handler) {
            d.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
            pollfd p{d.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) d.cancel();
        },
        token);
    co_return ec;
}

Task<std::optional<AsyncPermit::Guard>> AsyncPermit::acquire_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto g = try_acquire()) co_return std::move(g);
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        co_await sleep_for(std::chrono::milliseconds(20));
    }
}

Task<AsyncPermit::Guard> AsyncPermit::acquire() {
    for (;;) {
        if (auto g = try_acquire()) co_return std::move(*g);
        co_await sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace ravu2
