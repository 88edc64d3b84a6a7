#pragma once

// OptionalBox<T>: an optional value held in an allocation of its own. Records use it
// where a large or recursive member would otherwise bloat every copy of the record
// (a message's author, a user's worn tag). It behaves as a value: copies are deep and
// comparison looks at the held values.

#include <memory>
#include <optional>
#include <utility>

namespace oru::model {

template <class T>
class OptionalBox {
public:
    OptionalBox() = default;
    OptionalBox(std::nullopt_t) {}
    OptionalBox(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    explicit OptionalBox(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {}

    OptionalBox(const OptionalBox& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    OptionalBox(OptionalBox&&) noexcept = default;
    OptionalBox& operator=(const OptionalBox& other) {
        if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    OptionalBox& operator=(OptionalBox&&) noexcept = default;
    OptionalBox& operator=(std::nullopt_t) {
        ptr_.reset();
        return *this;
    }
    OptionalBox& operator=(T value) {
        ptr_ = std::make_unique<T>(std::move(value));
        return *this;
    }

    [[nodiscard]] bool has_value() const { return ptr_ != nullptr; }
    explicit operator bool() const { return has_value(); }

    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }
    [[nodiscard]] T* get() { return ptr_.get(); }
    [[nodiscard]] const T* get() const { return ptr_.get(); }

    template <class... Args>
    T& emplace(Args&&... args) {
        ptr_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *ptr_;
    }
    void reset() { ptr_.reset(); }
    // Gives up the allocation (empty afterwards).
    [[nodiscard]] std::unique_ptr<T> release() { return std::move(ptr_); }

    friend bool operator==(const OptionalBox& a, const OptionalBox& b) {
        if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
        return *a.ptr_ == *b.ptr_;
    }
    friend bool operator==(const OptionalBox& a, std::nullopt_t) { return !a.ptr_; }

private:
    std::unique_ptr<T> ptr_;
};

}  // namespace oru::model
