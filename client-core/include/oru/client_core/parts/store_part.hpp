#pragma once

// The in-memory chat store. It is reached on the client's strand only, so it takes no
// lock: callers on other threads post there first.

#include <cstdint>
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
        return std::forward<F>(f)(store_);
    }
    template <class F>
    auto with(F&& f) const {
        return std::forward<F>(f)(std::as_const(store_));
    }

    std::optional<model::Snowflake> my_user_id() const {
        return with([](const Store& s) -> std::optional<model::Snowflake> {
            if (!s.me) return std::nullopt;
            return s.me->id;
        });
    }
    // Read just before a request whose answer brings users, and handed to the store
    // with the answer (`Store::tag_sequence`).
    std::uint64_t tag_sequence() const { return store_.tag_sequence(); }
    std::vector<model::ReadState> take_changed_read_states() {
        return with([](Store& s) { return s.take_changed_read_states(); });
    }

private:
    Store store_;
};

}  // namespace oru::client_core
