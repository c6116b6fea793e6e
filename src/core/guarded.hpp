#pragma once
// A value behind its own lock that remembers when a holder failed while
// holding it: every later user is told, and nobody sees a half-written value.

#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

namespace ravu2 {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}

    // Runs f(value) under the lock. Returns false (for void f) or none when the
    // slot is broken. An exception leaving f breaks the slot and is rethrown.
    template <class F>
    auto with(F&& f) -> std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, bool,
                                           std::optional<std::invoke_result_t<F, T&>>> {
        using R = std::invoke_result_t<F, T&>;
        std::lock_guard lock(mutex_);
        if (broken_) {
            if constexpr (std::is_void_v<R>) return false;
            else return std::nullopt;
        }
        try {
            if constexpr (std::is_void_v<R>) {
                f(value_);
                return true;
            } else {
                return std::optional<R>(f(value_));
            }
        } catch (...) {
            broken_ = true;
            throw;
        }
    }

    std::optional<T> get() {
        return with([](T& v) { return v; });
    }
    bool set(T v) {
        return with([&](T& slot) { slot = std::move(v); });
    }
    bool is_broken() {
        std::lock_guard lock(mutex_);
        return broken_;
    }
    // Marks the slot broken, as a failed holder would (used by tests).
    void poison() {
        std::lock_guard lock(mutex_);
        broken_ = true;
    }

private:
    std::mutex mutex_;
    T value_{};
    bool broken_ = false;
};

}  // namespace ravu2
