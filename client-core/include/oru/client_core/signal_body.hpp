#pragma once
// The body of a signal to the other side of a direct or peer-to-peer pair: its kind,
// then its data and its closing reason when it has them.

#include <optional>
#include <string>

#include "oru/json/writer.hpp"
#include "oru/wire/gateway.hpp"

namespace oru::client_core {

template <class Kind, class Reason>
[[nodiscard]] std::string signal_body(Kind kind, const std::optional<std::string>& data, std::optional<Reason> reason) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("kind");
    w.string(wire::wire_name(kind));
    if (data) {
        w.key("data");
        w.string(*data);
    }
    if (reason) {
        w.key("reason");
        w.string(wire::wire_name(*reason));
    }
    w.end_object();
    return out;
}

}  // namespace oru::client_core
