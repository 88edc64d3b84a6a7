#pragma once

// The sender of the "_data_track" data channel: a one-frame mailbox (a newer frame
// evicts the one still waiting) and a task that moves frames onto the channel only as
// fast as the channel drains its buffer.

#include "oru/base/notify.hpp"
#include "oru/room/rtc_engine/data_channel_task.hpp"
#include "oru/room/rtc_engine/task_wait.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace oru::room::rtc_engine {

// One data-track frame: its packets in order.
using DataTrackFrame = std::vector<std::vector<std::uint8_t>>;

class DataTrackSendQueue {
public:
    // Queues the frame and gives back the one it evicted. An empty frame is dropped
    // and evicts nothing.
    std::optional<DataTrackFrame> enqueue(DataTrackFrame frame);
    std::optional<DataTrackFrame> take();
    // The bytes of the frames still queued.
    std::uint64_t queued_bytes();
    base::Notify& wake() { return wake_; }

private:
    std::mutex mutex_;
    std::optional<DataTrackFrame> frame_;  // capacity one frame
    base::Notify wake_;
};

struct DataChannelSenderInput {
    std::string label;
    DataSink send;
    // Installs the channel's sent-bytes callback.
    std::function<void(std::function<void(std::uint64_t)>)> watch_buffered_amount;
    std::shared_ptr<DataTrackSendQueue> queue;
    std::uint64_t threshold = 8192;
    CloseSignal close;
};

// Runs until the close signal.
boost::asio::awaitable<void> dc_send_task(DataChannelSenderInput input);

// The producer's side: queues a frame and logs an eviction.
void dc_sender_enqueue_logged(DataTrackSendQueue& queue, DataTrackFrame frame);

}  // namespace oru::room::rtc_engine
