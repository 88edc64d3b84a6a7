#pragma once

// Single-producer single-consumer rings that never block: the writer writes what
// fits, the reader takes what is there. Positions run modulo twice the capacity so a
// full ring and an empty one differ; each side caches the other's position and reads
// the shared one again only when the cached one says "full" or "empty".

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace oru::media_engine::audio {

namespace detail {

template <typename T>
struct RingState {
    explicit RingState(std::size_t capacity)
        : buffer(std::max<std::size_t>(capacity, 1)), capacity(std::max<std::size_t>(capacity, 1)) {}
    std::vector<T> buffer;
    std::size_t capacity;
    alignas(64) std::atomic<std::size_t> write{0};
    alignas(64) std::atomic<std::size_t> read{0};

    std::size_t distance(std::size_t from, std::size_t to) const {
        return to >= from ? to - from : to + 2 * capacity - from;
    }
    std::size_t advance(std::size_t pos, std::size_t n) const {
        pos += n;
        return pos >= 2 * capacity ? pos - 2 * capacity : pos;
    }
    T& at(std::size_t pos) { return buffer[pos >= capacity ? pos - capacity : pos]; }
};

}  // namespace detail

template <typename T>
class RingWriter {
public:
    RingWriter() = default;
    explicit RingWriter(std::shared_ptr<detail::RingState<T>> state) : state_(std::move(state)) {}

    explicit operator bool() const { return state_ != nullptr; }
    std::size_t capacity() const { return state_->capacity; }

    // Free places, re-reading the reader's position only when the cached one leaves
    // fewer than `wanted`.
    std::size_t free_space(std::size_t wanted = 1) {
        std::size_t used = state_->distance(cached_read_, write_);
        if (state_->capacity - used < wanted) {
            cached_read_ = state_->read.load(std::memory_order_acquire);
            used = state_->distance(cached_read_, write_);
        }
        return state_->capacity - used;
    }

    // Writes the first samples that fit; returns how many were written.
    std::size_t write(std::span<const T> items) {
        const std::size_t n = std::min(items.size(), free_space(items.size()));
        for (std::size_t i = 0; i < n; ++i) {
            state_->at(write_) = items[i];
            write_ = state_->advance(write_, 1);
        }
        if (n > 0) state_->write.store(write_, std::memory_order_release);
        return n;
    }

    bool push(const T& item) { return write(std::span<const T>(&item, 1)) == 1; }

    // For writers that fill item by item and publish once.
    bool put(const T& item) {
        if (free_space(1) == 0) return false;
        state_->at(write_) = item;
        write_ = state_->advance(write_, 1);
        return true;
    }
    void publish() { state_->write.store(write_, std::memory_order_release); }

private:
    std::shared_ptr<detail::RingState<T>> state_;
    std::size_t write_ = 0;
    std::size_t cached_read_ = 0;
};

template <typename T>
class RingReader {
public:
    RingReader() = default;
    explicit RingReader(std::shared_ptr<detail::RingState<T>> state) : state_(std::move(state)) {}

    explicit operator bool() const { return state_ != nullptr; }
    std::size_t capacity() const { return state_->capacity; }

    // Items waiting, re-reading the writer's position only when the cached one shows
    // fewer than `wanted`.
    std::size_t available(std::size_t wanted = 1) {
        std::size_t n = state_->distance(read_, cached_write_);
        if (n < wanted) {
            cached_write_ = state_->write.load(std::memory_order_acquire);
            n = state_->distance(read_, cached_write_);
        }
        return n;
    }

    // Takes up to out.size() items, oldest first.
    std::size_t read(std::span<T> out) {
        const std::size_t n = std::min(out.size(), available(out.size()));
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = std::move(state_->at(read_));
            read_ = state_->advance(read_, 1);
        }
        if (n > 0) state_->read.store(read_, std::memory_order_release);
        return n;
    }

    bool pop(T& out) { return read(std::span<T>(&out, 1)) == 1; }

private:
    std::shared_ptr<detail::RingState<T>> state_;
    std::size_t read_ = 0;
    std::size_t cached_write_ = 0;
};

template <typename T>
std::pair<RingWriter<T>, RingReader<T>> make_ring(std::size_t capacity) {
    auto state = std::make_shared<detail::RingState<T>>(capacity);
    return {RingWriter<T>(state), RingReader<T>(state)};
}

}  // namespace oru::media_engine::audio
