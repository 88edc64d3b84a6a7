// The engine keeps the process's WebRTC runtime for as long as it lives: a runtime let
// go by everyone else meanwhile would be dropped, and the next user of the runtime
// would build a second factory while the engine's connections still run on the first.

#include "oru/room/rtc_engine/engine.hpp"
#include "oru/webrtc_binding/runtime.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../webrtc-binding/tests/support/busy_library.hpp"
#include "held_session.hpp"
#include "log_capture.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace oru::room::rtc_engine {
namespace {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
using namespace std::chrono_literals;

struct StandInRuntime final : wb::Runtime {
    explicit StandInRuntime(std::shared_ptr<wb::bridge::PeerConnectionFactory> factory) : factory(std::move(factory)) {}
    std::shared_ptr<wb::AudioDevice> audio_device() override { return nullptr; }
    std::unique_ptr<wb::AudioProcessingModule> new_audio_processing(bool, bool, bool, bool) override { return nullptr; }
    bool has_zero_playout_delay() const override { return false; }
    std::shared_ptr<wb::bridge::PeerConnectionFactory> peer_connection_factory() override { return factory; }
    std::shared_ptr<wb::bridge::PeerConnectionFactory> factory;
};

// The process's runtime slot made from stand-ins for one test, emptied again after it.
struct InstalledRuntime {
    std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
    InstalledRuntime() {
        wb::Runtime::install_factory([made = made](bool) -> std::shared_ptr<wb::Runtime> {
            ++*made;
            return std::make_shared<StandInRuntime>(std::make_shared<wb::testing::BusyFactory>());
        });
    }
    ~InstalledRuntime() { wb::Runtime::install_factory(nullptr); }
};

TEST(EngineRuntime, TheEngineKeepsTheRuntimeOfItsFactoryUntilItIsGone) {
    const struct {
        const char* what;
        bool runtimes_factory;  // the engine runs on the runtime's factory, or on another
    } cases[] = {{"the runtime's factory", true}, {"a factory of its own", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstalledRuntime installed;
        LogCapture lines{"rtc_engine::peer_runtime", spdlog::level::debug};
        asio::io_context io;
        auto runtime = wb::Runtime::global();
        ASSERT_TRUE(runtime);
        const wb::PeerConnectionFactory factory(c.runtimes_factory ? (*runtime)->peer_connection_factory()
                                                                   : std::make_shared<wb::testing::BusyFactory>());
        EngineTimings timings;
        auto held = testing::make_held_session(io.get_executor(), timings);
        auto engine =
            RtcEngine::start(io.get_executor(), held.session, std::move(*held.events), timings, factory).first;
        const auto* first = runtime->get();
        runtime->reset();

        if (c.runtimes_factory) {
            EXPECT_EQ(lines.count("PeerRuntime::drop()"), 0u) << lines.text();
            auto again = wb::Runtime::global();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->get(), first);
            EXPECT_EQ(installed.made->load(), 1);
        } else {
            // Nothing of that runtime is in use: it goes as its last holder lets it go.
            EXPECT_EQ(lines.count("PeerRuntime::drop()"), 1u) << lines.text();
        }

        (void)oru::test::run(io, [](std::shared_ptr<RtcEngine> e) -> asio::awaitable<void> {
            co_await e->close(proto::DisconnectReason::ClientInitiated);
        }(engine));
        engine.reset();
        held.session.reset();
        io.restart();
        io.run_for(50ms);
        EXPECT_EQ(wb::Runtime::current(), nullptr) << "the engine's end did not let the runtime go";
        EXPECT_EQ(lines.count("PeerRuntime::drop()"), 1u) << lines.text();
    }
}

}  // namespace
}  // namespace oru::room::rtc_engine
