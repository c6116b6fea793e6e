#include "async/executor.hpp"

#include <spdlog/spdlog.h>

namespace ravu2 {

AsyncExecutor::AsyncExecutor(unsigned io_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads) {
    for (unsigned i = 0; i < io_threads; ++i) {
        threads_.emplace_back([this] {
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
