#include "oru/room/rtc_engine/data_channel_task.hpp"
#include "logs.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

namespace oru::room::rtc_engine {
namespace {

struct QueuedPacket {
    std::optional<PublishReply> reply;
    std::vector<std::uint8_t> data;
    std::uint32_t sequence = 0;
};

struct SentPacket {
    std::vector<std::uint8_t> data;
    std::uint32_t sequence = 0;
    std::uint64_t handed = 0;
};

void answer(std::optional<PublishReply>& reply, std::expected<void, EngineError> result) {
    if (reply) (void)std::move(*reply).send(std::move(result));
    reply.reset();
}

class DataChannelWork {
public:
    explicit DataChannelWork(DataChannelTaskInput& input) : in_(input) {}

    void handle(DataChannelEvent event) {
        std::visit([this](auto& e) { on(e); }, event.value);
    }

private:
    struct Lane {
        std::deque<QueuedPacket> pending;
        std::uint64_t buffered = 0;
        // Bytes of the packets accepted and not yet handed to the channel, those still
        // on their way into `pending` included.
        std::uint64_t waiting = 0;
    };

    void on(dc_event::PublishData& e) {
        auto& request = e.request;
        if (request.kind == DataPacketKind::Reliable)
            request.packet.sequence = in_.state->next_reliable_sequence.fetch_add(1);
        auto [bytes, sequence] = proto::encode_DataPacket(std::move(request.packet));
        auto limit = in_.state->max_message_size.load();
        if (limit != 0 && bytes.size() > limit) {
            auto error = EngineError::internal(
                fmt::format("data packet size ({} bytes) exceeds the negotiated maximum message size ({} bytes)",
                            bytes.size(), limit));
            session_log()->warn("{}", error.text());
            (void)std::move(request.reply).send(std::unexpected(std::move(error)));
            return;
        }
        auto& l = lane(request.kind);
        if (l.waiting + bytes.size() > in_.state->pending_max_bytes) {
            // The number goes back when nothing took a later one, so the receivers see
            // no gap for a packet that never left.
            if (request.kind == DataPacketKind::Reliable) {
                auto next = sequence + 1;
                in_.state->next_reliable_sequence.compare_exchange_strong(next, sequence);
            }
            auto error =
                EngineError::internal(fmt::format("data channel send queue is full ({} bytes waiting)", l.waiting));
            ORU_LOG_LIMITED(session_log(), spdlog::level::warn, "{}", error.text());
            (void)std::move(request.reply).send(std::unexpected(std::move(error)));
            return;
        }
        l.waiting += bytes.size();
        auto queued = in_.self.send(DataChannelEvent{dc_event::SendEncoded{
            std::move(request.reply), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), sequence, request.kind}});
        if (!queued) session_log()->error("Failed to enqueue send data request: {}", "channel closed");
    }

    void on(dc_event::SendEncoded& e) {
        // Resends were counted when first sent; they come back once per resume.
        if (!e.reply) lane(e.kind).waiting += e.data.size();
        lane(e.kind).pending.push_back({std::move(e.reply), std::move(e.data), e.sequence});
        drain(e.kind);
    }

    void on(dc_event::BufferedAmountChange& e) {
        auto& l = lane(e.kind);
        if (e.sent > l.buffered) {
            session_log()->error("unexpected buffer size detected: {}_buffered_amount={}, sent={}",
                                 e.kind == DataPacketKind::Reliable ? "reliable" : "lossy", l.buffered, e.sent);
            l.buffered = 0;
        } else {
            l.buffered -= e.sent;
        }
        drain(e.kind);
        if (e.kind == DataPacketKind::Reliable) trim_retry();
    }

    // Only what the channel may still hold unsent can be lost with its transport: the
    // newest packets, no more bytes than the reliable lane counts.
    void trim_retry() {
        while (!retry_.empty() && retry_total_ > reliable_.buffered) {
            retry_total_ -= retry_.front().data.size();
            retry_.pop_front();
        }
    }

    void on(dc_event::RetryReliable& e) {
        if (retry_.empty()) return;
        auto next = static_cast<std::uint64_t>(e.sequence) + 1;
        if (retry_.front().sequence > next) {
            session_log()->warn("Wrong packet sequence while retrying: {} > {}, {} packets missing",
                                retry_.front().sequence, next, retry_.front().sequence - next);
        }
        auto kept = std::move(retry_);
        retry_.clear();
        retry_total_ = 0;
        for (auto& packet : kept) {
            if (packet.sequence <= e.sequence) continue;
            auto queued = in_.self.send(DataChannelEvent{dc_event::SendEncoded{
                std::nullopt, std::move(packet.data), packet.sequence, DataPacketKind::Reliable}});
            if (!queued) session_log()->error("Failed to enqueue data for retry: {}", "channel closed");
        }
    }

    // A packet the channel did not take is never reported sent: counted, it would hold
    // the lane above its threshold for good. Nor is it in the channel's buffer, so it
    // leaves the retry buffer too: kept, a channel refusing every send would have the
    // buffer grow with all that is published meanwhile.
    void on(dc_event::Sent& e) {
        if (e.outcome) {
            answer(e.reply, {});
            return;
        }
        auto& l = lane(e.kind);
        l.buffered -= std::min(l.buffered, e.size);
        answer(e.reply, std::unexpected(
                            EngineError::internal(fmt::format("failed to send data packet: {}", e.outcome.error()))));
        if (e.kind == DataPacketKind::Reliable) {
            // A resume or a trim may have taken it out already. The buffer is in the order
            // its packets were handed over (a resume hands them over again in order), so the
            // refused one is found by halving: a channel refusing what a nearly full buffer
            // of small packets holds would otherwise walk it once per refusal.
            auto refused = std::ranges::lower_bound(retry_, e.handed, {}, &SentPacket::handed);
            if (refused != retry_.end() && refused->handed == e.handed) {
                retry_total_ -= refused->data.size();
                retry_.erase(refused);
            }
        }
        drain(e.kind);
        if (e.kind == DataPacketKind::Reliable) trim_retry();
    }

    Lane& lane(DataPacketKind kind) { return kind == DataPacketKind::Reliable ? reliable_ : lossy_; }

    // Sends while the channel's tracked buffer is at or below the threshold; the test is
    // made before each packet, so the last one may take it above.
    void drain(DataPacketKind kind) {
        auto& l = lane(kind);
        const auto threshold =
            kind == DataPacketKind::Reliable ? in_.state->reliable_send_threshold : in_.state->lossy_send_threshold;
        const auto& sink = kind == DataPacketKind::Reliable ? in_.reliable : in_.lossy;
        while (l.buffered <= threshold && !l.pending.empty()) {
            auto packet = std::move(l.pending.front());
            l.pending.pop_front();
            l.buffered += packet.data.size();
            l.waiting -= std::min(l.waiting, static_cast<std::uint64_t>(packet.data.size()));
            const std::uint64_t size = packet.data.size();
            const auto handed = ++handed_;
            // The channel's answer comes back through the task's own queue: the reply is
            // given then, and a refused packet's bytes leave the lane's count.
            auto done = [self = in_.self, reply = std::move(packet.reply), size, kind,
                         handed](SendOutcome sent) mutable {
                auto back =
                    self.send(DataChannelEvent{dc_event::Sent{std::move(reply), size, kind, handed, std::move(sent)}});
                if (!back) session_log()->debug("data packet answered after the data channel task ended");
            };
            if (sink)
                sink(packet.data, std::move(done));
            else
                done(std::unexpected(std::string("no data channel")));
            if (kind == DataPacketKind::Reliable) {
                retry_total_ += packet.data.size();
                retry_.push_back({std::move(packet.data), packet.sequence, handed});
            }
        }
    }

    DataChannelTaskInput& in_;
    Lane lossy_, reliable_;
    std::deque<SentPacket> retry_;
    std::uint64_t retry_total_ = 0;
    std::uint64_t handed_ = 0;
};

}  // namespace

DataSink data_sink_of(const webrtc_binding::DataChannel& channel) {
    return [channel](std::span<const std::uint8_t> bytes, SendDone done) {
        channel.send_in_library({bytes, true}, [done = std::move(done)](auto sent) mutable {
            if (sent)
                done({});
            else
                done(std::unexpected(sent.error().text()));
        });
    };
}

boost::asio::awaitable<void> data_channel_task(DataChannelTaskInput input) {
    DataChannelWork work(input);
    for (;;) {
        auto next = co_await next_event(&input.events, input.close);
        if (next.kind != NextEvent<DataChannelEvent>::Kind::event) break;
        work.handle(std::move(*next.event));
    }
    session_log()->debug("closing data_channel_task");
}

bool session_accept_reliable_sequence(DataPathState& state, const proto::DataPacket& packet) {
    if (packet.sequence == 0 || packet.participant_sid.empty()) return true;
    // The sid is the server's to write: one longer than any participant's is delivered
    // unchecked rather than kept as a key, so the map's bound on senders is a bound on
    // its bytes too.
    if (packet.participant_sid.size() > kMaxParticipantNameBytes) return true;
    std::lock_guard lock(state.last_sequences_mutex);
    auto last = state.last_sequences.get(packet.participant_sid);
    if (!last || packet.sequence > *last) {
        // A sender past the bound is still delivered, only not checked for repeats:
        // its packets are not the ones to lose.
        if (!state.last_sequences.set(packet.participant_sid, packet.sequence))
            ORU_LOG_LIMITED(session_log(), spdlog::level::warn,
                            "too many reliable data senders to track, not checking repeats from a new one");
        return true;
    }
    ORU_LOG_LIMITED(session_log(), spdlog::level::warn, "Ignoring duplicate/out-of-order reliable data message");
    return false;
}

}  // namespace oru::room::rtc_engine
