#pragma once

// A property of an edit request that is left unchanged (the key is left out),
// cleared (written as null) or set to a value.

#include <optional>
#include <utility>

namespace oru::model {

template <class T>
class PatchField {
public:
    PatchField() = default;  // unchanged
    [[nodiscard]] static PatchField cleared() {
        PatchField p;
        p.cleared_ = true;
        return p;
    }
    [[nodiscard]] static PatchField set(T value) {
        PatchField p;
        p.value_ = std::move(value);
        return p;
    }

    [[nodiscard]] bool is_unchanged() const { return !cleared_ && !value_; }
    [[nodiscard]] bool is_cleared() const { return cleared_; }
    [[nodiscard]] bool is_set() const { return value_.has_value(); }
    [[nodiscard]] const T& value() const { return *value_; }
    [[nodiscard]] T& value() { return *value_; }

    friend bool operator==(const PatchField&, const PatchField&) = default;

private:
    bool cleared_ = false;
    std::optional<T> value_;
};

}  // namespace oru::model
