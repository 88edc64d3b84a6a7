#pragma once

// The in-memory chat store under its one lock. Callers reach it for the length of one
// call and never await or take another part's lock inside it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "oru/client_core/store.hpp"

namespace oru::client_core {

class StorePart {
public:
    explicit StorePart(std::uint64_t message_limit) : store_(message_limit) {}

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(store_);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(store_));
    }

    std::optional<model::Snowflake> my_user_id() const {
        return with([](const Store& s) -> std::optional<model::Snowflake> {
            if (!s.me) return std::nullopt;
            return s.me->id;
        });
    }
    std::vector<model::ReadState> take_changed_read_states() {
        return with([](Store& s) { return s.take_changed_read_states(); });
    }

private:
    mutable std::mutex mutex_;
    Store store_;
};

}  // namespace oru::client_core
