#pragma once

// The payload of an event of a kind known at compile time.

#include <cstddef>
#include <variant>

#include "oru/model/gateway/events.hpp"

namespace oru::client_core::gateway {

template <model::EventKind Kind>
const model::EventPayload<Kind>& payload(const model::Event& e) {
    return std::get<static_cast<std::size_t>(Kind)>(e);
}
template <model::EventKind Kind>
model::EventPayload<Kind>& payload(model::Event& e) {
    return std::get<static_cast<std::size_t>(Kind)>(e);
}

}  // namespace oru::client_core::gateway
