/*
 * Feeds one data channel from a queue that holds a single frame. Publishers put frames in, and the
 * send task takes one at a time and sends its packets while its count of the channel's unsent
 * bytes is at or below a threshold. While the channel is backed up the frame stays in the queue,
 * where a newer one replaces it, so a stall costs old frames rather than growing memory. The
 * queue's mutex guards the one slot both sides share.
 */
#include "oru/room/rtc_engine/dc_sender.hpp"

#include "oru/base/log.hpp"
#include "oru/base/random.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <deque>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;

const auto& sender_log() {
    static const auto log = base::logger("rtc_engine::dc_sender");
    return log;
}

std::uint64_t frame_bytes(const DataTrackFrame& frame) {
    std::uint64_t total = 0;
    for (const auto& packet : frame) total += packet.size();
    return total;
}

}  // namespace

// Returns the frame that was displaced, or nullopt if the slot was free. An empty frame is
// ignored: it neither evicts a waiting one nor wakes the task.
std::optional<DataTrackFrame> DataTrackSendQueue::enqueue(DataTrackFrame frame) {
    if (frame.empty()) return std::nullopt;
    std::optional<DataTrackFrame> evicted;
    {
        std::lock_guard lock(mutex_);
        evicted = std::exchange(frame_, std::move(frame));
    }
    // Comes after the store, so the woken task finds the frame, and outside the lock, so it does
    // not wake only to wait for the mutex.
    wake_.notify_one();
    return evicted;
}

std::optional<DataTrackFrame> DataTrackSendQueue::take() {
    std::lock_guard lock(mutex_);
    // The exchange leaves the slot empty. A plain move would leave it engaged with a moved-from
    // frame, which the next enqueue would report as evicted.
    return std::exchange(frame_, std::nullopt);
}

std::uint64_t DataTrackSendQueue::queued_bytes() {
    std::lock_guard lock(mutex_);
    return frame_ ? frame_bytes(*frame_) : 0;
}

void dc_sender_enqueue_logged(DataTrackSendQueue& queue, DataTrackFrame frame) {
    // Counted before the frame is moved away below.
    auto packets = frame.size();
    if (auto evicted = queue.enqueue(std::move(frame))) {
        sender_log()->trace(
            "evicted oldest queued data-track frame ({} packets / {} total bytes) in favor of newer {}-packet frame",
            evicted->size(), frame_bytes(*evicted), packets);
    }
}

asio::awaitable<void> dc_send_task(DataChannelSenderInput in) {
    using namespace asio::experimental::awaitable_operators;
    sender_log()->debug("Send task started for data channel '{}'", in.label);
    // The callback only posts the counts here, so `buffered` is touched by this coroutine alone.
    // The task keeps a sender of its own, so the channel stays open even with no watcher set.
    auto [count_tx, counts] = base::make_channel<std::uint64_t>();
    if (in.watch_buffered_amount)
        in.watch_buffered_amount([count_tx](std::uint64_t sent) { (void)count_tx.send(sent); });

    std::deque<std::vector<std::uint8_t>> local;
    std::uint64_t buffered = 0;
    auto send_next = [&] {
        // Tested before each packet, so the last may go over: with a threshold of 1000 and 900
        // buffered, a 300-byte packet is sent, and the next waits until at least 200 bytes are
        // reported sent.
        while (buffered <= in.threshold && !local.empty()) {
            auto packet = std::move(local.front());
            local.pop_front();
            buffered += packet.size();
            in.send(packet, [](SendOutcome sent) {
                if (!sent) sender_log()->error("Failed to send data: {}", sent.error());
            });
        }
    };
    auto reduce = [&](std::uint64_t sent) {
        // The counts are unsigned: subtracting more than is held would wrap to a huge number and
        // stop the sending.
        if (sent > buffered) {
            sender_log()->error("Unexpected buffer amount");
            buffered = 0;
        } else {
            buffered -= sent;
        }
    };

    for (;;) {
        // Taken any earlier, a frame would wait in `local`, where a newer one can no longer
        // replace it.
        const bool take_frames = local.empty() && buffered <= in.threshold;
        bool progressed = false, closing = false;
        // The random start keeps one busy source from starving the others: a start of 2 looks at
        // the close, then the counts, then the queue.
        auto first = base::system_random()->below(3);
        for (std::uint64_t i = 0; i < 3 && !progressed && !closing; ++i) {
            switch ((first + i) % 3) {
                case 0:
                    if (auto sent = counts.try_receive()) {
                        reduce(*sent);
                        send_next();
                        progressed = true;
                    }
                    break;
                case 1:
                    if (!take_frames) break;
                    if (auto frame = in.queue->take()) {
                        for (auto& packet : *frame) local.push_back(std::move(packet));
                        send_next();
                        progressed = true;
                    }
                    break;
                default: closing = in.close.fired();
            }
        }
        if (closing) break;
        if (progressed) continue;
        // A frame queued while none is wanted needs no wake-up: the round after the counts have
        // made room looks in the queue itself.
        if (take_frames) {
            (void)co_await (counts.ready() || in.queue->wake().notified() || in.close.ready());
        } else {
            (void)co_await (counts.ready() || in.close.ready());
        }
    }
    if (auto left = in.queue->queued_bytes()) sender_log()->info("{} byte(s) remain in queue", left);
    sender_log()->debug("Send task ended for data channel '{}'", in.label);
}

}  // namespace oru::room::rtc_engine
