#pragma once

// The input events of the remote data-track manager.

#include "oru/base/oneshot.hpp"
#include "oru/room/data_track/pipeline.hpp"
#include "oru/room/data_track/queue.hpp"
#include "oru/room/data_track/types.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace oru::room::data_track {

struct DataTrackSubscribeError {
    enum class Kind { disconnected, internal, invalid_options, timeout } kind = Kind::internal;
    std::string message;  // internal only
    std::string text() const;
    friend bool operator==(const DataTrackSubscribeError&, const DataTrackSubscribeError&) = default;
};

// A subscription: a receiver of the track's frames, or why there is none.
using SubscribeResult = std::expected<FanOutReceiver<DataTrackFrame>, DataTrackSubscribeError>;

struct SubscribeRequest {
    DataTrackSid sid;
    DataTrackSubscribeOptions options;
    base::OneshotSender<SubscribeResult> result_tx;
};

struct UnsubscribeRequest {
    DataTrackSid sid;
};

struct SetPipelineOptions {
    DataTrackSid sid;
    RemoteDataTrackPipelineOptions options;
};

// Per participant identity, that participant's published data tracks.
struct SfuPublicationUpdates {
    std::map<std::string, std::vector<DataTrackInfo>> updates;
};

namespace remote_input {
struct PacketReceived {
    std::vector<std::uint8_t> bytes;
};
struct ResendSubscriptionUpdates {};
// A subscriber gave up waiting for the server: its reply slot is closed. When no
// one else waits for the track, the server is told to stop and the next subscribe
// asks it afresh.
struct SubscribeCancelled {
    DataTrackSid sid;
};
struct Shutdown {};
}  // namespace remote_input

struct RemoteDataTrackInput {
    std::variant<SubscribeRequest, UnsubscribeRequest, SfuPublicationUpdates, SfuSubscriberHandles, SetPipelineOptions,
                 remote_input::PacketReceived, remote_input::ResendSubscriptionUpdates, remote_input::Shutdown,
                 remote_input::SubscribeCancelled>
        value;
};

// "UnsubscribeRequest(UnsubscribeRequest { sid: DataTrackSid(\"DTR_1\") })", "Shutdown", ...
std::string debug(const RemoteDataTrackInput& input, DebugIntegers integers = DebugIntegers::decimal);

}  // namespace oru::room::data_track
