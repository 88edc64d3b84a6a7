#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "oru/webrtc_binding/bridge.hpp"
#include "oru/webrtc_binding/handler_slot.hpp"
#include "oru/webrtc_binding/records.hpp"

namespace oru::webrtc_binding {

// A message as sent and received; the bytes are not owned (a received message lends
// the engine's bytes for the duration of the handler call).
struct DataChannelMessage {
    std::span<const std::uint8_t> data;
    bool binary = false;
};

struct DataChannelSendError {
    enum class Kind : std::uint8_t { Utf8, Send };
    Kind kind = Kind::Send;
    // Utf8: the length of the valid prefix, and of the bad sequence (none when the
    // text ends inside a character).
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;

    // "only utf8 strings can be sent" / "failed to send data, dc not open? send buffer is full ?"
    std::string text() const;
    friend bool operator==(const DataChannelSendError&, const DataChannelSendError&) = default;
};

// The three handler slots of one wrapping of a channel; also the observer the bridge
// calls.
class DataChannelHandlers final : public bridge::DataChannelObserver {
public:
    // Destroys the handlers still installed in slot order, state change first.
    ~DataChannelHandlers() override;

    void on_state_change(std::uint32_t state, std::int32_t id) override;
    void on_message(std::span<const std::uint8_t> data, bool binary) override;
    void on_buffered_amount_change(std::uint64_t sent) override;

    HandlerSlot<DataChannelState> state_change;
    HandlerSlot<const DataChannelMessage&> message;
    HandlerSlot<std::uint64_t> buffered_amount_change;
    // The engine's state number and the channel's id as last reported (read once when
    // wrapped).
    std::atomic<std::uint32_t> last_state{0};
    std::atomic<std::int32_t> last_id{-1};
};

// A data channel of a peer connection; copies are the same channel and share its
// handlers. Dropping every copy releases the engine's channel.
class DataChannel {
public:
    // Wraps a bridge channel: a new handler block, registered as its observer (a
    // channel has one observer: an earlier wrapping stops receiving events).
    static DataChannel wrap(std::shared_ptr<bridge::DataChannel> handle);

    // As the engine last reported it (when wrapped, then with each state change): -1
    // until the channel is negotiated. No call into the engine, so it never waits on
    // its threads.
    std::int32_t id() const;
    std::string label() const;
    // As the engine last reported it, whichever wrapping of the channel observes it: no
    // call into the engine, so it never waits on its threads.
    DataChannelState state() const;
    // As the engine last reported it to this wrapping's observer (an earlier wrapping
    // stops hearing of changes): no call into the engine either.
    DataChannelState reported_state() const;
    // Text messages must be UTF-8; nothing waits for room or for the channel to open.
    [[nodiscard]] std::expected<void, DataChannelSendError> send(const DataChannelMessage& message) const;
    // The same, made on the library's signalling thread: the caller never waits for that
    // thread, and `done` hears the answer from there (a text that is not UTF-8 is
    // refused at once, on the caller's thread). Messages reach the engine in the order
    // given, and what the job holds is let go of on that thread.
    using SendDone = std::move_only_function<void(std::expected<void, DataChannelSendError>)>;
    void send_in_library(const DataChannelMessage& message, SendDone done) const;
    // DataChannel { id: 1, label: "x", state: Open }, from the id and state as last
    // reported: it never waits on the engine's threads.
    std::string debug() const;

    void on_state_change(HandlerSlot<DataChannelState>::Handler handler) const;
    void on_message(HandlerSlot<const DataChannelMessage&>::Handler handler) const;
    void on_buffered_amount_change(HandlerSlot<std::uint64_t>::Handler handler) const;

private:
    DataChannel(std::shared_ptr<DataChannelHandlers> handlers, std::shared_ptr<bridge::DataChannel> handle)
        : handlers_(std::move(handlers)), handle_(std::move(handle)) {}
    bridge::DataChannel& get() const;

    std::shared_ptr<DataChannelHandlers> handlers_;
    std::shared_ptr<bridge::DataChannel> handle_;
};

DataChannelState data_channel_state_from(std::uint32_t engine_state);

}  // namespace oru::webrtc_binding
