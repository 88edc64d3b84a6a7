/*
 * Runs data_channel_task on an io_context that the tests pump by hand, with sinks that record or
 * refuse each packet. A test queues publishes, sent-byte reports and retry requests on one event
 * channel; the task encodes a packet, gives it to the lane's sink and answers the publisher
 * through a oneshot. Queued events wait until the context is run, so a test checks results after
 * settle() or after awaiting a reply. The Harness sinks answer at once and drain nothing, so the
 * tests play the channel's sent-byte reports themselves. One test puts a channel with its own busy
 * thread behind the task, and the last calls the duplicate check directly, without a task.
 */
#include "oru/room/rtc_engine/data_channel_task.hpp"

#include "oru/base/task.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/busy_library.hpp"

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <set>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace bridge = webrtc_binding::bridge;

// `payload_size` counts the user payload alone; the encoded packet is larger. `sequence` is what
// the publisher supplies: the task replaces it on the reliable lane and keeps it on the lossy one.
proto::DataPacket user_packet(std::size_t payload_size, std::uint32_t sequence = 0) {
    proto::DataPacket packet;
    proto::UserPacket user;
    user.payload.assign(payload_size, 0x61);
    packet.value = std::move(user);
    packet.sequence = sequence;
    return packet;
}

// A packet whose encoding is exactly `size` bytes.
proto::DataPacket packet_of_encoded_size(std::size_t size) {
    // The encoding adds tags and lengths to the payload, so the payload sought is somewhat smaller
    // than `size`: start there and walk down one byte at a time.
    for (std::size_t payload = size; payload > 0; --payload) {
        auto packet = user_packet(payload);
        if (proto::encode_DataPacket(packet).first.size() == size) return packet;
    }
    // Reachable for some sizes: where a length prefix grows by a byte, one more payload byte makes
    // the encoding jump by more than one and skips a size.
    throw std::runtime_error("no payload size gives that encoding");
}

struct Harness {
    // Declared first so that it is destroyed last, after the task handle and the channel end that
    // depend on it.
    asio::io_context io;
    std::shared_ptr<DataPathState> state = std::make_shared<DataPathState>();
    // Filled by the sinks with packets they accepted, in sending order; a refused packet leaves no
    // trace here.
    std::vector<proto::DataPacket> reliable_sent, lossy_sent;
    // The raw encoding of each reliable packet, at the same index as its decoded form in
    // reliable_sent, so that a resend can be compared byte for byte.
    std::vector<std::vector<std::uint8_t>> reliable_bytes;
    // Read at every send, so a test can make the channel refuse and accept again while the task
    // runs.
    bool fail_sends = false;
    // Before tx: start() fills them.
    CloseSender close;
    std::optional<base::TaskHandle<void>> task;
    base::ChannelSender<DataChannelEvent> tx;

    Harness() : tx(start()) {}
    // Ends the task the way the session does before the context goes away.
    ~Harness() {
        // The close is what ends the task, so it must come before the join. A test may have fired
        // and joined already; both are then simply done again.
        close.fire();
        if (task) (void)oru::test::run(io, task->join());
    }

    // Starts the task and returns the sender the tests publish through. The task holds a copy of
    // the same sender besides the receiver.
    base::ChannelSender<DataChannelEvent> start() {
        auto [sender, receiver] = base::make_channel<DataChannelEvent>();
        // Binds a sink to the list it fills; the inner function is the one the task calls for each
        // send.
        auto sink = [this](std::vector<proto::DataPacket>* into, bool reliable) -> DataSink {
            return [this, into, reliable](std::span<const std::uint8_t> bytes, SendDone done) {
                // Answers before anything is recorded, so the sent lists hold accepted packets
                // only.
                if (fail_sends) return done(std::unexpected(std::string("dc not open")));
                auto decoded = proto::decode_DataPacket(bytes);
                EXPECT_TRUE(decoded);
                if (decoded) into->push_back(*decoded);
                if (reliable) reliable_bytes.emplace_back(bytes.begin(), bytes.end());
                // Completes inside the sink call itself, unlike a real channel, whose answer comes
                // from another thread.
                done({});
            };
        };
        // The lossy sink goes before the reliable one in the task's arguments; swapped, each lane
        // would fill the other's list.
        task.emplace(base::spawn(io.get_executor(),
                                 data_channel_task({state, sink(&lossy_sent, false), sink(&reliable_sent, true), sender,
                                                    std::move(receiver), close.subscribe()})));
        return sender;
    }

    // Only queues the packet: the task sees it when the context next runs, so several publishes in
    // a row are waiting together. The caller keeps the receiving end of the reply.
    base::OneshotReceiver<std::expected<void, EngineError>> publish(proto::DataPacket packet, DataPacketKind kind) {
        auto [reply, receiver] = base::make_oneshot<std::expected<void, EngineError>>();
        EXPECT_TRUE(tx.send(DataChannelEvent{dc_event::PublishData{{std::move(packet), std::move(reply), kind}}}));
        // A structured binding is not moved implicitly on return, hence the explicit move.
        return std::move(receiver);
    }
    void event(auto e) { EXPECT_TRUE(tx.send(DataChannelEvent{std::move(e)})); }
    void settle() { oru::test::settle(io); }
    [[nodiscard]] std::expected<void, EngineError> reply_of(
        base::OneshotReceiver<std::expected<void, EngineError>>& rx) {
        // Runs the context until the reply is there. A reply that was dropped unanswered is folded
        // into an EngineError too, so a test that must tell a drop from a refusal awaits receive()
        // itself.
        auto got = oru::test::run(io, rx.receive());
        if (!got) return std::unexpected(EngineError::internal("reply dropped"));
        return *got;
    }
};

// The publisher's 99 on the second reliable packet is overwritten with 2, and the lossy packet
// sent between the two takes no number from the reliable lane.
TEST(DataChannelTask, ReliablePacketsAreNumberedFromOneAndLossyOnesKeepTheirSequence) {
    Harness h;
    auto r1 = h.publish(user_packet(10), DataPacketKind::Reliable);
    auto l1 = h.publish(user_packet(10, 42), DataPacketKind::Lossy);
    auto r2 = h.publish(user_packet(10, 99), DataPacketKind::Reliable);
    EXPECT_TRUE(h.reply_of(r1));
    EXPECT_TRUE(h.reply_of(l1));
    EXPECT_TRUE(h.reply_of(r2));
    ASSERT_EQ(h.reliable_sent.size(), 2u);
    EXPECT_EQ(h.reliable_sent[0].sequence, 1u);
    EXPECT_EQ(h.reliable_sent[1].sequence, 2u);
    ASSERT_EQ(h.lossy_sent.size(), 1u);
    EXPECT_EQ(h.lossy_sent[0].sequence, 42u);
}

TEST(DataChannelTask, MaximumMessageSize) {
    // The limit applies to the encoded size and is inclusive: 64000 bytes pass a limit of 64000
    // and 64001 do not. A limit of 0 means none, so 200000 bytes go out.
    const struct {
        std::uint64_t limit;
        std::size_t size;
        bool sent;
    } cases[] = {{64000, 64000, true}, {64000, 64001, false}, {0, 200000, true}, {16384, 16385, false}};
    for (const auto& c : cases) {
        Harness h;
        h.state->max_message_size = c.limit;
        auto reply_rx = h.publish(packet_of_encoded_size(c.size), DataPacketKind::Lossy);
        auto reply = h.reply_of(reply_rx);
        EXPECT_EQ(reply.has_value(), c.sent) << c.limit << " " << c.size;
        EXPECT_EQ(h.lossy_sent.size(), c.sent ? 1u : 0u);
        if (!c.sent && !reply) {
            EXPECT_EQ(reply.error().text(), fmt::format("internal error: data packet size ({} bytes) exceeds the "
                                                        "negotiated maximum message size ({} bytes)",
                                                        c.size, c.limit));
        }
    }
}

TEST(DataChannelTask, FlowControlWaitsForTheBufferToDrainBelowTheThreshold) {
    Harness h;
    // Sequences 1 to 5 all encode to the same length, so this one size holds for each packet in
    // the test.
    auto size = proto::encode_DataPacket(user_packet(40, 1)).first.size();
    h.state->reliable_send_threshold = size;  // one packet in flight reaches it exactly
    auto a = h.publish(user_packet(40), DataPacketKind::Reliable);
    auto b = h.publish(user_packet(40), DataPacketKind::Reliable);
    auto c = h.publish(user_packet(40), DataPacketKind::Reliable);
    h.settle();
    // 0 <= threshold: a; size <= threshold: b; 2*size > threshold: c waits.
    EXPECT_EQ(h.reliable_sent.size(), 2u);
    // The event carries the bytes that have left, not those remaining: 2 * size less size - 1
    // leaves size + 1.
    h.event(dc_event::BufferedAmountChange{size - 1, DataPacketKind::Reliable});
    h.settle();
    EXPECT_EQ(h.reliable_sent.size(), 2u);  // still size + 1 above the threshold
    // The last byte brings the amount to exactly size, which is no longer above the threshold, so
    // c goes.
    h.event(dc_event::BufferedAmountChange{1, DataPacketKind::Reliable});
    h.settle();
    EXPECT_EQ(h.reliable_sent.size(), 3u);
    EXPECT_TRUE(h.reply_of(c));
    // More reported than tracked: the amount becomes 0 and sending goes on.
    h.event(dc_event::BufferedAmountChange{100000, DataPacketKind::Reliable});
    // From 0, d goes out and leaves size in flight, which still lets e through. A subtraction that
    // wrapped around would hold both back for good.
    auto d = h.publish(user_packet(40), DataPacketKind::Reliable);
    auto e = h.publish(user_packet(40), DataPacketKind::Reliable);
    EXPECT_TRUE(h.reply_of(d));
    EXPECT_TRUE(h.reply_of(e));
}

TEST(DataChannelTask, RetryResendsTheBufferedPacketsAfterTheServersLastSequence) {
    // The packets sent are 9 to 12. After 10, only 11 and 12 are due; after 7, the buffer starts
    // at 9, so all four go; after 12, nothing does.
    const struct {
        std::uint32_t last_received;
        std::vector<std::uint32_t> resent;
    } cases[] = {{10, {11, 12}}, {7, {9, 10, 11, 12}}, {12, {}}};
    for (const auto& c : cases) {
        Harness h;
        h.state->next_reliable_sequence = 9;
        for (int i = 0; i < 4; ++i) {
            auto reply = h.publish(user_packet(20 + i), DataPacketKind::Reliable);
            EXPECT_TRUE(h.reply_of(reply));
        }
        // No bytes have been reported as sent, so the retry buffer still holds all four.
        ASSERT_EQ(h.reliable_sent.size(), 4u);
        auto before = h.reliable_bytes;
        h.event(dc_event::RetryReliable{c.last_received, DataPacketKind::Reliable});
        h.settle();
        std::vector<std::uint32_t> resent;
        // The first four entries are the original sends; the resends follow them. Sequence 11, for
        // example, must match before[2].
        for (std::size_t i = 4; i < h.reliable_sent.size(); ++i) {
            resent.push_back(h.reliable_sent[i].sequence);
            // The very bytes sent before, old sequence included.
            EXPECT_EQ(h.reliable_bytes[i], before[h.reliable_sent[i].sequence - 9]);
        }
        EXPECT_EQ(resent, c.resent) << c.last_received;
    }
}

TEST(DataChannelTask, SentBytesTrimTheRetryBufferToWhatMayStillBeInFlight) {
    Harness h;
    for (int i = 0; i < 3; ++i) {
        auto reply = h.publish(user_packet(30), DataPacketKind::Reliable);
        EXPECT_TRUE(h.reply_of(reply));
    }
    auto size = h.reliable_bytes[0].size();
    // Two packets' bytes left the channel: only the newest can still be in flight.
    h.event(dc_event::BufferedAmountChange{2 * size, DataPacketKind::Reliable});
    // Asking from 0 brings back the whole retry buffer, which shows what the trim left in it.
    h.event(dc_event::RetryReliable{0, DataPacketKind::Reliable});
    h.settle();
    // Three original sends and a single resend.
    ASSERT_EQ(h.reliable_sent.size(), 4u);
    EXPECT_EQ(h.reliable_sent[3].sequence, 3u);
}

TEST(DataChannelTask, FailedSendsAnswerWithTheChannelErrorAndCloseDropsPendingReplies) {
    Harness h;
    h.fail_sends = true;
    auto failed = h.publish(user_packet(10), DataPacketKind::Lossy);
    auto reply = h.reply_of(failed);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "internal error: failed to send data packet: dc not open");

    // With the threshold at 0, one packet in the channel holds the next back until the
    // close drops it.
    h.fail_sends = false;
    // A lane sends while its amount is not above the threshold, so even at 0 an empty lane lets
    // one packet out.
    h.state->lossy_send_threshold = 0;
    auto first = h.publish(user_packet(10), DataPacketKind::Lossy);  // takes the amount above 0
    auto second = h.publish(user_packet(10), DataPacketKind::Lossy);
    EXPECT_TRUE(h.reply_of(first));
    h.settle();
    h.close.fire();
    EXPECT_TRUE(oru::test::run(h.io, h.task->join()));
    // Awaited directly, since reply_of would hide that the sender was dropped behind an ordinary
    // error.
    auto dropped = oru::test::run(h.io, second.receive());
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), base::OneshotError::sender_dropped);
}

// Bytes the channel refused are never reported sent: they leave nothing counted in the
// lane, so once the channel takes packets again they go out at once, however much
// failed before.
TEST(DataChannelTask, FailedSendsLeaveTheLaneFreeForWhatComesAfter) {
    using Reply = std::expected<std::expected<void, EngineError>, base::OneshotError>;
    // Only polls and does not run the context, so a missing reply fails the assertion instead of
    // hanging the test.
    const auto answered = [](std::future<Reply>& reply) {
        return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    for (auto kind : {DataPacketKind::Reliable, DataPacketKind::Lossy}) {
        SCOPED_TRACE(kind == DataPacketKind::Reliable ? "reliable" : "lossy");
        Harness h;
        const auto size = proto::encode_DataPacket(user_packet(1000, 1)).first.size();
        // If refused bytes stayed counted, the amounts 0, size and 2 * size would let three
        // packets through and 3 * size would hold the fourth. Five failures are therefore enough
        // to show it.
        h.state->reliable_send_threshold = 2 * size;
        h.state->lossy_send_threshold = 2 * size;
        h.fail_sends = true;
        std::vector<base::OneshotReceiver<std::expected<void, EngineError>>> receivers;
        std::vector<std::future<Reply>> failed;
        for (int i = 0; i < 5; ++i) {
            receivers.push_back(h.publish(user_packet(1000), kind));
            failed.push_back(oru::test::start(h.io, receivers.back().receive()));
        }
        h.settle();
        for (auto& reply : failed) {
            ASSERT_TRUE(answered(reply)) << "a packet waits behind bytes that were never sent";
            auto got = reply.get();
            ASSERT_TRUE(got);
            EXPECT_FALSE(*got);
        }
        h.fail_sends = false;
        auto after = h.publish(user_packet(1000), kind);
        auto after_reply = oru::test::start(h.io, after.receive());
        h.settle();
        ASSERT_TRUE(answered(after_reply)) << "the lane stayed full after its failed sends";
        auto got = after_reply.get();
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got);
        EXPECT_EQ((kind == DataPacketKind::Reliable ? h.reliable_sent : h.lossy_sent).size(), 1u);
    }
}

// A channel that took a few packets (still unsent) and then refused everything: a
// resume re-sends what it took, not the packets whose callers were told they failed,
// however many of those there were.
TEST(DataChannelTask, RefusedPacketsLeaveTheRetryBuffer) {
    Harness h;
    for (int i = 0; i < 3; ++i) {
        auto reply = h.publish(user_packet(50000), DataPacketKind::Reliable);
        EXPECT_TRUE(h.reply_of(reply));
    }
    h.fail_sends = true;
    // Nothing is reported as sent meanwhile, so the three accepted packets stay in flight and must
    // survive all of these refusals in the retry buffer.
    for (int i = 0; i < 200; ++i) {
        auto reply = h.publish(user_packet(50000), DataPacketKind::Reliable);
        EXPECT_FALSE(h.reply_of(reply));
    }
    h.fail_sends = false;
    h.event(dc_event::RetryReliable{0, DataPacketKind::Reliable});
    h.settle();
    std::vector<std::uint32_t> resent;
    std::uint64_t resent_bytes = 0;
    // Skips the three original sends; the refused packets never entered the list.
    for (std::size_t i = 3; i < h.reliable_sent.size(); ++i) {
        resent.push_back(h.reliable_sent[i].sequence);
        resent_bytes += h.reliable_bytes[i].size();
    }
    EXPECT_EQ(resent, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_LE(resent_bytes, h.state->reliable_send_threshold);
}

TEST(DataChannelTask, AFloodOfPublishesWaitsOnlyUpToTheQueuesByteBoundAndTheRestIsRefused) {
    for (auto kind : {DataPacketKind::Reliable, DataPacketKind::Lossy}) {
        Harness h;
        const auto size = proto::encode_DataPacket(user_packet(1000, 1)).first.size();
        // At 0, a lane holds one packet in the channel at a time and everything else has to wait
        // or be refused.
        h.state->reliable_send_threshold = 0;
        h.state->lossy_send_threshold = 0;
        h.state->pending_max_bytes = 10 * size;
        std::vector<std::future<std::expected<std::expected<void, EngineError>, base::OneshotError>>> replies;
        std::vector<base::OneshotReceiver<std::expected<void, EngineError>>> receivers;
        for (int i = 0; i < 1000; ++i) {
            receivers.push_back(h.publish(user_packet(1000), kind));
            replies.push_back(oru::test::start(h.io, receivers.back().receive()));
        }
        h.settle();
        h.settle();
        // Ten are taken (the first goes out at once, nine wait); every other one is
        // refused now.
        std::size_t refused = 0;
        for (auto& reply : replies) {
            // Unanswered replies belong to the packets still waiting; they are answered when the
            // channel drains.
            if (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
            auto now = reply.get();
            ASSERT_TRUE(now);
            if (*now) continue;  // the one that went out at once
            EXPECT_TRUE(now->error().text().starts_with("internal error: data channel send queue is full ("))
                << now->error().text();
            ++refused;
        }
        EXPECT_EQ(refused, 1000u - 10u);
        // The channel drains: the nine that waited go out, numbered without a gap.
        for (int i = 0; i < 10; ++i) {
            // Each report empties the channel and lets one waiting packet out: nine rounds release
            // the nine, and the tenth clears the last one's bytes.
            h.event(dc_event::BufferedAmountChange{size, kind});
            h.settle();
        }
        auto& sent = kind == DataPacketKind::Reliable ? h.reliable_sent : h.lossy_sent;
        ASSERT_EQ(sent.size(), 10u);
        if (kind == DataPacketKind::Reliable) {
            // Refused packets take no sequence number; otherwise the receiver would see gaps where
            // nothing was ever sent.
            for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].sequence, i + 1);
        }
        auto after = h.publish(user_packet(1000), kind);
        h.event(dc_event::BufferedAmountChange{size, kind});
        EXPECT_TRUE(h.reply_of(after));
        if (kind == DataPacketKind::Reliable) {
            // Follows directly on 10, although 990 packets were refused in between.
            EXPECT_EQ(h.reliable_sent.back().sequence, 11u);
        }
    }
}

// A channel of a library whose signalling thread a busy peer holds: its sends run there,
// as the real channel's do, and it refuses the reliable sequences in `refused`.
class BusyChannel final : public bridge::DataChannel {
public:
    BusyChannel(std::shared_ptr<wb::testing::BusyThread> thread, std::set<std::uint32_t> refused)
        : thread_(std::move(thread)), refused_(std::move(refused)) {}
    // No observer is kept, so no sent bytes are ever reported: in this test the lane can be freed
    // only by a refusal.
    void register_observer(std::shared_ptr<bridge::DataChannelObserver>) override {}
    bool send(std::span<const std::uint8_t> data, bool) override {
        // Counted before the call is passed to the library's thread, where the caller's own thread
        // could no longer be seen.
        if (!thread_->on_thread()) ++off_thread;
        return thread_->call([&] {
            auto decoded = proto::decode_DataPacket(data);
            // Returning false is the channel's refusal; the publisher gets it as the "failed to
            // send data" error.
            if (!decoded || refused_.contains(decoded->sequence)) return false;
            sent.push_back(decoded->sequence);
            return true;
        });
    }
    void post_to_library(std::move_only_function<void()> job) override { thread_->post(std::move(job)); }
    std::uint32_t state() const override { return 1; }
    std::int32_t id() const override { return 0; }
    std::string label() const override { return "_reliable"; }

    // Atomic because it is raised precisely when the caller is some thread other than the
    // library's.
    std::atomic<int> off_thread{0};
    std::vector<std::uint32_t> sent;  // the library's thread, or once it is idle

private:
    std::shared_ptr<wb::testing::BusyThread> thread_;
    std::set<std::uint32_t> refused_;
};

// Reliable data published while the library is busy: the task, on the executor chat
// shares, hands each packet to the library's thread and goes on; they reach the channel
// in order, each reply says what the channel answered, and the bytes of the one it
// refused leave the lane, so the packet held behind them still goes.
TEST(DataChannelTaskOverABusyLibrary, PacketsGoInOrderFromTheLibrarysThreadWithoutHoldingTheExecutor) {
    asio::io_context io;
    auto thread = std::make_shared<wb::testing::BusyThread>();
    auto channel = std::make_shared<BusyChannel>(thread, std::set<std::uint32_t>{2});
    auto state = std::make_shared<DataPathState>();
    // Room for one packet. Packet 1 goes at 0 and packet 2 at size, which makes 2 * size and holds
    // packet 3. The refusal of packet 2 takes its bytes off again, back to size, and packet 3
    // goes.
    state->reliable_send_threshold = proto::encode_DataPacket(user_packet(40, 1)).first.size();
    const auto sink = data_sink_of(wb::DataChannel::wrap(channel));
    CloseSender close;
    auto [tx, rx] = base::make_channel<DataChannelEvent>();
    auto task =
        base::spawn(io.get_executor(), data_channel_task({state, sink, sink, tx, std::move(rx), close.subscribe()}));

    // Keeps the library's thread busy, so the sends handed to it cannot finish while the task is
    // publishing.
    thread->park(std::chrono::milliseconds(1500));
    // Stands for the other work on this executor: a send that waited for the parked thread would
    // hold up the timer too.
    wb::testing::OthersTimer others(io);
    others.start([&] { thread->release(); });
    using Reply = std::expected<std::expected<void, EngineError>, base::OneshotError>;
    std::vector<base::OneshotReceiver<std::expected<void, EngineError>>> receivers;
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 3; ++i) {
        auto [reply, receiver] = base::make_oneshot<std::expected<void, EngineError>>();
        ASSERT_TRUE(tx.send(
            DataChannelEvent{dc_event::PublishData{{user_packet(40), std::move(reply), DataPacketKind::Reliable}}}));
        receivers.push_back(std::move(receiver));
        replies.push_back(oru::test::start(io, receivers.back().receive()));
    }
    const auto answered = [&] {
        return std::ranges::all_of(
            replies, [](auto& r) { return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    };
    // Up to 300 turns of 10 ms, about 3 s, which outlasts the 1.5 s park. The restart is needed
    // because a context that ran out of work stays stopped.
    for (int i = 0; !answered() && i < 300; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    others.expect_on_time("reliable data sent");
    ASSERT_TRUE(answered());
    std::vector<std::string> got;
    for (auto& reply : replies) {
        auto r = reply.get();
        ASSERT_TRUE(r);
        got.push_back(*r ? "ok" : r->error().text());
    }
    // The replies come out in publishing order, and the refusal touches only its own packet.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "ok",
                       "internal error: failed to send data packet: failed to send data, dc not open? send buffer is "
                       "full ?",
                       "ok"}));
    // Waits for the library's thread to go idle, since `sent` is written there without a lock.
    thread->flush();
    EXPECT_EQ(channel->sent, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(channel->off_thread, 0);
    close.fire();
    EXPECT_TRUE(oru::test::run(io, task.join()));
}

TEST(ReliableSequence, DuplicatesAndOlderPacketsOfOneSenderAreRefused) {
    DataPathState state;
    auto packet = [](std::string sid, std::uint32_t sequence) {
        proto::DataPacket p;
        p.participant_sid = std::move(sid);
        p.sequence = sequence;
        return p;
    };
    // The steps share one state, so their order matters. PA_a's 7 makes 5 and a second 7 too old,
    // while PA_b has its own count and may start at 5. A packet with sequence 0 or with no sender
    // sid is accepted without the check, and 8 passes as newer than 7.
    const struct {
        const char* sid;
        std::uint32_t sequence;
        bool accepted;
    } steps[] = {{"PA_a", 7, true}, {"PA_a", 5, false}, {"PA_a", 7, false}, {"PA_b", 5, true},
                 {"PA_a", 0, true}, {"", 3, true},      {"PA_a", 8, true}};
    for (const auto& s : steps)
        EXPECT_EQ(session_accept_reliable_sequence(state, packet(s.sid, s.sequence)), s.accepted)
            << s.sid << " " << s.sequence;
}

}  // namespace
}  // namespace oru::room::rtc_engine
