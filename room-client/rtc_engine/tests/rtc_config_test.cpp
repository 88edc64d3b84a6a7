// What the engine hands the media bridge for its peer connections: the server decides
// the ICE servers (unless the program named some) and may force relay; every other
// value of the program's configuration arrives unchanged.

#include "oru/room/rtc_engine/session.hpp"
#include "oru/webrtc_binding/bridge.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "../../signal_client/tests/fake_transport.hpp"
#include "fake_bridge.hpp"
#include "log_capture.hpp"
#include "oru/base/log_limit.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace bridge = webrtc_binding::bridge;
namespace sc = signal_client;
using namespace std::chrono_literals;

// Runs both steps a value passes through, rtc_config_from and the bridge's own conversion, so one
// lost in either fails here. With the middle argument empty, the configured transport type has to
// survive as well.
TEST(RtcConfig, TheProgramsValuesReachTheBridgeUnchanged) {
    wb::RtcConfiguration config;
    config.continual_gathering_policy = wb::ContinualGatheringPolicy::GatherOnce;
    config.ice_transport_type = wb::IceTransportsType::NoHost;
    config.audio_jitter_buffer_max_packets = 77;
    config.audio_jitter_buffer_fast_accelerate = true;
    config.audio_jitter_buffer_min_delay_ms = 30;
    config.extra_policy = 201;
    // The program's configuration names no ICE servers, so this list is used. A stun: address
    // needs no user name or password, while the next test shows a turn: address without a password
    // being left out.
    const std::vector<proto::IceServer> servers = {proto::IceServer{{"stun:a"}, "", ""}};
    const auto out = webrtc_binding::bridge::Configuration::from(rtc_config_from(servers, std::nullopt, config));
    // Enumerators cross the bridge as plain numbers, GatherOnce as 0 and NoHost as 2, so a
    // renumbering on one side shows up here.
    EXPECT_EQ(out.continual_gathering_policy, 0u);
    EXPECT_EQ(out.ice_transport_type, 2u);
    EXPECT_EQ(out.audio_jitter_buffer_max_packets, 77);
    EXPECT_TRUE(out.audio_jitter_buffer_fast_accelerate);
    EXPECT_EQ(out.audio_jitter_buffer_min_delay_ms, 30);
    EXPECT_EQ(out.extra_policy, 201);
    ASSERT_EQ(out.ice_servers.size(), 1u);
    EXPECT_EQ(out.ice_servers[0].urls, std::vector<std::string>{"stun:a"});
}

// The library refuses a whole configuration for one server it cannot take: such a
// server is left out, with one line naming its place and never a text, and the others
// are used. (Which addresses are of a known form is the binding's rule, tested there.)
TEST(RtcConfig, AServerTheLibraryCannotTakeIsLeftOutAndTheOthersUsed) {
    // The second row shows that an accepted address may be rewritten: its scheme and transport
    // come out in lower case. The third shows that one bad address costs a server its good ones
    // too, since turn:also.example is not kept on its own.
    const struct {
        const char* name;
        proto::IceServer server;
        std::optional<std::vector<std::string>> used;  // none: left out
    } cases[] = {
        {"readable",
         {{"turn:also.example", "turn:[2001:db8::1]:3478"}, "user", "secret"},
         std::vector<std::string>{"turn:also.example", "turn:[2001:db8::1]:3478"}},
        {"in upper case",
         {{"TURN:also.example?TRANSPORT=UDP"}, "user", "secret"},
         std::vector<std::string>{"turn:also.example?transport=udp"}},
        {"one address of no known form", {{"turn:also.example", "stun:..."}, "user", "secret"}, std::nullopt},
        {"no address", {{}, "user", "secret"}, std::nullopt},
        {"turn without a password", {{"turn:also.example"}, "user", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same warning, so the limiter is cleared for each; otherwise a
        // line held back as a repeat would look like a missing one.
        base::reset_log_limits();
        LogCapture lines("rtc_engine::rtc_session");
        // The server under test stands between two good ones, which puts it at place 2, counted
        // from one, and lets the checks see that its neighbours keep their order.
        const std::vector<proto::IceServer> servers = {
            {{"stun:first.example"}, "", ""}, c.server, {{"stun:last.example"}, "", ""}};
        const auto out = rtc_config_from(servers, std::nullopt, {});
        std::vector<std::vector<std::string>> urls;
        for (const auto& server : out.ice_servers) urls.push_back(server.urls);
        if (c.used) {
            EXPECT_EQ(urls,
                      (std::vector<std::vector<std::string>>{{"stun:first.example"}, *c.used, {"stun:last.example"}}));
            EXPECT_EQ(lines.text(), "");
        } else {
            EXPECT_EQ(urls, (std::vector<std::vector<std::string>>{{"stun:first.example"}, {"stun:last.example"}}));
            // Comparing the whole text, not a part of it, is what proves that no address, user
            // name or password got into the line.
            EXPECT_EQ(lines.text(),
                      "warning the server lists 1 ICE servers the library cannot take (no address, an address of no "
                      "known form, or a TURN address without a user name and password), the first at place 2: they "
                      "are not used\n");
        }
    }
    // The program's own list is read the same way.
    wb::RtcConfiguration given;
    // The transport sctp makes the first server unusable, so the second moves to index 0. The
    // server's list passed below is empty, so the result can have come from the program's list
    // alone.
    given.ice_servers = {{{"turn:bad.example?transport=sctp"}, "u", "p"}, {{"turn:good.example"}, "u", "p"}};
    const auto out = rtc_config_from({}, std::nullopt, given);
    ASSERT_EQ(out.ice_servers.size(), 1u);
    EXPECT_EQ(out.ice_servers[0].urls, std::vector<std::string>{"turn:good.example"});
}

// A channel that takes everything and stays connecting.
struct QuietChannel final : bridge::DataChannel {
    explicit QuietChannel(std::string name) : name(std::move(name)) {}
    // The observer is dropped, so the session hears of no state change or message from this
    // channel.
    void register_observer(std::shared_ptr<bridge::DataChannelObserver>) override {}
    bool send(std::span<const std::uint8_t>, bool) override { return true; }
    std::uint32_t state() const override { return 0; }
    std::int32_t id() const override { return -1; }
    std::string label() const override { return name; }
    std::string name;
};

// An idle connection that opens the session's channels.
struct ChannelConnection final : wb::testing::IdlePeerConnection {
    [[nodiscard]] std::expected<std::shared_ptr<bridge::DataChannel>, bridge::Failure> create_data_channel(
        const std::string& label, const wb::DataChannelInit&) override {
        return std::make_shared<QuietChannel>(label);
    }
};

// A stand-in library that notes the transport type each connection is made with.
class NotingFactory final : public bridge::PeerConnectionFactory {
public:
    // Copies what the tests compare, since the configuration is a reference that need not outlive
    // the call. The notes are written before the connection is returned, so a connection the
    // session holds has already been noted.
    [[nodiscard]] std::expected<std::shared_ptr<bridge::PeerConnection>, bridge::Failure> create_peer_connection(
        const bridge::Configuration& configuration, std::shared_ptr<bridge::PeerConnectionObserver>) override {
        std::lock_guard lock(mutex);
        transport_types.push_back(configuration.ice_transport_type);
        std::vector<std::string> urls;
        for (const auto& server : configuration.ice_servers)
            urls.insert(urls.end(), server.urls.begin(), server.urls.end());
        // One entry per connection, even if it has no address, so the size of ice_urls is the
        // number of connections made; the last test waits on that size.
        ice_urls.push_back(std::move(urls));
        return std::make_shared<ChannelConnection>();
    }
    // The tests connect and stop there, without publishing media, so the track, source and audio
    // members can return null or empty values.
    std::shared_ptr<bridge::MediaStreamTrack> create_audio_track(const std::string&,
                                                                 std::shared_ptr<wb::NativeAudioSource>) override {
        return nullptr;
    }
    std::shared_ptr<bridge::VideoTrackSource> create_video_source(std::int32_t, std::int32_t, bool) override {
        return nullptr;
    }
    std::shared_ptr<bridge::MediaStreamTrack> create_video_track(const std::string&,
                                                                 std::shared_ptr<bridge::VideoTrackSource>) override {
        return nullptr;
    }
    std::shared_ptr<wb::AudioDevice> audio_device_controller() override { return nullptr; }
    wb::RtpCapabilities sender_capabilities(wb::MediaType) override { return {}; }
    std::unique_ptr<wb::AudioProcessingModule> new_audio_processing(bool, bool, bool, bool) override { return nullptr; }
    // Returns a copy made under the lock, so the caller can compare it while the session may still
    // be adding connections.
    std::vector<std::uint32_t> noted() {
        std::lock_guard lock(mutex);
        return transport_types;
    }

    std::vector<std::vector<std::string>> noted_urls() {
        std::lock_guard lock(mutex);
        return ice_urls;
    }

    std::mutex mutex;
    std::vector<std::uint32_t> transport_types;
    std::vector<std::vector<std::string>> ice_urls;  // each connection's addresses in all
};

// What the server's join says of relay-only connectivity reaches both connections of
// the session as they are made; only an enabled setting narrows what the program set.
TEST(RtcConfig, AJoinThatForcesRelayMakesBothConnectionsRelayOnly) {
    constexpr std::uint32_t relay = 1, all = 3;  // the engine's numbering
    const struct {
        const char* name;
        // The number as the join carries it: by the case names 0 is unset, 1 disabled and 2
        // enabled. An absent value is a case apart from 0, since the join then holds no client
        // configuration at all.
        std::optional<std::int32_t> force_relay;  // none: no client configuration
        wb::IceTransportsType configured;
        std::uint32_t made;
    } cases[] = {
        {"enabled", 2, wb::IceTransportsType::All, relay},
        {"disabled", 1, wb::IceTransportsType::All, all},
        {"unset", 0, wb::IceTransportsType::All, all},
        {"no client configuration", std::nullopt, wb::IceTransportsType::All, all},
        {"disabled, relay configured", 1, wb::IceTransportsType::Relay, relay},
        {"no client configuration, relay configured", std::nullopt, wb::IceTransportsType::Relay, relay},
    };
    install_fake_bridge();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Connector, factory and io_context are new for each case, so connector->last starts as
        // null and the factory's notes hold this case's connections alone.
        auto connector = std::make_shared<sc::testing::FakeConnector>();
        sc::testing::ScopedConnector registration{connector};
        ASSERT_TRUE(registration.registered());
        auto factory = std::make_shared<NotingFactory>();
        asio::io_context io;
        EngineOptions options;
        // With this off the session makes separate publisher and subscriber connections, which is
        // why the checks below expect two entries.
        options.signal.single_pc_mode = false;
        options.rtc_config.ice_transport_type = c.configured;
        // The lambda captures nothing and takes its values as parameters: a coroutine keeps
        // parameters in its own frame, whereas captures would live in the lambda object, which is
        // gone after this statement while the coroutine still runs.
        auto connecting = base::spawn(
            io.get_executor(), [](EngineOptions options, wb::PeerConnectionFactory factory) -> asio::awaitable<void> {
                (void)co_await session_connect("ws://join.invalid", "token", std::move(options), std::move(factory));
            }(options, wb::PeerConnectionFactory(factory)));
        // Runs at most one handler per step and looks at the condition in between. The time bound
        // turns a stuck connect into a failure instead of a hang, and the last seen() still counts
        // a condition met on the final step.
        const auto run_until = [&](auto seen) {
            const auto bound = std::chrono::steady_clock::now() + oru::test::wait_bound;
            while (!seen() && std::chrono::steady_clock::now() < bound) io.run_one_for(10ms);
            return seen();
        };
        // This has to be fatal, because connector->last is dereferenced below to push the join.
        ASSERT_TRUE(run_until([&] { return connector->last != nullptr; })) << "the connect never reached the link";
        proto::SignalResponse joined;
        auto& join = joined.message.emplace<proto::signal_response::Join>();
        join.participant.emplace().sid = "PA_me";
        join.participant->identity = "me";
        if (c.force_relay) join.client_configuration.emplace().force_relay = *c.force_relay;
        connector->last->push(joined);
        EXPECT_TRUE(run_until([&] { return factory->noted().size() >= 2; })) << "the session made no connections";
        // Comparing the whole list checks the count too: with relay forced it must be exactly {1,
        // 1}.
        EXPECT_EQ(factory->noted(), (std::vector<std::uint32_t>{c.made, c.made}));
        // The connections are idle and do not come up, so the connect is cancelled and its link
        // ended rather than waited for. Joining on io lets the coroutine finish before io, the
        // connector and the factory are destroyed.
        connecting.cancel();
        connector->last->end();
        (void)oru::test::run(io, connecting.join());
    }
}

// A join whose ICE servers include one the library cannot read and ones over their
// bounds goes on with the others: each connection of the session is made with them.
TEST(RtcConfig, AJoinListingUnusableIceServersConnectsWithTheOthers) {
    install_fake_bridge();
    auto connector = std::make_shared<sc::testing::FakeConnector>();
    sc::testing::ScopedConnector registration{connector};
    ASSERT_TRUE(registration.registered());
    auto factory = std::make_shared<NotingFactory>();
    asio::io_context io;
    EngineOptions options;
    options.signal.single_pc_mode = false;
    auto connecting = base::spawn(
        io.get_executor(), [](EngineOptions options, wb::PeerConnectionFactory factory) -> asio::awaitable<void> {
            (void)co_await session_connect("ws://join.invalid", "token", std::move(options), std::move(factory));
        }(options, wb::PeerConnectionFactory(factory)));
    const auto run_until = [&](auto seen) {
        const auto bound = std::chrono::steady_clock::now() + oru::test::wait_bound;
        while (!seen() && std::chrono::steady_clock::now() < bound) io.run_one_for(10ms);
        return seen();
    };
    ASSERT_TRUE(run_until([&] { return connector->last != nullptr; })) << "the connect never reached the link";
    proto::SignalResponse joined;
    auto& join = joined.message.emplace<proto::signal_response::Join>();
    join.participant.emplace().sid = "PA_me";
    join.participant->identity = "me";
    // The first five each break one rule: an sctp transport, a TURN address without user name and
    // password, an address 5 bytes over the text bound because of its turn: prefix, one address
    // too many for a server, and a password one byte too long. The last is usable, and its scheme
    // must come out in lower case.
    join.ice_servers = {
        {{"turn:bad.example?transport=sctp"}, "user", "secret"},
        {{"turn:nobody.example"}, "", ""},
        {{"turn:" + std::string(wb::kMaxIceServerTextBytes, 'u')}, "user", "secret"},
        {std::vector<std::string>(wb::kMaxUrlsPerIceServer + 1, "stun:many.example"), "", ""},
        {{"turn:t.example"}, "user", std::string(wb::kMaxIceServerTextBytes + 1, 'c')},
        {{"STUN:good.example:3478"}, "", ""},
    };
    connector->last->push(joined);
    EXPECT_TRUE(run_until([&] { return factory->noted_urls().size() >= 2; })) << "the session made no connections";
    const std::vector<std::string> good{"stun:good.example:3478"};
    EXPECT_EQ(factory->noted_urls(), (std::vector<std::vector<std::string>>{good, good}));
    connecting.cancel();
    connector->last->end();
    (void)oru::test::run(io, connecting.join());
}

}  // namespace
}  // namespace oru::room::rtc_engine
