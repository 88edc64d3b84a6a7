#include "oru/room/rtc_engine/session.hpp"

#include "oru/base/log_limit.hpp"

#include "../../../webrtc-binding/tests/support/busy_library.hpp"
#include "log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace oru::room::rtc_engine {
namespace {

namespace wb = webrtc_binding;

// A channel the engine hands over; the test plays the engine's side of it.
struct FakeChannel final : wb::bridge::DataChannel {
    explicit FakeChannel(std::string label) : name(std::move(label)) {}
    std::string name;
    std::mutex mutex;
    std::shared_ptr<wb::bridge::DataChannelObserver> observer;

    void register_observer(std::shared_ptr<wb::bridge::DataChannelObserver> o) override {
        std::lock_guard lock(mutex);
        observer = std::move(o);
    }
    bool send(std::span<const std::uint8_t>, bool) override { return true; }
    std::uint32_t state() const override { return 1; }
    std::int32_t id() const override { return 0; }
    std::string label() const override { return name; }
    void arrive(std::string_view text) {
        std::lock_guard lock(mutex);
        observer->on_message({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true);
    }
    void sent(std::uint64_t bytes) {
        std::lock_guard lock(mutex);
        if (observer) observer->on_buffered_amount_change(bytes);
    }
};

// The server sends on its channel the moment it opens, long before the session task
// gets to the announcement: those messages still arrive, after the announcement.
TEST(RemoteDataChannel, MessagesSentBeforeTheSessionLooksAtTheChannelAreKept) {
    const struct {
        const char* label;
        bool forwarded;
        DataPacketKind kind;
    } cases[] = {
        {"_reliable", true, DataPacketKind::Reliable},
        {"_lossy", true, DataPacketKind::Lossy},
        {"_data_track", false, DataPacketKind::Reliable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        boost::asio::io_context loop;
        auto [tx, rx] = base::make_channel<RtcEvent>();
        auto [data_tx, data_rx] = base::make_channel<RtcEvent>();
        const LibraryEvents control(loop.get_executor(), tx);
        auto fake = std::make_shared<FakeChannel>(c.label);
        on_remote_data_channel(
            wb::DataChannel::wrap(fake), proto::SignalTarget::Subscriber, control,
            InboundData{LibraryEvents(loop.get_executor(), data_tx), control, std::make_shared<InboundDataBudget>()});
        fake->arrive("early");

        auto first = rx.try_receive();
        ASSERT_TRUE(first);
        auto* announced = std::get_if<rtc_event::DataChannel>(&first->value);
        ASSERT_NE(announced, nullptr);
        EXPECT_EQ(announced->data_channel.label(), c.label);
        EXPECT_EQ(announced->target, proto::SignalTarget::Subscriber);
        // Data goes its own way, so that connection events never queue behind it.
        EXPECT_FALSE(rx.try_receive());

        auto second = data_rx.try_receive();
        if (!c.forwarded) {
            EXPECT_FALSE(second);
            continue;
        }
        ASSERT_TRUE(second);
        auto* data = std::get_if<rtc_event::Data>(&second->value);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(data->data.begin(), data->data.end()), "early");
        EXPECT_TRUE(data->binary);
        EXPECT_EQ(data->kind, c.kind);
    }
}

// Only the session's own channels report the bytes that left their send buffer: those
// of a channel the server opened would be taken from what the session's own channel of
// that kind holds.
TEST(RemoteDataChannel, OnlyTheSessionsOwnChannelsReportTheirSentBytes) {
    const struct {
        const char* what;
        const char* label;
        bool own;
        DataPacketKind kind;
    } cases[] = {
        {"own reliable", "_reliable", true, DataPacketKind::Reliable},
        {"own lossy", "_lossy", true, DataPacketKind::Lossy},
        {"remote reliable", "_reliable", false, DataPacketKind::Reliable},
        {"remote lossy", "_lossy", false, DataPacketKind::Lossy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context loop;
        auto [tx, rx] = base::make_channel<RtcEvent>();
        auto [data_tx, data_rx] = base::make_channel<RtcEvent>();
        const LibraryEvents control(loop.get_executor(), tx);
        const InboundData inbound{LibraryEvents(loop.get_executor(), data_tx), control,
                                  std::make_shared<InboundDataBudget>()};
        auto fake = std::make_shared<FakeChannel>(c.label);
        if (c.own) {
            forward_data_channel_events(wb::DataChannel::wrap(fake), c.kind, inbound);
        } else {
            on_remote_data_channel(wb::DataChannel::wrap(fake), proto::SignalTarget::Subscriber, control, inbound);
            auto announced = rx.try_receive();
            ASSERT_TRUE(announced);
            ASSERT_TRUE(std::holds_alternative<rtc_event::DataChannel>(announced->value));
        }
        fake->sent(1200);
        auto report = rx.try_receive();
        EXPECT_FALSE(data_rx.try_receive());
        if (!c.own) {
            EXPECT_FALSE(report) << report->debug();
            continue;
        }
        ASSERT_TRUE(report);
        auto* change = std::get_if<rtc_event::DataChannelBufferedAmountChange>(&report->value);
        ASSERT_NE(change, nullptr) << report->debug();
        EXPECT_EQ(change->sent, 1200u);
        EXPECT_EQ(change->kind, c.kind);
    }
}

// What a participant sends faster than the room takes it in waits only up to the
// budget. Lossy messages past it are dropped with a limited warning and pass again once
// the room let go of the held ones; a reliable one past it is dropped with every later
// one, and the session is told once.
TEST(InboundDataBudget, MessagesPastTheBudgetAreDroppedAndAReliableOverrunIsToldOnce) {
    for (const auto kind : {DataPacketKind::Lossy, DataPacketKind::Reliable}) {
        const bool reliable = kind == DataPacketKind::Reliable;
        const auto whole = reliable ? kInboundReliableBudgetBytes : kInboundLossyBudgetBytes;
        const std::string half(whole / 2, 'x');
        SCOPED_TRACE(reliable ? "reliable" : "lossy");
        base::reset_log_limits();
        LogCapture capture("rtc_engine::rtc_session");
        boost::asio::io_context loop;
        auto [tx, rx] = base::make_channel<RtcEvent>();
        auto [data_tx, data_rx] = base::make_channel<RtcEvent>();
        const LibraryEvents control(loop.get_executor(), tx);
        auto budget = std::make_shared<InboundDataBudget>();
        auto fake = std::make_shared<FakeChannel>(reliable ? "_reliable" : "_lossy");
        forward_data_channel_events(wb::DataChannel::wrap(fake), kind,
                                    InboundData{LibraryEvents(loop.get_executor(), data_tx), control, budget});

        fake->arrive(half);
        fake->arrive(half);  // half and the events' weight twice is past the budget
        std::optional<RtcEvent> held;
        if (auto first = data_rx.try_receive()) held.emplace(std::move(*first));
        ASSERT_TRUE(held);
        EXPECT_EQ(std::get<rtc_event::Data>(held->value).data.size(), half.size());
        EXPECT_FALSE(data_rx.try_receive());
        // The other kind's budget is untouched.
        EXPECT_EQ((reliable ? budget->lossy : budget->reliable).available(),
                  reliable ? kInboundLossyBudgetBytes : kInboundReliableBudgetBytes);

        held.reset();  // the room handled it
        fake->arrive(half);
        fake->arrive("small");
        if (!reliable) {
            EXPECT_TRUE(data_rx.try_receive());
            EXPECT_TRUE(data_rx.try_receive());
            EXPECT_EQ(capture.count("dropping lossy data"), 1u) << capture.text();
            EXPECT_FALSE(rx.try_receive());
            continue;
        }
        EXPECT_FALSE(data_rx.try_receive()) << "a reliable message after a lost one was delivered";
        auto told = rx.try_receive();
        ASSERT_TRUE(told);
        EXPECT_TRUE(std::holds_alternative<rtc_event::ReliableDataOverrun>(told->value));
        EXPECT_FALSE(rx.try_receive());
    }
}

// A message weighing more than the whole budget still passes when nothing is held.
TEST(InboundDataBudget, AMessageLargerThanTheBudgetPassesAlone) {
    boost::asio::io_context loop;
    auto [tx, rx] = base::make_channel<RtcEvent>();
    const LibraryEvents events(loop.get_executor(), tx);
    auto fake = std::make_shared<FakeChannel>("_reliable");
    forward_data_channel_events(wb::DataChannel::wrap(fake), DataPacketKind::Reliable,
                                InboundData{events, events, std::make_shared<InboundDataBudget>()});
    fake->arrive(std::string(kInboundReliableBudgetBytes + 1, 'x'));
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<rtc_event::Data>(got->value));
}

// The data-track channel is lossy: its packets take the session's lossy budget with
// them to the room, and those past it are dropped.
TEST(InboundDataBudget, DataTrackPacketsPastTheLossyBudgetAreDropped) {
    base::reset_log_limits();
    LogCapture capture("rtc_engine::rtc_session");
    boost::asio::io_context loop;
    auto [dc_tx, dc_rx] = base::make_channel<DataChannelEvent>();
    auto [tx, rx] = base::make_channel<SessionEvent>();
    auto session = std::make_shared<RtcSession>(loop.get_executor(), dc_tx, tx);
    auto fake = std::make_shared<FakeChannel>("_data_track");
    install_data_track_handler(wb::DataChannel::wrap(fake), session, loop.get_executor());
    const std::string half(kInboundLossyBudgetBytes / 2, 'x');

    fake->arrive(half);
    fake->arrive(half);
    std::optional<SessionEvent> held;
    if (auto first = rx.try_receive()) held.emplace(std::move(*first));
    ASSERT_TRUE(held);
    EXPECT_TRUE(std::holds_alternative<se::RemoteDataTrackInput>(held->value));
    EXPECT_TRUE(held->budget);
    EXPECT_FALSE(rx.try_receive());
    EXPECT_EQ(capture.count("dropping data-track packets"), 1u) << capture.text();

    held.reset();  // the room handled it
    fake->arrive(half);
    EXPECT_TRUE(rx.try_receive());
}

// Every rtc event's text is made on the runtime before it is handled: a channel the
// server opens is told in it with its id and state as the library reported them, so a
// busy peer holding the library's thread does not hold the runtime there.
TEST(RemoteDataChannel, ItsEventsTextIsMadeWithoutWaitingForTheBusyLibrary) {
    using namespace std::chrono_literals;
    auto thread = std::make_shared<wb::testing::BusyThread>();
    auto counts = std::make_shared<wb::testing::BusyCounts>();
    auto fake = std::make_shared<wb::testing::BusyDataChannel>(thread, counts, "_reliable", 7, 1);
    boost::asio::io_context loop;
    auto [tx, rx] = base::make_channel<RtcEvent>();
    const LibraryEvents library_tx(loop.get_executor(), tx);
    const InboundData inbound{library_tx, library_tx, std::make_shared<InboundDataBudget>()};
    // Handed over on the library's thread, as its observer does.
    thread->call([&] {
        on_remote_data_channel(wb::DataChannel::wrap(fake), proto::SignalTarget::Subscriber, library_tx, inbound);
    });

    thread->park(1000ms);
    auto event = rx.try_receive();
    ASSERT_TRUE(event);
    const auto start = std::chrono::steady_clock::now();
    const auto text = event->debug();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    thread->release();
    std::printf("[figure] a remote data channel's event text while the library is busy: %lld ms\n",
                static_cast<long long>(took.count()));
    EXPECT_LT(took, 100ms);
    EXPECT_THAT(text, ::testing::HasSubstr(R"(DataChannel { id: 7, label: "_reliable", state: Open })"));
    EXPECT_EQ(counts->off_thread, 0);
    thread->flush();
}

}  // namespace
}  // namespace oru::room::rtc_engine
