#pragma once

// What both room hosts print: one JSON object per line, named by its "event" field.

#include <iostream>
#include <string>
#include <string_view>

#include "oru/json/value.hpp"

namespace oru::room::host {

inline void emit(const json::Value& event) { std::cout << event.to_text() << std::endl; }

inline json::Value event_of(std::string_view name) {
    auto v = json::Value::object();
    v.insert("event", json::Value::string(std::string(name)));
    return v;
}

}  // namespace oru::room::host
