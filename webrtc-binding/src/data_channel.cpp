/*
 * Wraps a bridge data channel in a handle whose events arrive through a shared
 * DataChannelHandlers. wrap registers that object as the bridge's observer; it passes events on to
 * the handler slots and remembers the last state and id it was told. Sending checks text for UTF-8
 * first, then gives the bytes to the bridge, either in the calling thread or in a task posted to
 * the library.
 */
#include "oru/webrtc_binding/data_channel.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "oru/base/utf8.hpp"

namespace oru::webrtc_binding {

std::string DataChannelSendError::text() const {
    return kind == Kind::Utf8 ? "only utf8 strings can be sent"
                              : "failed to send data, dc not open? send buffer is full ?";
}

DataChannelState data_channel_state_from(std::uint32_t engine_state) {
    if (engine_state > 3) fatal_internal_error("unknown data channel state");
    return static_cast<DataChannelState>(engine_state);
}

DataChannelHandlers::~DataChannelHandlers() {
    state_change.set(nullptr);
    message.set(nullptr);
    buffered_amount_change.set(nullptr);
}

void DataChannelHandlers::on_state_change(std::uint32_t state, std::int32_t id) {
    last_id = id;
    // A state above 3 isn't stored, so reported_state() goes on converting the last known one.
    if (state <= 3) last_state = state;
    state_change.deliver_with([&] { return std::tuple<DataChannelState>(data_channel_state_from(state)); });
}

void DataChannelHandlers::on_message(std::span<const std::uint8_t> data, bool binary) {
    const DataChannelMessage message{data, binary};
    this->message.deliver(message);
}

void DataChannelHandlers::on_buffered_amount_change(std::uint64_t sent) { buffered_amount_change.deliver(sent); }

DataChannel DataChannel::wrap(std::shared_ptr<bridge::DataChannel> handle) {
    if (!handle) fatal_internal_error("DataChannel");
    auto handlers = std::make_shared<DataChannelHandlers>();
    // Registered before the state and id are read, so a change that follows the reads still
    // reaches the handlers.
    handle->register_observer(handlers);
    // As the bridge last heard of them; later changes come through the observer.
    if (const auto state = handle->state(); state <= 3) handlers->last_state = state;
    handlers->last_id = handle->id();
    return DataChannel(std::move(handlers), std::move(handle));
}

bridge::DataChannel& DataChannel::get() const {
    if (!handle_) fatal_internal_error("DataChannel");
    return *handle_;
}

// get() is called for its check alone: an empty handle is fatal here too, although the id comes
// from what the observer recorded.
std::int32_t DataChannel::id() const {
    (void)get();
    return handlers_->last_id.load();
}
std::string DataChannel::label() const { return get().label(); }
DataChannelState DataChannel::state() const { return data_channel_state_from(get().state()); }
// Reads the remembered state without asking the bridge, whereas state() asks it on the spot.
DataChannelState DataChannel::reported_state() const { return data_channel_state_from(handlers_->last_state.load()); }

namespace {

// Where the text stops being UTF-8, if it does.
std::optional<DataChannelSendError> utf8_error(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto unit = base::decode_utf8_at(text, at);
        if (unit.valid) {
            at += unit.length;
            continue;
        }
        DataChannelSendError error{DataChannelSendError::Kind::Utf8, at, unit.length};
        // A lead byte whose sequence is cut off by the end of the text has no length.
        const auto lead = static_cast<unsigned char>(text[at]);
        // For the bytes 61 62 E2 82, an invalid unit of length 2 at offset 2 ends at 4, the text's
        // size, and E2 can lead a sequence, so the length is dropped. For 61 62 FF the lead is
        // above F4 and the length stays.
        if (at + unit.length == text.size() && lead >= 0xC2 && lead <= 0xF4) error.error_len = std::nullopt;
        return error;
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, DataChannelSendError> DataChannel::send(const DataChannelMessage& message) const {
    // Binary data skips the check; text that fails it never reaches the bridge.
    if (!message.binary) {
        if (auto bad = utf8_error(message.data)) return std::unexpected(*bad);
    }
    if (!get().send(message.data, message.binary)) return std::unexpected(DataChannelSendError{});
    return {};
}

// Bad text calls done at once, in the caller's thread; otherwise done runs inside the posted task.
// The task owns a copy of the bytes, because message only views them and they may be gone when it
// runs, and a copy of this channel, which keeps the handle alive until then.
void DataChannel::send_in_library(const DataChannelMessage& message, SendDone done) const {
    if (!message.binary) {
        if (auto bad = utf8_error(message.data)) {
            done(std::unexpected(*bad));
            return;
        }
    }
    get().post_to_library([self = *this, bytes = std::vector<std::uint8_t>(message.data.begin(), message.data.end()),
                           binary = message.binary, done = std::move(done)]() mutable {
        std::expected<void, DataChannelSendError> sent;
        if (!self.get().send(bytes, binary)) sent = std::unexpected(DataChannelSendError{});
        done(std::move(sent));
        // The channel's last handle may be this one: let go of here, where its end
        // waits for nothing.
        self = DataChannel(nullptr, nullptr);
    });
}

std::string DataChannel::debug() const {
    return fmt::format("DataChannel {{ id: {}, label: {:?}, state: {} }}", id(), label(),
                       data_channel_state_name(reported_state()));
}

void DataChannel::on_state_change(HandlerSlot<DataChannelState>::Handler handler) const {
    handlers_->state_change.set(std::move(handler));
}

void DataChannel::on_message(HandlerSlot<const DataChannelMessage&>::Handler handler) const {
    handlers_->message.set(std::move(handler));
}

void DataChannel::on_buffered_amount_change(HandlerSlot<std::uint64_t>::Handler handler) const {
    handlers_->buffered_amount_change.set(std::move(handler));
}

}  // namespace oru::webrtc_binding
