#pragma once

// A member of an edit (patch) request: left unchanged (key absent), cleared (null) or
// set to a value. Read from any source; written as nothing, null or the value.

#include <optional>
#include <utility>

namespace oru::json {

template <class T>
class Patch {
public:
    Patch() = default;
    static Patch cleared() {
        Patch p;
        p.cleared_ = true;
        return p;
    }
    static Patch set(T value) {
        Patch p;
        p.value_ = std::move(value);
        return p;
    }

    bool is_unchanged() const { return !cleared_ && !value_; }
    bool is_cleared() const { return cleared_; }
    bool is_set() const { return value_.has_value(); }
    const T& value() const { return *value_; }
    T& value() { return *value_; }

    friend bool operator==(const Patch&, const Patch&) = default;

private:
    bool cleared_ = false;
    std::optional<T> value_;
};

template <class M>
inline constexpr bool is_patch = false;
template <class T>
inline constexpr bool is_patch<Patch<T>> = true;

}  // namespace oru::json
