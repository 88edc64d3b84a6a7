#pragma once

// A property of an edit (patch) request: left unchanged (the key is left out),
// cleared (null) or set to a value.

#include <optional>
#include <utility>

namespace oru::base {

template <class T>
class Patch {
public:
    Patch() = default;  // unchanged
    [[nodiscard]] static Patch cleared() {
        Patch p;
        p.cleared_ = true;
        return p;
    }
    [[nodiscard]] static Patch set(T value) {
        Patch p;
        p.value_ = std::move(value);
        return p;
    }
    [[nodiscard]] bool is_unchanged() const { return !cleared_ && !value_; }
    [[nodiscard]] bool is_cleared() const { return cleared_; }
    [[nodiscard]] bool is_set() const { return value_.has_value(); }
    [[nodiscard]] const T& value() const { return *value_; }
    [[nodiscard]] T& value() { return *value_; }

    friend bool operator==(const Patch&, const Patch&) = default;

private:
    bool cleared_ = false;
    std::optional<T> value_;
};

}  // namespace oru::base
