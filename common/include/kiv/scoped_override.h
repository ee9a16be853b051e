// ScopedOverride<T>: puts a value into a slot for the life of the scope, then puts back
// what was there (as Chromium's base::AutoReset). The seams that only swap a value (a
// function that stands in for Windows, a clock, a time limit) are made of it; with a mutex
// the swaps are made under it, for slots read by other threads under the same mutex.
// Scopes over one slot must end in the reverse order of their start.
#pragma once

#include <mutex>
#include <utility>

namespace kiv {

template <class T>
class ScopedOverride {
public:
    ScopedOverride(T& slot, T value, std::mutex* lock = nullptr) : slot_(slot), lock_(lock) {
        std::unique_lock<std::mutex> held = hold();
        previous_ = std::exchange(slot_, std::move(value));
    }
    ~ScopedOverride() {
        std::unique_lock<std::mutex> held = hold();
        slot_ = std::move(previous_);
    }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

private:
    std::unique_lock<std::mutex> hold() {
        return lock_ != nullptr ? std::unique_lock<std::mutex>(*lock_) : std::unique_lock<std::mutex>();
    }

    T& slot_;
    std::mutex* lock_;
    T previous_{};
};

}  // namespace kiv
