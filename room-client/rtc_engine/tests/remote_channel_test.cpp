#include "oru/room/rtc_engine/session.hpp"

#include <gtest/gtest.h>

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
        auto [tx, rx] = base::make_channel<RtcEvent>();
        auto fake = std::make_shared<FakeChannel>(c.label);
        on_remote_data_channel(wb::DataChannel::wrap(fake), proto::SignalTarget::Subscriber, tx);
        fake->arrive("early");

        auto first = rx.try_receive();
        ASSERT_TRUE(first);
        auto* announced = std::get_if<rtc_event::DataChannel>(&first->value);
        ASSERT_NE(announced, nullptr);
        EXPECT_EQ(announced->data_channel.label(), c.label);
        EXPECT_EQ(announced->target, proto::SignalTarget::Subscriber);

        auto second = rx.try_receive();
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

}  // namespace
}  // namespace oru::room::rtc_engine
