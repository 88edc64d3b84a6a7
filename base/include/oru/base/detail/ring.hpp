#pragma once

// A first-in first-out queue on one block of storage that grows by doubling and is
// reused as it drains: a queue that stays near one length allocates nothing per value
// (a deque of values larger than its node allocates one node per value). Once the
// queue runs empty, a block much larger than its latest use needed is let go, so a
// burst does not keep its memory for the life of the queue.

#include <cstddef>
#include <memory>
#include <utility>

namespace oru::base::detail {

template <typename T>
class Ring {
    static_assert(std::is_nothrow_move_constructible_v<T>, "growing moves the values");

public:
    Ring() = default;
    Ring(Ring&& other) noexcept { swap(other); }
    Ring& operator=(Ring&& other) noexcept {
        Ring(std::move(other)).swap(*this);
        return *this;
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() {
        destroy_all();
        release();
    }

    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] T& front() noexcept { return data_[head_]; }

    template <typename U>
    void push_back(U&& value) {
        if (size_ == capacity_) grow();
        std::construct_at(data_ + ((head_ + size_) & (capacity_ - 1)), std::forward<U>(value));
        if (++size_ > peak_) peak_ = size_;
    }

    void pop_front() noexcept {
        std::destroy_at(data_ + head_);
        head_ = (head_ + 1) & (capacity_ - 1);
        if (--size_ == 0) {
            head_ = 0;
            if (capacity_ > kept_always && capacity_ > 4 * peak_) release();
            peak_ = 0;
        }
    }

    void swap(Ring& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
        std::swap(peak_, other.peak_);
    }

private:
    // Values a block may hold without ever being let go.
    static constexpr std::size_t kept_always = 16;

    void grow() {
        const std::size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
        T* data = std::allocator<T>().allocate(capacity);
        for (std::size_t i = 0; i < size_; ++i) {
            T* from = data_ + ((head_ + i) & (capacity_ - 1));
            std::construct_at(data + i, std::move(*from));
            std::destroy_at(from);
        }
        release();
        data_ = data;
        capacity_ = capacity;
        head_ = 0;
    }
    void destroy_all() noexcept {
        for (std::size_t i = 0; i < size_; ++i) std::destroy_at(data_ + ((head_ + i) & (capacity_ - 1)));
        size_ = 0;
        head_ = 0;
    }
    void release() noexcept {
        if (data_) std::allocator<T>().deallocate(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
    }

    T* data_ = nullptr;
    std::size_t capacity_ = 0;  // a power of two, or 0
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t peak_ = 0;  // the most values held since the queue was last empty
};

}  // namespace oru::base::detail
