/*
 * Checks how audio devices are found, opened, reopened and listed, and how a one-shot sound is
 * turned into output frames, against a scripted device layer instead of real hardware. The fixture
 * puts the sending ends of the queues into the context given to the open calls and keeps the
 * receiving ends, so a test makes a call and then reads what it queued. The fake layer counts
 * opens and keeps the callbacks and the notifier it is handed, which lets a test play the part of
 * the device. Where a watcher is spawned, it shares the fake with the test, and the fake's mutex
 * and condition variable order the two.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "fake_runtime.hpp"
#include "oru/media_engine/audio/devices.hpp"

using namespace oru::media_engine::audio;
using namespace std::chrono_literals;

namespace {

// Starting succeeds at once and no audio thread stands behind the stream: a stored callback runs
// only if a test calls it.
struct FakeStream final : AudioStream {
    [[nodiscard]] std::expected<void, std::string> start() override { return {}; }
    CaptureCallback capture;
    PlaybackCallback playback;
    StreamErrorCallback error;
};

// A device layer with scripted devices; counts opens per direction.
struct FakeHost final : DeviceHost {
    std::string host_name() const override { return "pulse"; }
    // An empty default name stands for a machine with no such device. The name is not looked up in
    // the maps, so a test that sets a default must also script that device.
    std::optional<DeviceInfo> default_device(bool input) override {
        std::lock_guard lock(mutex);
        const auto& name = input ? default_input : default_output;
        if (name.empty()) return std::nullopt;
        return DeviceInfo{name, name};
    }
    // Takes the bare device name: the maps hold "usb", not "pulse:usb", so the host prefix has to
    // be gone by the time this is called.
    std::optional<DeviceInfo> find_device(bool input, const std::string& name) override {
        std::lock_guard lock(mutex);
        if (!(input ? inputs : outputs).contains(name)) return std::nullopt;
        return DeviceInfo{name, name};
    }
    [[nodiscard]] std::expected<std::vector<DeviceInfo>, std::string> list_devices(bool input) override {
        std::lock_guard lock(mutex);
        if (list_fails) return std::unexpected(std::string("enumeration failed"));
        std::vector<DeviceInfo> out;
        // The map hands its entries out sorted by name, so "mic" comes before "usb" whatever the
        // order they were added in; the listing test relies on those positions.
        for (const auto& [name, format] : input ? inputs : outputs) out.push_back({name, "Nice " + name});
        return out;
    }
    bool list_fails = false;
    [[nodiscard]] std::expected<StreamFormat, std::string> default_format(bool input, const DeviceInfo& d) override {
        std::lock_guard lock(mutex);
        // `at` throws for a name that was never scripted, so a wrong device shows up as an
        // exception rather than as a made-up format.
        return (input ? inputs : outputs).at(d.name);
    }
    [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, std::string> build_input(
        const DeviceInfo& d, const StreamFormat&, CaptureCallback data, StreamErrorCallback error) override {
        std::lock_guard lock(mutex);
        ++input_opens;
        last_input = d.name;
        auto s = std::make_unique<FakeStream>();
        s->capture = std::move(data);
        s->error = std::move(error);
        // The stream is about to be handed to the caller, so the host keeps its own copy of the
        // error callback; through it a test can still raise a stream error later.
        input_error = s->error;
        return s;
    }
    [[nodiscard]] std::expected<std::unique_ptr<AudioStream>, std::string> build_output(
        const DeviceInfo& d, const StreamFormat& f, PlaybackCallback data, StreamErrorCallback error) override {
        std::lock_guard lock(mutex);
        // Recorded before the refusal below, so this list holds the attempted rates, while
        // `output_opens` counts only the streams that were built.
        built_rates.push_back(f.rate);
        if (refuse_48k && f.rate == 48000) return std::unexpected(std::string("rate refused"));
        ++output_opens;
        last_output = d.name;
        last_output_channels = f.channels;
        auto s = std::make_unique<FakeStream>();
        s->playback = std::move(data);
        s->error = std::move(error);
        // Wakes a test waiting for the watcher to reopen the output; the count it waits on was
        // changed under the same mutex.
        cv.notify_all();
        return s;
    }
    [[nodiscard]] std::expected<std::shared_ptr<void>, std::string> watch(DeviceRequestQueue::Sender sink) override {
        std::lock_guard lock(mutex);
        notifier = sink;
        cv.notify_all();
        // An empty pointer is still a success here: there is no subscription to keep alive, and
        // notifications come from the test through `notifier`.
        return std::shared_ptr<void>();
    }

    // Guards the scripted state and the counters, since the watcher may call the host from its own
    // thread while a test waits on `cv`.
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, StreamFormat> inputs, outputs;
    std::string default_input, default_output, last_input, last_output;
    int input_opens = 0, output_opens = 0;
    std::uint16_t last_output_channels = 0;
    std::vector<std::uint32_t> built_rates;
    bool refuse_48k = false;
    DeviceRequestQueue::Sender notifier;
    StreamErrorCallback input_error;
};

// Gives each test fresh queues, a context and two inputs that differ in channels and rate, so the
// format that arrives also tells which device was opened.
struct DevicesFixture : ::testing::Test {
    void SetUp() override {
        oru::test::install_fake_runtime();
        auto [cs, cr] = CommandQueue::make();
        commands = std::move(cr);
        auto [es, er] = MediaEventQueue::make();
        events = std::move(er);
        auto [ds, dr] = DeviceRequestQueue::make();
        requests = std::move(dr);
        context = DeviceContext{cs, es, ds, std::make_shared<EngineShared>(), std::make_shared<WakeSignal>(), nullptr};
        host.inputs["mic"] = {2, 44100, SampleFormat::F32};
        host.inputs["usb"] = {1, 48000, SampleFormat::F32};
        host.outputs["speakers"] = {2, 44100, SampleFormat::F32};
        host.default_input = "mic";
        host.default_output = "speakers";
    }
    CommandQueue::Receiver commands;
    MediaEventQueue::Receiver events;
    DeviceRequestQueue::Receiver requests;
    DeviceContext context;
    FakeHost host;
    DeviceStreams streams;
};

}  // namespace

// An id is the host name, a colon and the device name, with the host compared regardless of case.
// A missing prefix, another host and an unknown device all give the same error, which carries the
// id as it was passed in.
TEST_F(DevicesFixture, DeviceIdsNeedTheHostName) {
    EXPECT_TRUE(find_audio_device(host, true, "PULSE:usb").has_value());
    const char* bad[] = {"usb", "alsa:usb", "pulse:gone"};
    for (const char* id : bad)
        EXPECT_EQ(find_audio_device(host, true, id).error(), VoiceError::device_not_found(id)) << id;
}

// A chosen device that cannot be found is no failure: the default is opened in its place and
// `input_fell_back` records it. That flag later decides whether a change of the default concerns
// this stream.
TEST_F(DevicesFixture, MissingChosenDeviceFallsBackAndReturnsLater) {
    streams.input_device = "pulse:usb";
    ASSERT_TRUE(open_capture_device(host, context, streams).has_value());
    EXPECT_EQ(host.last_input, "usb");
    EXPECT_FALSE(streams.input_fell_back);
    streams.input_device = "no-colon";
    ASSERT_TRUE(open_capture_device(host, context, streams).has_value());
    EXPECT_EQ(host.last_input, "mic");
    EXPECT_TRUE(streams.input_fell_back);
    // The capture ring follows the device rate: 44100 / 5.
    EngineCommand cmd;
    SetCaptureStream* last = nullptr;
    std::vector<EngineCommand> seen;
    while (commands.try_receive(cmd)) seen.push_back(std::move(cmd));
    // Taken only after the queue is drained, because a growing vector moves its elements and would
    // leave an earlier pointer dangling. Both opens queued commands; the last one belongs to
    // "mic".
    last = std::get_if<SetCaptureStream>(&seen.back());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->rate, 44100U);
    EXPECT_EQ(last->reader.capacity(), 8820U);
}

// The failed open sets `input_failed`, and the next open that works reports the recovery. The
// second successful open finds nothing to recover from, so just one event is queued.
TEST_F(DevicesFixture, NoDeviceFailsAndRecoveryIsReportedOnce) {
    host.default_input.clear();
    auto r = open_capture_device(host, context, streams);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "no input audio device available");
    EXPECT_TRUE(streams.input_failed);
    host.default_input = "mic";
    ASSERT_TRUE(open_capture_device(host, context, streams).has_value());
    ASSERT_TRUE(open_capture_device(host, context, streams).has_value());
    MediaEvent ev;
    ASSERT_TRUE(events.try_receive(ev));
    EXPECT_TRUE(std::get<DeviceRecovered>(ev).input);
    EXPECT_FALSE(events.try_receive(ev));
}

TEST_F(DevicesFixture, PlaybackTriesFortyEightKhzFirstThenTheDeviceRate) {
    host.refuse_48k = true;
    // A device that claims zero channels is opened with one.
    host.outputs["speakers"].channels = 0;
    ASSERT_TRUE(open_playback_device(host, context, streams).has_value());
    EXPECT_EQ(host.built_rates, (std::vector<std::uint32_t>{48000, 44100}));
    EXPECT_EQ(host.last_output_channels, 1);
    // U8 is not a supported output format, so this open fails, but by then the stream from the
    // first open has already been let go.
    host.outputs["speakers"] = {2, 48000, SampleFormat::U8};
    auto r = open_playback_device(host, context, streams);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "unsupported audio format: output U8");
    EXPECT_FALSE(streams.output_stream);  // the old stream stays closed
}

TEST_F(DevicesFixture, CaptureCallbackAveragesChannelsAndCountsOverflow) {
    auto [w, r] = make_ring<float>(500);
    CaptureWriter writer{std::move(w), context.shared, context.wake};
    // 480 stereo frames and one sample over: the odd sample makes no whole frame and must not be
    // turned into output.
    std::vector<float> stereo(961);
    for (std::size_t i = 0; i + 1 < 960; i += 2) {
        stereo[i] = 0.5F;
        stereo[i + 1] = 0.25F;
    }
    // Each frame becomes (0.5 + 0.25) / 2 = 0.375, and the latency is 100 - 95 = 5 ms. The 480
    // results fit the ring of 500, so nothing overflows yet.
    capture_callback(writer, stereo, 2, StreamTiming{100ms, 95ms});
    EXPECT_EQ(context.shared->capture_overflow.load(), 0U);
    std::vector<float> out(480);
    // Empties the ring, so the overflow counted further down comes from the next two calls alone:
    // the first fills 480 of 500 places, the second finds 20 left.
    EXPECT_EQ(r.read(out), 480U);
    EXPECT_EQ(out[0], 0.375F);
    EXPECT_FLOAT_EQ(context.shared->capture_latency_ms.load(), 5.0F);
    // Capture instant after the callback instant: latency unchanged.
    capture_callback(writer, stereo, 2, StreamTiming{100ms, 120ms});
    EXPECT_FLOAT_EQ(context.shared->capture_latency_ms.load(), 5.0F);
    capture_callback(writer, stereo, 2, StreamTiming{});
    EXPECT_EQ(context.shared->capture_overflow.load(), 460U);  // 20 + 480 room of 500 → 460 dropped
}

TEST(DeviceWatcher, ReopenPlanTable) {
    using R = DeviceRequest;
    struct Case {
        std::vector<R> batch;
        bool input_chosen, input_fell_back, input_failed, output_chosen;
        bool want_in, want_out, want_shutdown;
    };
    // A changed default matters only to a stream that follows it: one with no chosen device, or
    // one that fell back. A general device change reopens an input that had failed, an explicit
    // request reopens even a chosen device, and a shutdown in the batch cancels the reopens beside
    // it.
    const Case cases[] = {
        {{R::DefaultOutputChanged, R::DevicesChanged}, false, false, false, false, false, true, false},
        {{R::DefaultInputChanged}, true, false, false, true, false, false, false},
        {{R::DefaultInputChanged}, true, true, false, true, true, false, false},
        {{R::DevicesChanged}, true, false, true, true, true, false, false},
        {{R::ReopenOutput, R::Shutdown}, false, false, false, false, false, false, true},
        {{R::ReopenInput}, true, false, false, true, true, false, false},
    };
    for (const auto& c : cases) {
        DeviceStreams s;
        // The plan is made without a host, so the id need not name a device that exists; what
        // counts is that one is set.
        if (c.input_chosen) s.input_device = "pulse:a";
        if (c.output_chosen) s.output_device = "pulse:b";
        s.input_fell_back = c.input_fell_back;
        s.input_failed = c.input_failed;
        const ReopenPlan plan = plan_reopen(c.batch, s);
        EXPECT_EQ(plan.input, c.want_in);
        EXPECT_EQ(plan.output, c.want_out);
        EXPECT_EQ(plan.shutdown, c.want_shutdown);
    }
}

TEST_F(DevicesFixture, WatcherMergesABurstIntoOneReopen) {
    // The host is a member of the fixture, so the deleter does nothing; an ordinary shared pointer
    // would delete an object it does not own.
    auto shared_host = std::shared_ptr<FakeHost>(&host, [](FakeHost*) {});
    auto [es, er] = MediaEventQueue::make();
    auto engine = spawn_device_watcher(shared_host, EngineConfig{std::nullopt, std::nullopt, {}}, es);
    ASSERT_TRUE(engine.has_value());
    // Read without waiting: the first opens are done by the time the spawn returns.
    EXPECT_EQ(host.input_opens, 1);
    EXPECT_EQ(host.output_opens, 1);
    DeviceRequestQueue::Sender notifier;
    {
        std::unique_lock lock(host.mutex);
        // The watcher may subscribe only after the spawn has returned, so the test waits for the
        // sender. It then copies it, so that the sends below happen without the host's mutex held.
        ASSERT_TRUE(host.cv.wait_for(lock, 5s, [&] { return static_cast<bool>(host.notifier); }));
        notifier = host.notifier;
    }
    notifier.send(DeviceRequest::DefaultOutputChanged);
    notifier.send(DeviceRequest::DefaultOutputChanged);
    notifier.send(DeviceRequest::DevicesChanged);
    // A stream error other than under/overrun asks for a reopen of input.
    host.input_error(StreamErrorKind::BufferOverrun, "overrun");
    std::unique_lock lock(host.mutex);
    EXPECT_TRUE(host.cv.wait_for(lock, 5s, [&] { return host.output_opens >= 2; }));
    // Three notifications, one more open: 1 at the start plus 1 for the whole burst. The input
    // stays at 1, as neither the overrun nor a device change reopens a working input.
    EXPECT_EQ(host.output_opens, 2);
    EXPECT_EQ(host.input_opens, 1);
}

#include "oru/media_engine/audio/one_shot.hpp"

// The buffer is 7200 samples of silence followed by the sound: 7200 + 37200 = 44400. The ratio is
// 48000 / 44100, the buffer step per output frame, and 44400 / 1.0884354 is about 40792.5, cut
// down to 40792 frames.
TEST(OneShot, CursorInterpolatesAndSizesAt44100) {
    std::vector<float> sound(37200, 0.5F);
    OneShotCursor c = make_one_shot_cursor(sound, 44100, 2);
    EXPECT_EQ(c.buffer.size(), 44400U);
    EXPECT_EQ(c.ratio, 1.0884354F);
    EXPECT_EQ(one_shot_frames(c), 40792U);
    // Neighbouring samples get clearly different values, so reading from the wrong index would
    // change the result: the expected value is about 0.089 of the way from 0 to 0.5, or 0.044.
    c.buffer[7200] = 1.0F;
    c.buffer[7201] = 0.0F;
    c.frame = 6616;  // p ≈ 7201.09: between buffer[7201] = 0 and buffer[7202] = 0.5
    std::vector<float> out(4);
    one_shot_fill(c, out);
    // Computed in float, as the ratio is, so that the expected fraction carries the same rounding
    // as the position under test.
    const float p = 6616.0F * c.ratio;
    ASSERT_GT(p, 7201.0F);
    ASSERT_LT(p, 7202.0F);
    EXPECT_FLOAT_EQ(out[0], 0.5F * (p - 7201.0F));
    EXPECT_EQ(out[0], out[1]);
    // Past the end: silence; the very last sample is taken as is.
    c.frame = 44399;
    c.ratio = 1.0F;
    std::vector<float> tail(2);
    one_shot_fill(c, tail);
    EXPECT_EQ(tail[0], 0.5F);
    one_shot_fill(c, tail);
    EXPECT_EQ(tail[0], 0.0F);
}

// At 48000 the step is 1 and the samples come out unaltered after 7200 silent frames. A channel
// count of 0 is taken as 1, so 7202 output values are 7202 frames.
TEST(OneShot, UnchangedAt48000AndLeadInIsSilent) {
    std::vector<float> sound{0.25F, -0.25F};
    OneShotCursor c = make_one_shot_cursor(sound, 48000, 0);
    EXPECT_EQ(c.ratio, 1.0F);
    EXPECT_EQ(c.channels, 1U);
    std::vector<float> out(7202);
    one_shot_fill(c, out);
    EXPECT_EQ(out[7199], 0.0F);
    EXPECT_EQ(out[7200], 0.25F);
    EXPECT_EQ(out[7201], -0.25F);
}

TEST_F(DevicesFixture, OneShotHasNoFallBackAndNeedsADefault) {
    std::vector<float> sound(10, 0.1F);
    auto gone = play_effect_once(host, std::string("pulse:gone"), sound);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text(), "audio device not found: pulse:gone");
    host.default_output.clear();
    auto none = play_effect_once(host, std::nullopt, sound);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "no output audio device available");
    // Neither failure got as far as building a stream; the count moves only with the successful
    // play below.
    EXPECT_EQ(host.output_opens, 0);
    host.default_output = "speakers";
    EXPECT_TRUE(play_effect_once(host, std::nullopt, sound).has_value());
    EXPECT_EQ(host.output_opens, 1);
}

// Missing devices do not stop the engine from starting. Each direction reports its own error,
// input first, and both are already queued when the spawn returns, since the loop below does not
// wait.
TEST_F(DevicesFixture, EngineStartsWithoutAnyDeviceAndReportsBoth) {
    host.default_input.clear();
    host.default_output.clear();
    auto shared_host = std::shared_ptr<FakeHost>(&host, [](FakeHost*) {});
    auto [es, er] = MediaEventQueue::make();
    auto engine = spawn_device_watcher(shared_host, EngineConfig{std::nullopt, std::nullopt, {}}, es);
    ASSERT_TRUE(engine.has_value());
    std::vector<std::pair<std::string, bool>> errors;
    MediaEvent ev;
    while (er.try_receive(ev))
        if (auto* e = std::get_if<DeviceErrorEvent>(&ev)) errors.emplace_back(e->message, e->input);
    const std::vector<std::pair<std::string, bool>> want{{"no input audio device available", true},
                                                         {"no output audio device available", false}};
    EXPECT_EQ(errors, want);
    // The watcher shares these streams, so their flags are read under the streams' own mutex.
    std::lock_guard lock((*engine)->device_streams()->mutex);
    EXPECT_TRUE((*engine)->device_streams()->input_failed);
    EXPECT_TRUE((*engine)->device_streams()->output_failed);
}

TEST_F(DevicesFixture, ReopenTakesTheNewChoice) {
    auto shared_host = std::shared_ptr<FakeHost>(&host, [](FakeHost*) {});
    auto [es, er] = MediaEventQueue::make();
    auto engine = spawn_device_watcher(shared_host, EngineConfig{std::nullopt, std::nullopt, {}}, es);
    ASSERT_TRUE(engine.has_value());
    ASSERT_TRUE(reopen_input_device(**engine, std::string("pulse:usb")).has_value());
    EXPECT_EQ(host.last_input, "usb");
    // The new choice is kept in the engine's configuration as well as in the device streams,
    // checked further down.
    EXPECT_EQ((*engine)->config().input_device, std::optional<std::string>("pulse:usb"));
    host.default_output.clear();
    auto r = reopen_output_device(**engine, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "no output audio device available");
    std::lock_guard lock((*engine)->device_streams()->mutex);
    EXPECT_EQ((*engine)->device_streams()->input_device, std::optional<std::string>("pulse:usb"));
    // The output opened at the start is gone although its replacement failed: a failed reopen
    // leaves no stream rather than the old one.
    EXPECT_FALSE((*engine)->device_streams()->output_stream);
}

// Listed ids carry the host prefix and can be passed straight back to the lookup, while the name
// shown is the device's readable one. A listing error from the host is passed on with its text
// behind a common prefix.
TEST_F(DevicesFixture, ListingGivesIdsThatFindAccepts) {
    auto inputs = list_input_devices(host);
    ASSERT_TRUE(inputs.has_value());
    ASSERT_EQ(inputs->size(), 2U);
    EXPECT_EQ((*inputs)[0].id, "pulse:mic");
    EXPECT_EQ((*inputs)[0].name, "Nice mic");
    EXPECT_TRUE((*inputs)[0].is_default);
    EXPECT_FALSE((*inputs)[1].is_default);
    for (const auto& e : *inputs) EXPECT_TRUE(find_audio_device(host, true, e.id).has_value()) << e.id;
    host.list_fails = true;
    auto failed = list_output_devices(host);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "audio device error: enumeration failed");
}
