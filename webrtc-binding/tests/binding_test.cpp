#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "oru/base/log.hpp"
#include "oru/webrtc_binding/native_audio_source.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "oru/webrtc_binding/rtc_error.hpp"
#include "oru/webrtc_binding/runtime.hpp"

using namespace oru::webrtc_binding;

namespace {

struct Sink final : AudioSink {
    void on_data(const std::int16_t* s, std::uint32_t, std::uint32_t, std::uint32_t frames) override {
        got.emplace_back(s, s + frames);
    }
    std::vector<std::vector<std::int16_t>> got;
};

int completions = 0;
void complete(void*) { ++completions; }

struct Device final : AudioDevice {
    void set_external_playout(bool on) override { external = on; }
    bool pull_playout_audio(std::int16_t* s, std::size_t n, std::uint32_t, std::uint32_t) override {
        for (std::size_t i = 0; i < n; ++i) s[i] = 7;
        return true;
    }
    bool external = false;
};

}  // namespace

TEST(Binding, ErrorText) {
    EXPECT_EQ((RtcError{RtcErrorKind::InvalidState, "x"}).text(), "an RtcError occurred: InvalidState - x");
    EXPECT_EQ((RtcError{RtcErrorKind::InvalidSdp, "y"}).text(), "an RtcError occurred: InvalidSdp - y");
}

TEST(Binding, MasterPlayoutGainIsClamped) {
    const std::pair<float, float> cases[] = {
        {0.5F, 0.5F}, {1.7F, 1.0F}, {-1.0F, 0.0F}, {std::numeric_limits<float>::infinity(), 1.0F}};
    for (auto [in, out] : cases) {
        set_master_playout_gain(in);
        EXPECT_EQ(master_playout_gain(), out) << in;
    }
    // A NaN is kept as such (the effective gain then plays every source as it came).
    set_master_playout_gain(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(master_playout_gain()));
    set_master_playout_gain(1.0F);
}

TEST(Binding, PlayoutGuardHoldsExternalPlayoutAndChecksCounts) {
    auto device = std::make_shared<Device>();
    {
        PlayoutGuard guard(device);
        EXPECT_TRUE(device->external);
        std::vector<std::int16_t> odd(961, 1);
        EXPECT_FALSE(guard.pull(odd.data(), odd.size(), 48000, 2));
        EXPECT_EQ(odd, std::vector<std::int16_t>(961, 1));  // left as it was
        std::vector<std::int16_t> thirds(1000, 1);
        EXPECT_FALSE(guard.pull(thirds.data(), thirds.size(), 48000, 3));
        EXPECT_EQ(thirds, std::vector<std::int16_t>(1000, 1));
        EXPECT_FALSE(guard.pull(thirds.data(), thirds.size(), 48000, 0));
        std::vector<std::int16_t> even(960, 1);
        EXPECT_TRUE(guard.pull(even.data(), even.size(), 48000, 2));
        EXPECT_EQ(even[0], 7);
    }
    EXPECT_FALSE(device->external);
}

TEST(Binding, ExternalPlayoutStaysOnWhileAnyGuardHoldsTheDevice) {
    auto device = std::make_shared<Device>();
    auto first = std::make_unique<PlayoutGuard>(device);
    auto second = std::make_unique<PlayoutGuard>(device);
    second.reset();  // the engine that lost a race to start goes first
    EXPECT_TRUE(device->external) << "dropping one holder turned playout off under the other";
    first.reset();
    EXPECT_FALSE(device->external);
    PlayoutGuard again(device);
    EXPECT_TRUE(device->external);
}

TEST(Binding, DirectSourcePassesBlocksToEverySink) {
    auto source = NativeAudioSource::create({}, 48000, 1, 0);
    auto a = std::make_shared<Sink>();
    auto b = std::make_shared<Sink>();
    source->add_sink(a);
    source->add_sink(b);
    std::vector<std::int16_t> block(480, 3);
    EXPECT_TRUE(source->capture_frame(block.data(), 480, 48000, 1, 480, nullptr, nullptr));
    source->remove_sink(b.get());
    EXPECT_TRUE(source->capture_frame(block.data(), 480, 48000, 1, 480, nullptr, nullptr));
    EXPECT_EQ(a->got.size(), 2U);
    EXPECT_EQ(b->got.size(), 1U);
}

TEST(Binding, QueuedSourceRefusesWhatDoesNotFitOrWhilePending) {
    completions = 0;
    auto source = NativeAudioSource::create({}, 48000, 1, 20);  // 960 samples, room for twice that
    EXPECT_EQ(source->queue_size_samples(), 960U);
    auto sink = std::make_shared<Sink>();
    source->add_sink(sink);
    std::vector<std::int16_t> block(480, 1);
    EXPECT_TRUE(source->capture_frame(block.data(), 480, 48000, 1, 480, nullptr, &complete));
    EXPECT_TRUE(source->capture_frame(block.data(), 480, 48000, 1, 480, nullptr, &complete));
    EXPECT_EQ(completions, 2);  // up to the queue size: completes at once
    EXPECT_TRUE(source->capture_frame(block.data(), 480, 48000, 1, 480, nullptr, &complete));
    EXPECT_EQ(completions, 2);  // above it: pending until drained
    EXPECT_FALSE(source->capture_frame(block.data(), 480, 48000, 1, 480, nullptr, &complete));  // pending
    source->drain_queue_once();
    EXPECT_EQ(completions, 3);
    ASSERT_EQ(sink->got.size(), 1U);
    EXPECT_EQ(sink->got[0], std::vector<std::int16_t>(480, 1));
    std::vector<std::int16_t> big(1921 - 960, 1);
    EXPECT_FALSE(source->capture_frame(big.data(), big.size(), 48000, 1, 961, nullptr, &complete));   // over twice
    EXPECT_TRUE(source->capture_frame(big.data(), big.size() - 1, 48000, 1, 960, nullptr, nullptr));  // exactly
    // Drained below 10 ms: the sinks hear 10 ms of silence, the rest waits.
    for (int i = 0; i < 5; ++i) source->drain_queue_once();
    ASSERT_EQ(sink->got.size(), 6U);
    EXPECT_EQ(sink->got[4], std::vector<std::int16_t>(480, 1));
    EXPECT_EQ(sink->got[5], std::vector<std::int16_t>(480, 0));
}

TEST(BindingDeathTest, QueueSizeMustBeWholeTensOfMilliseconds) {
    EXPECT_DEATH(NativeAudioSource::create({}, 48000, 1, 15), "queue_size_ms must be a multiple of 10");
    EXPECT_EQ(NativeAudioSource::create({}, 48000, 1, 100)->queue_size_samples(), 4800U);
}

TEST(Binding, RuntimeNeedsAFactoryAndRemembersZeroPlayoutDelay) {
    Runtime::install_factory(nullptr);
    auto none = Runtime::global();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "no WebRTC runtime is installed");
    EXPECT_FALSE(Runtime::request_zero_playout_delay());
    EXPECT_TRUE(Runtime::zero_playout_delay_requested());
}

namespace {

class FakeRuntime final : public Runtime {
public:
    explicit FakeRuntime(bool zero_playout_delay) : zero_playout_delay_(zero_playout_delay) {}
    std::shared_ptr<AudioDevice> audio_device() override { return nullptr; }
    std::unique_ptr<AudioProcessingModule> new_audio_processing(bool, bool, bool, bool) override { return nullptr; }
    bool has_zero_playout_delay() const override { return zero_playout_delay_; }

private:
    bool zero_playout_delay_;
};

}  // namespace

// The request is refused (and not recorded) only while a runtime built without the
// option lives; otherwise it is recorded and every later runtime is built with it.
TEST(Binding, ZeroPlayoutDelayIsRefusedOnlyByALiveRuntimeBuiltWithoutIt) {
    std::optional<bool> built_with;  // what the next runtime is built with, else the request
    std::vector<bool> asked;
    Runtime::install_factory([&](bool zero_playout_delay) -> std::shared_ptr<Runtime> {
        asked.push_back(zero_playout_delay);
        return std::make_shared<FakeRuntime>(built_with.value_or(zero_playout_delay));
    });
    built_with = false;
    auto without = Runtime::global();
    ASSERT_TRUE(without);
    const bool before = Runtime::zero_playout_delay_requested();
    EXPECT_TRUE(Runtime::request_zero_playout_delay());
    EXPECT_EQ(Runtime::zero_playout_delay_requested(), before);
    without->reset();

    built_with = true;
    auto with = Runtime::global();
    ASSERT_TRUE(with);
    EXPECT_FALSE(Runtime::request_zero_playout_delay());
    EXPECT_TRUE(Runtime::zero_playout_delay_requested());
    with->reset();

    built_with.reset();
    EXPECT_FALSE(Runtime::request_zero_playout_delay());
    auto next = Runtime::global();
    ASSERT_TRUE(next);
    EXPECT_TRUE((*next)->has_zero_playout_delay());
    EXPECT_TRUE(asked.back());
    next->reset();
    Runtime::install_factory(nullptr);
}

// A runtime without an engine that counts how many live.
struct CountedRuntime final : Runtime {
    explicit CountedRuntime(int& alive) : alive_(alive) { ++alive_; }
    ~CountedRuntime() override { --alive_; }
    std::shared_ptr<AudioDevice> audio_device() override { return nullptr; }
    std::unique_ptr<AudioProcessingModule> new_audio_processing(bool, bool, bool, bool) override { return nullptr; }
    bool has_zero_playout_delay() const override { return false; }
    int& alive_;
};

TEST(Binding, TheRuntimeIsMadeOnceWhileHeldAndItsMakingAndReleaseAreLogged) {
    auto log = oru::base::logger("rtc_engine::peer_runtime");
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    ring->set_pattern("%l|%v");
    log->sinks().push_back(ring);
    const auto level = log->level();
    log->set_level(spdlog::level::debug);
    int alive = 0;
    int made = 0;
    Runtime::install_factory([&](bool) {
        ++made;
        return std::make_shared<CountedRuntime>(alive);
    });
    auto lines = [&] {
        auto out = ring->last_formatted();
        for (auto& line : out)
            if (line.ends_with("\n")) line.pop_back();
        return out;
    };
    {
        auto first = Runtime::global();
        auto second = Runtime::global();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->get(), second->get());
        EXPECT_EQ(made, 1);
        EXPECT_EQ(lines(), std::vector<std::string>{"debug|PeerRuntime::new()"});
        EXPECT_EQ(Runtime::current(), *first);
    }
    // Both holders gone: the runtime went with them, after its line.
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(Runtime::current());
    EXPECT_EQ(lines(), (std::vector<std::string>{"debug|PeerRuntime::new()", "debug|PeerRuntime::drop()"}));
    auto again = Runtime::global();
    ASSERT_TRUE(again);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"debug|PeerRuntime::new()", "debug|PeerRuntime::drop()",
                                                 "debug|PeerRuntime::new()"}));
    again->reset();
    Runtime::install_factory(nullptr);
    log->set_level(level);
    std::erase(log->sinks(), ring);
}

// The engine's own lines lose one trailing line break and become debug records; the
// rest of the text is kept as it came.
TEST(EngineLog, OneTrailingLineBreakIsRemoved) {
    auto log = oru::base::logger("webrtc_binding");
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    ring->set_pattern("%l|%v");
    log->sinks().push_back(ring);
    const auto level = log->level();
    log->set_level(spdlog::level::debug);
    const std::pair<std::string, std::string> cases[] = {
        {"a line\r\n", "a line"}, {"two\n\n", "two\n"}, {"\n", ""}, {"lone cr\r", "lone cr\r"}, {"plain", "plain"}};
    for (const auto& [in, out] : cases) forward_engine_log_line(in);
    log->set_level(spdlog::level::info);
    forward_engine_log_line("not written below debug\n");
    log->set_level(level);
    std::erase(log->sinks(), ring);
    const auto lines = ring->last_formatted();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto line = lines[i];
        // The sink ends each record with its own line break.
        if (line.ends_with("\n")) line.pop_back();
        EXPECT_EQ(line, "debug|" + cases[i].second) << i;
    }
}
