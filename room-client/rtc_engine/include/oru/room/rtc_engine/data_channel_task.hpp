#pragma once

// The task that owns everything going out on the publisher's "_reliable" and "_lossy"
// data channels: the size limit, reliable sequence numbers, one pending queue per kind
// with flow control on the channel's buffered amount, and the reliable packets kept for
// a resend after a resume.

#include "oru/room/rtc_engine/bounds.hpp"
#include "oru/room/rtc_engine/ttl_map.hpp"
#include "oru/room/rtc_engine/events.hpp"
#include "oru/room/rtc_engine/task_wait.hpp"
#include "oru/webrtc_binding/data_channel.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

namespace oru::room::rtc_engine {

// What a send came to: nothing, or the error text of a channel that did not take it.
using SendOutcome = std::expected<void, std::string>;
using SendDone = std::move_only_function<void(SendOutcome)>;
// Hands one binary message to the publisher's data channel of a kind and returns without
// waiting for the library; `done` hears, from the library's thread or at once, whether
// the channel took it. Messages reach the channel in the order given.
using DataSink = std::function<void(std::span<const std::uint8_t>, SendDone)>;

// The sink of `channel`: each message is sent from the library's signalling thread, as
// the engine's channel is called there directly and from any other thread would wait
// for it.
DataSink data_sink_of(const webrtc_binding::DataChannel& channel);

// The bytes that may wait in one kind's queue for the channel's buffer to drain; a
// publish beyond it is refused at once rather than held without limit.
inline constexpr std::uint64_t kDataLanePendingMaxBytes = 8 * 1024 * 1024;

// The session's fields the data path shares.
struct DataPathState {
    std::atomic<std::uint32_t> next_reliable_sequence{1};
    // 0: no limit. Replaced by the negotiated value of each answer.
    std::atomic<std::uint64_t> max_message_size{64000};
    std::uint64_t lossy_send_threshold = 2097152;
    std::uint64_t reliable_send_threshold = 2097152;
    std::uint64_t pending_max_bytes = kDataLanePendingMaxBytes;

    // Incoming reliable packets: the last sequence accepted from each sender sid,
    // forgotten 30 s after the sender's last packet. The sids come from the server, so
    // their count is bounded: twice the most participants a room lists, for those that
    // left in the last 30 s still hold theirs.
    static constexpr std::size_t kMaxReliableSenders = 2 * kMaxParticipantsPerMessage;
    std::mutex last_sequences_mutex;
    TtlMap last_sequences{std::chrono::seconds(30), &TtlMap::Clock::now, kMaxReliableSenders};
};

struct DataChannelTaskInput {
    std::shared_ptr<DataPathState> state;
    DataSink lossy;
    DataSink reliable;
    // The task's own channel: PublishData and resends come back through it.
    base::ChannelSender<DataChannelEvent> self;
    base::ChannelReceiver<DataChannelEvent> events;
    CloseSignal close;
};

boost::asio::awaitable<void> data_channel_task(DataChannelTaskInput input);

// Incoming reliable packets: sequence 0 or no sender sid always pass; otherwise only a
// sequence above the sender's last one ("Ignoring duplicate/out-of-order reliable data
// message" otherwise).
[[nodiscard]] bool session_accept_reliable_sequence(DataPathState& state, const proto::DataPacket& packet);

}  // namespace oru::room::rtc_engine
