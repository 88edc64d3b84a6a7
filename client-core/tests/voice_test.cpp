// The voice side of the client: push-to-talk, the engine slot and the level stream,
// shutdown order, self mute and deafen, media events, voice rooms, the direct share's
// end, the peer-connection driver slots and the voice part of handle release.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <future>

#include <fmt/format.h>

#include "client_support.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/wire/gateway.hpp"
#include "voice_fakes.hpp"
#include "media_state.hpp"
#include "raw_server.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using m::Snowflake;
using oru::test::ClientHarness;
using namespace std::chrono_literals;

namespace {

// What a fake engine was told, shared with the test after the engine is gone.
struct EngineLog {
    // Guards calls alone. The flags are atomics, so a test reads them from its own thread without
    // the lock. Nothing guards on_destroy, so it has to be set before the engine can go away.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> ptt{false};
    std::atomic<bool> capture_muted{false};
    std::atomic<bool> output_muted{false};
    // Runs first in the fake engine's destructor, before destroyed turns true, so a test can look
    // at the client's state at the very moment the engine goes. Left empty, it is skipped.
    std::function<void()> on_destroy;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Hands out a copy made under the lock, so a test can compare the list while the engine may
    // still be adding to it.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Writes through to a log it shares with the test, so assertions still work once the client has
// dropped the engine. The two mute switches set their flags but add no entry to the call list, so
// tests that compare the whole list need not account for them.
class FakeEngine final : public cc::AudioEngineControl {
public:
    explicit FakeEngine(std::shared_ptr<EngineLog> log) : log_(std::move(log)) {}
    ~FakeEngine() override {
        if (log_->on_destroy) log_->on_destroy();
        log_->destroyed = true;
    }
    void set_ptt_pressed(bool pressed) override {
        log_->ptt = pressed;
        log_->add(pressed ? "ptt on" : "ptt off");
    }
    void set_capture_muted(bool muted) override { log_->capture_muted = muted; }
    void set_output_muted(bool muted) override { log_->output_muted = muted; }
    // A fixed reading: the level stream test compares an event's payload with exactly these three
    // values, so a change here has to be made there too.
    m::AudioLevels levels() const override { return {-20.0F, -30.0F, true}; }
    void stop_capture_feed() override { log_->add("capture feed stopped"); }
    void queue_sound_effect(std::uint8_t set, std::uint8_t sound, float volume) override {
        log_->add(fmt::format("effect {} {} {}", set, sound, volume));
    }

private:
    std::shared_ptr<EngineLog> log_;
};

// Each run of the hook makes a new FakeEngine on the same log, so the log adds up over restarts.
// starts is kept as a bare pointer inside the hook: the counter has to outlive the client that
// holds the hooks.
cc::ClientHooks engine_hooks(std::shared_ptr<EngineLog> log, std::atomic<int>* starts = nullptr) {
    cc::ClientHooks hooks;
    hooks.start_audio_engine = [log, starts](const cc::ClientPtr&, cc::MediaEventSender, bool) {
        if (starts) ++*starts;
        return std::expected<cc::AudioEnginePtr, m::ClientError>(std::make_shared<FakeEngine>(log));
    };
    return hooks;
}

// Starts the engine, or turns the level stream on or off, as a command does: awaited
// on the client's strand.
[[nodiscard]] std::expected<cc::AudioEnginePtr, m::ClientError> start_engine(ClientHarness& h) {
    return h.run([](cc::ClientPtr c) { return c->start_audio_engine(); });
}
[[nodiscard]] std::expected<void, m::ClientError> toggle_levels(ClientHarness& h, bool on) {
    return h.run([on](cc::ClientPtr c) { return c->toggle_audio_levels(on); });
}

// A voice session reduced to what the client asks of it: whether it holds voice, and
// its room.
struct HeldVoice final : cc::VoiceBackend {
    // An atomic, since tests flip it from their own thread while the client may be asking. It is
    // independent of room: some tests claim to hold voice with no room, others set a room and
    // leave this false.
    std::atomic<bool> held{false};
    std::mutex mutex;
    cc::VoiceRoomHandle room;
    bool holds_voice() override { return held; }
    cc::VoiceRoomHandle voice_room() override {
        std::lock_guard lock(mutex);
        return room;
    }
    // The exchange hands the handle over and leaves null behind, so a second call gets null and
    // one room is not given to two closers.
    cc::VoiceRoomHandle release_voice_room() override {
        std::lock_guard lock(mutex);
        return std::exchange(room, nullptr);
    }
};

// Takes the hooks by value and returns them, so the backend can be added inside a constructor's
// initializer list.
cc::ClientHooks with_backend(cc::ClientHooks hooks, std::shared_ptr<cc::VoiceBackend> backend) {
    hooks.voice_backend = std::move(backend);
    return hooks;
}

struct VoiceHarness : ClientHarness {
    std::shared_ptr<EngineLog> log;
    std::shared_ptr<HeldVoice> voice;
    // The base class is built before the members, so the hooks take copies of both pointers and
    // the originals are moved into log and voice afterwards. By default each harness gets its own
    // log and backend; a test passes one in when it wants to keep hold of it itself.
    explicit VoiceHarness(std::shared_ptr<EngineLog> engine_log = std::make_shared<EngineLog>(),
                          std::shared_ptr<HeldVoice> held = std::make_shared<HeldVoice>())
        : ClientHarness({}, with_backend(engine_hooks(engine_log), held)),
          log(std::move(engine_log)),
          voice(std::move(held)) {}

    // Reads the flag on the client's strand, where client code changes it, rather than directly
    // from the test's thread.
    bool levels_subscribed() {
        return oru::test::on_client_strand(*client,
                                           [&] { return oru::test::media_state(*client).voice.levels_subscribed; });
    }
    // Signs in as user 1, the id that the speaking event of the media pump test is checked
    // against.
    void sign_in() { ClientHarness::sign_in("http://127.0.0.1:1", "t", oru::test::test_user(1, "me")); }
};

TEST(VoicePushToTalk, WithoutAnEngineOnlyTheFlagChanges) {
    VoiceHarness h;
    // From the input hook's own thread (here the test's): applied on the strand, after
    // which what the test posts there runs.
    h.client->set_push_to_talk_pressed(true);
    h.on_strand([] {});
    EXPECT_TRUE(
        oru::test::on_client_strand(*h.client, [&] { return oru::test::media_state(*h.client).voice.ptt_pressed; }));
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.client->audio_engine(); }), nullptr);
    // An engine told of the key would have logged "ptt on", so an empty log shows that the key
    // press neither started nor reached one.
    EXPECT_TRUE(h.log->all().empty());
}

TEST(VoicePushToTalk, ARunningEngineIsToldAndANewEngineStartsWithTheKeyState) {
    VoiceHarness h;
    // Pressed while no engine runs, so the press can reach the engine only through the state the
    // client remembers for the start.
    h.on_strand([&] { return h.client->set_push_to_talk_pressed(true); });
    ASSERT_TRUE(start_engine(h));
    EXPECT_TRUE(h.log->ptt);  // the key was already down when the engine started
    h.on_strand([&] { return h.client->set_push_to_talk_pressed(false); });
    EXPECT_FALSE(h.log->ptt);
    // Two entries in all: one when the start passes on the key already held, one for the release.
    // A second "ptt on" would mean the start told the engine twice.
    EXPECT_EQ(h.log->all(), (std::vector<std::string>{"ptt on", "ptt off"}));
    EXPECT_FALSE(h.client->preferences().ptt_binding.has_value());  // nothing saved
}

TEST(VoiceEngine, ABackendWithoutAnEngineRefusesToStartOne) {
    for (auto kind : {cc::AudioBackend::Kind::External, cc::AudioBackend::Kind::None}) {
        auto starts = std::make_shared<std::atomic<int>>(0);
        cc::ClientHooks hooks;
        hooks.start_audio_engine = [starts](const cc::ClientPtr&, cc::MediaEventSender,
                                            bool) -> std::expected<cc::AudioEnginePtr, m::ClientError> {
            ++*starts;
            // Worded differently from the refusal checked below, so the comparison also fails if
            // this hook's own error were the one that came back.
            return std::unexpected(m::ClientError::audio("should not be asked"));
        };
        ClientHarness h([kind](cc::ClientConfig& c) { c.audio_backend.kind = kind; }, hooks);
        // Asked through the level stream, which needs an engine: the refusal has to come back
        // through the toggle and leave the stream unsubscribed, with the hook not run at all.
        auto started = toggle_levels(h, true);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), m::ClientError::audio("no audio engine with this audio backend"));
        EXPECT_FALSE(oru::test::on_client_strand(
            *h.client, [&] { return oru::test::media_state(*h.client).voice.levels_subscribed; }));
        EXPECT_EQ(starts->load(), 0);
    }
}

TEST(VoiceEngine, TwoStartsShareOneEngine) {
    auto log = std::make_shared<EngineLog>();
    // Declared before the harness, since the hook keeps a pointer to it and locals are destroyed
    // in reverse order.
    std::atomic<int> starts{0};
    ClientHarness h({}, engine_hooks(log, &starts));
    auto first = start_engine(h);
    auto second = start_engine(h);
    ASSERT_TRUE(first && second);
    // Compares the pointers, so both callers have to hold the same object and not two engines that
    // look alike.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(starts, 1);
}

// Holds the calling thread like a sound server that takes the connection and then
// stops answering, until released; records the thread it held.
struct HeldSoundServer {
    // Guards entered, released and thread. All three are written under it before the condition
    // variable is notified.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::thread::id thread;

    // The wait gives the mutex up while it sleeps, which is what lets wait_entered and release
    // take it. released is not set back, so once it is true later holds on the same object pass
    // straight through. A test that needs two separate holds needs two objects.
    void hold() {
        std::unique_lock lock(mutex);
        entered = true;
        // A test may read this without the lock after wait_entered returned true, because the
        // mutex orders the two, as long as no second hold can be writing it at the same time.
        thread = std::this_thread::get_id();
        changed.notify_all();
        // The 10 s limit is for a test that fails before it calls release: the held thread then
        // goes on by itself, and the test ends instead of hanging.
        changed.wait_for(lock, 10s, [&] { return released; });
    }
    // Tests the flag and not just the wake-up, so it also returns true at once when the hold began
    // before this call. False means that nothing arrived within 5 s.
    bool wait_entered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return entered; });
    }
    void release() {
        {
            // Set under the lock, so a holder that has just found released false but is not asleep
            // yet cannot miss the change. The notify comes after the lock is given up, so the
            // woken thread need not wait for it.
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

TEST(VoiceEngine, AStartOrADeviceListHeldByTheSoundServerLeavesTheRuntimeThreadFree) {
    const struct Case {
        const char* name;
        // Each call blocks on a future that the strand has to complete, so it must run on a thread
        // other than the runtime's: there it would wait for work that only that thread can do.
        std::function<bool(const cc::ClientPtr&)> call;  // awaited on the strand: whether it succeeded
    } cases[] = {
        {"engine start",
         [](const cc::ClientPtr& c) {
             return asio::co_spawn(c->executor(), c->start_audio_engine(), asio::use_future).get().has_value();
         }},
        {"device lists",
         [](const cc::ClientPtr& c) {
             auto listed = asio::co_spawn(c->executor(), c->audio_device_lists(), asio::use_future).get();
             return listed && listed->inputs.size() == 1;
         }},
        {"level stream",
         [](const cc::ClientPtr& c) {
             return asio::co_spawn(c->executor(), c->toggle_audio_levels(true), asio::use_future).get().has_value();
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto server = std::make_shared<HeldSoundServer>();
        auto log = std::make_shared<EngineLog>();
        cc::ClientHooks hooks;
        // Both hooks hold on the same server, so one sequence of checks serves the three cases,
        // whichever hook a case reaches.
        hooks.start_audio_engine = [server, log](const cc::ClientPtr&, cc::MediaEventSender, bool) {
            server->hold();
            return std::expected<cc::AudioEnginePtr, m::ClientError>(std::make_shared<FakeEngine>(log));
        };
        hooks.list_audio_devices = [server]() -> std::expected<cc::AudioDevices, m::ClientError> {
            server->hold();
            // One input and no outputs, which is the count the device list case looks for.
            return cc::AudioDevices{{{"pulse:mic", "Microphone", true}}, {}};
        };
        ClientHarness h([](cc::ClientConfig& c) { c.audio_backend.kind = cc::AudioBackend::Kind::Devices; }, hooks);
        // A future from std::async waits for its thread when it is destroyed, and this one goes
        // before the client and the test's other locals. A failed assertion below therefore cannot
        // leave the thread using a client that is gone; the hold's own limit ends that wait.
        auto done = std::async(std::launch::async, [&] { return test.call(h.client); });
        ASSERT_TRUE(server->wait_entered());
        // The strand (and so the runtime's thread) answers while the sound server holds.
        auto answered = asio::post(h.client->executor(), asio::use_future([] { return true; }));
        EXPECT_EQ(answered.wait_for(2s), std::future_status::ready) << "the runtime thread waited on the sound server";
        // The call itself is still pending, which shows that the strand answered during the hold
        // and not after it.
        EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
        // Names the cause directly: the blocking hook has to run on some thread other than the one
        // that runs the client.
        EXPECT_NE(server->thread, h.runner.get_id());
        server->release();
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(done.get());
    }
}

// A start that comes while another waits on the sound server waits for that start's
// engine, without holding the runtime's thread: the devices are opened once.
TEST(VoiceEngine, ASecondStartWaitsForTheFirstsEngineAndOpensNothing) {
    auto server = std::make_shared<HeldSoundServer>();
    auto log = std::make_shared<EngineLog>();
    auto starts = std::make_shared<std::atomic<int>>(0);
    cc::ClientHooks hooks;
    hooks.start_audio_engine = [server, log, starts](const cc::ClientPtr&, cc::MediaEventSender, bool) {
        // Counted before the hold, so a second run of the hook would be counted even if it got
        // stuck there as well.
        ++*starts;
        server->hold();
        return std::expected<cc::AudioEnginePtr, m::ClientError>(std::make_shared<FakeEngine>(log));
    };
    ClientHarness h([](cc::ClientConfig& c) { c.audio_backend.kind = cc::AudioBackend::Kind::Devices; }, hooks);
    // Spawned with a future instead of through start_engine, which waits for the result: the
    // test's thread has to stay free to make the second start and then release the server.
    auto first = asio::co_spawn(h.client->executor(), h.client->start_audio_engine(), asio::use_future);
    ASSERT_TRUE(server->wait_entered());
    auto second = asio::co_spawn(h.client->executor(), h.client->start_audio_engine(), asio::use_future);
    auto answered = asio::post(h.client->executor(), asio::use_future([] { return true; }));
    EXPECT_EQ(answered.wait_for(2s), std::future_status::ready) << "the runtime thread waited";
    server->release();
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    // Pointer equality again: the second caller gets the engine that the first start opened.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(starts->load(), 1);
}

// An engine whose device opens are noted ("in mic-a", "out speakers"); an open of a
// device named in `held` waits on the sound server, one named in `broken` fails.
class DeviceEngine final : public oru::test::SilentAudioEngine {
public:
    DeviceEngine(std::shared_ptr<EngineLog> log, std::shared_ptr<HeldSoundServer> server)
        : log_(std::move(log)), server_(std::move(server)) {}
    [[nodiscard]] std::expected<void, std::string> reopen_input(std::optional<std::string> device) override {
        return open("in", device);
    }
    [[nodiscard]] std::expected<void, std::string> reopen_output(std::optional<std::string> device) override {
        return open("out", device);
    }
    // The device names are open to the test so that it can choose others before the client gets
    // the engine. They are read without a lock on the thread that opens the device, so they must
    // not change after that.
    std::string held = "mic-a";
    std::string broken = "mic-broken";

private:
    [[nodiscard]] std::expected<void, std::string> open(const std::string& side,
                                                        const std::optional<std::string>& device) {
        // No device chosen is logged as "default", so an open without a name still shows in the
        // list.
        const auto name = device.value_or("default");
        // The hold comes before the log entry, so the list shows the order in which the opens got
        // through, not the order in which they were asked for. Opening mic-a waits here and adds
        // "in mic-a" only after the release.
        if (name == held) server_->hold();
        log_->add(side + " " + name);
        // A failing open has already been logged by now, so the list holds attempts and not just
        // successes. The test expects this text unchanged inside the client's audio error.
        if (name == broken) return std::unexpected("no such device: " + name);
        return {};
    }
    std::shared_ptr<EngineLog> log_;
    std::shared_ptr<HeldSoundServer> server_;
};

struct DeviceHarness {
    std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
    std::shared_ptr<HeldSoundServer> server = std::make_shared<HeldSoundServer>();
    // The room connector is empty because the tests that use this harness change devices and join
    // no room.
    std::shared_ptr<cc::VoiceSession> session = std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{});
    // hooks() reads the three members above, and members are initialised in the order they are
    // declared. h has to stay below them: placed first, it would hand the client pointers that are
    // not built yet. It is also destroyed first, before the things its hooks use.
    ClientHarness h{[](cc::ClientConfig& c) { c.audio_backend.kind = cc::AudioBackend::Kind::Devices; }, hooks()};
    cc::ClientHooks hooks() {
        cc::ClientHooks out;
        out.voice_backend = session;
        // The init captures copy the two pointers, so the hook holds no reference to the harness
        // itself.
        out.start_audio_engine = [log = log, server = server](const cc::ClientPtr&, cc::MediaEventSender, bool) {
            return std::expected<cc::AudioEnginePtr, m::ClientError>(std::make_shared<DeviceEngine>(log, server));
        };
        return out;
    }
    // Builds fresh settings with just the two devices filled in, so an argument left out sends no
    // device for that side instead of repeating the last choice. It returns at once with a future,
    // so a test can have several changes under way.
    std::future<std::expected<void, m::ClientError>> apply(std::optional<std::string> input,
                                                           std::optional<std::string> output = std::nullopt) {
        m::AudioSettings settings;
        settings.input_device = std::move(input);
        settings.output_device = std::move(output);
        return asio::co_spawn(h.client->executor(), session->apply_audio_settings(h.client, settings),
                              asio::use_future);
    }
};

TEST(VoiceAudioSettings, ADeviceChangeHeldByTheSoundServerLeavesTheRuntimeFreeAndTheLastChangeWins) {
    DeviceHarness d;
    // Starts at once, because this harness's start hook does not hold; opening mic-a does.
    ASSERT_TRUE(start_engine(d.h));
    auto first = d.apply("mic-a");
    ASSERT_TRUE(d.server->wait_entered());
    auto answered = asio::post(d.h.client->executor(), asio::use_future([] { return true; }));
    EXPECT_EQ(answered.wait_for(2s), std::future_status::ready) << "the runtime thread waited on the sound server";
    EXPECT_NE(d.server->thread, d.h.runner.get_id());
    // A second change while the first still waits: it is stored at once, and its
    // device is opened after the first's.
    auto second = d.apply("mic-b");
    // The second change must still be waiting behind the first. The 300 ms also give the strand
    // time to store the new choice, which the next check reads.
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(d.h.client->preferences().audio.input_device, "mic-b");
    d.server->release();
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Both inputs were opened, in the order they were chosen. There is no "out" entry, because the
    // output has no device before or after either change and so is not reopened.
    EXPECT_EQ(d.log->all(), (std::vector<std::string>{"in mic-a", "in mic-b"}));
}

// A device chosen while the engine waits on the sound server to start finds no engine
// to open it on: the engine opens it once it runs, and the choice is not lost.
TEST(VoiceAudioSettings, ADeviceChosenWhileTheEngineStartsIsOpenedOnceItRuns) {
    auto log = std::make_shared<EngineLog>();
    auto server = std::make_shared<HeldSoundServer>();
    auto session = std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{});
    cc::ClientHooks hooks;
    hooks.voice_backend = session;
    hooks.start_audio_engine = [log, server](const cc::ClientPtr&, cc::MediaEventSender, bool) {
        server->hold();
        return std::expected<cc::AudioEnginePtr, m::ClientError>(std::make_shared<DeviceEngine>(log, server));
    };
    ClientHarness h([](cc::ClientConfig& c) { c.audio_backend.kind = cc::AudioBackend::Kind::Devices; }, hooks);
    auto started = asio::co_spawn(h.client->executor(), h.client->start_audio_engine(), asio::use_future);
    ASSERT_TRUE(server->wait_entered());
    m::AudioSettings settings;
    // Neither the held nor the broken name of DeviceEngine, so once it is asked for, this open
    // ends at once and succeeds.
    settings.input_device = "mic-z";
    auto applied =
        asio::co_spawn(h.client->executor(), session->apply_audio_settings(h.client, settings), asio::use_future);
    // The change has to finish while the start is still held. If it waited for the engine, this
    // would time out, since the release comes later.
    ASSERT_EQ(applied.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(applied.get());
    server->release();
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(started.get());
    // Read as soon as the start has completed, so opening the chosen device has to be part of the
    // start and not something that follows it.
    EXPECT_EQ(log->all(), (std::vector<std::string>{"in mic-z"}));
}

// A second choice made while the start's catch-up still opens the first one waits for
// it: the two opens never run side by side, and the device left open is the last one
// chosen, opened once.
TEST(VoiceAudioSettings, AChoiceMadeDuringTheStartsCatchUpOpensAfterItAndIsTheOneLeftOpen) {
    auto log = std::make_shared<EngineLog>();
    // Two servers, since a released one stays open: the first holds the start and the second holds
    // the reopen, and the test lets them go at different moments.
    auto starting = std::make_shared<HeldSoundServer>();
    auto reopening = std::make_shared<HeldSoundServer>();
    auto session = std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{});
    cc::ClientHooks hooks;
    hooks.voice_backend = session;
    hooks.start_audio_engine = [log, starting, reopening](const cc::ClientPtr&, cc::MediaEventSender, bool) {
        starting->hold();
        auto engine = std::make_shared<DeviceEngine>(log, reopening);
        // Replaces the usual mic-a, so that the catch-up's open is the one that waits while mic-y
        // goes straight through. Set before the engine is handed over.
        engine->held = "mic-z";
        return std::expected<cc::AudioEnginePtr, m::ClientError>(std::move(engine));
    };
    ClientHarness h([](cc::ClientConfig& c) { c.audio_backend.kind = cc::AudioBackend::Kind::Devices; }, hooks);
    auto apply = [&](const char* device) {
        m::AudioSettings settings;
        settings.input_device = device;
        return asio::co_spawn(h.client->executor(), session->apply_audio_settings(h.client, settings),
                              asio::use_future);
    };
    auto started = asio::co_spawn(h.client->executor(), h.client->start_audio_engine(), asio::use_future);
    ASSERT_TRUE(starting->wait_entered());
    // Completes while the start is still held: there is no engine to open mic-z on yet, so that
    // open is left to the catch-up.
    auto during_start = apply("mic-z");
    ASSERT_EQ(during_start.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(during_start.get());
    starting->release();
    ASSERT_TRUE(reopening->wait_entered());  // the catch-up opens mic-z and waits
    auto during_catch_up = apply("mic-y");
    EXPECT_EQ(during_catch_up.wait_for(300ms), std::future_status::timeout) << "opened beside the catch-up";
    reopening->release();
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(started.get());
    ASSERT_EQ(during_catch_up.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(during_catch_up.get());
    // mic-z is logged once its hold ends, so a mic-y opened beside it would have come first in
    // this list. One entry for each shows that neither device was opened twice.
    EXPECT_EQ(log->all(), (std::vector<std::string>{"in mic-z", "in mic-y"}));
}

TEST(VoiceAudioSettings, ADeviceThatDoesNotOpenIsReportedAndStopsTheChange) {
    // opened lists the attempts, a failing one included, with the input before the output. In the
    // second case mic-broken fails on the input side, so "out speakers" is missing although it was
    // asked for.
    const struct Case {
        const char* name;
        std::optional<std::string> input, output;
        std::vector<std::string> opened;
        // Three states: empty when no error is expected, true when the input fails and false when
        // the output fails.
        std::optional<bool> failed_input;  // the deviceError's side, none without one
    } cases[] = {
        {"both change", "mic-c", "speakers", {"in mic-c", "out speakers"}, std::nullopt},
        {"the input fails: the output is left", "mic-broken", "speakers", {"in mic-broken"}, true},
        {"the output fails", std::nullopt, "mic-broken", {"out mic-broken"}, false},
        {"nothing changes", std::nullopt, std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so the log and the stored devices of one case cannot reach
        // the next.
        DeviceHarness d;
        ASSERT_TRUE(start_engine(d.h));
        auto applied = d.apply(c.input, c.output);
        ASSERT_EQ(applied.wait_for(5s), std::future_status::ready);
        const auto result = applied.get();
        EXPECT_EQ(d.log->all(), c.opened);
        // Tests whether failed_input holds something, not what it holds. For the output case it
        // holds false, yet !c.failed_input is still false, so an error is expected there as well.
        EXPECT_EQ(result.has_value(), !c.failed_input);
        if (!c.failed_input) continue;
        EXPECT_EQ(result.error(), m::ClientError::audio("no such device: mic-broken"));
        auto error = d.h.wait_for(cc::ClientEventKind::deviceError);
        ASSERT_TRUE(error);
        EXPECT_EQ(std::get<cc::DeviceError>(error->payload).input, *c.failed_input);
        // The settings stay stored all the same.
        EXPECT_EQ(d.h.client->preferences().audio.output_device, c.output);
    }
}

TEST(VoiceLevels, LevelsFlowWhileSubscribedAndStopAtTheNextTickAfter) {
    VoiceHarness h;
    ASSERT_TRUE(toggle_levels(h, true));
    auto first = h.wait_for(cc::ClientEventKind::audioLevels);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<m::AudioLevels>(first->payload), (m::AudioLevels{-20.0F, -30.0F, true}));
    ASSERT_TRUE(h.wait_for(cc::ClientEventKind::audioLevels));  // and again 50 ms later

    ASSERT_TRUE(toggle_levels(h, false));
    // Read right after the toggle has returned, with no wait in between, so turning the stream off
    // has to release the engine before it completes.
    EXPECT_TRUE(h.log->destroyed);                             // nothing else needed the engine
    (void)h.wait_for(cc::ClientEventKind::audioLevels, 60ms);  // at most one tick in flight
    // Four tick lengths with no event. The 60 ms wait before it has taken up the single tick that
    // may still have been under way.
    EXPECT_FALSE(h.wait_for(cc::ClientEventKind::audioLevels, 200ms));
}

// Off and on again within one tick: the stream goes on at its one pace, not twice
// over from an old task that never saw it off.
TEST(VoiceLevels, OffAndOnAgainWithinATickLeavesOneStream) {
    VoiceHarness h;
    ASSERT_TRUE(toggle_levels(h, true));
    ASSERT_TRUE(h.wait_for(cc::ClientEventKind::audioLevels));
    // Three rounds with no pause between them: if each left an old task running, three more would
    // tick beside the current one, the four streams reckoned with below.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(toggle_levels(h, false));
        ASSERT_TRUE(toggle_levels(h, true));
    }
    (void)h.wait_for(cc::ClientEventKind::audioLevels, 60ms);  // a tick in flight
    int ticks = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until)
        if (h.wait_for(cc::ClientEventKind::audioLevels, 100ms)) ++ticks;
    // One stream ticks every 50 ms: about 20 in the second; four streams would be ~80.
    EXPECT_GT(ticks, 0);
    // The bound leaves 4 ticks above the 20 expected and lies well under the 40 that two streams
    // would give. The lower check asks for more than 0 and no more, so a slow machine does not
    // fail it.
    EXPECT_LE(ticks, 24);
}

TEST(VoiceLevels, WithoutAnEngineTheTaskKeepsTickingSilently) {
    VoiceHarness h;
    // Sets the flag directly, because toggle_audio_levels would start an engine, and this test
    // needs the stream to be on without one.
    oru::test::on_client_strand(*h.client, [&] { oru::test::media_state(*h.client).voice.levels_subscribed = true; });
    // The task is handed a weak pointer, so spawning it does not by itself keep the client alive.
    std::weak_ptr<cc::Client> weak = h.client;
    auto task = oru::base::spawn(h.client->executor(), cc::audio_levels_task(std::move(weak)));
    EXPECT_FALSE(h.wait_for(cc::ClientEventKind::audioLevels, 150ms));
    // The silence above must come from having nothing to read, not from the task having ended: an
    // ended task would not notice an engine that appears later.
    EXPECT_FALSE(task.is_finished());
    // An engine that appears later is read at the next tick.
    oru::test::on_client_strand(
        *h.client, [&] { oru::test::media_state(*h.client).engine = std::make_shared<FakeEngine>(h.log); });
    EXPECT_TRUE(h.wait_for(cc::ClientEventKind::audioLevels, 1s));
    // This task was spawned by the test and is not in the client's levels_task, so the test has to
    // end it.
    task.cancel();
}

TEST(VoiceShutdown, LevelsStopBeforeTheEngineGoesAndNothingFollows) {
    auto log = std::make_shared<EngineLog>();
    VoiceHarness h(log);
    // Starts out true, so the check after the shutdown also fails if the destructor callback never
    // ran.
    std::atomic<bool> subscribed_at_engine_end{true};
    cc::Client* raw = h.client.get();
    // Refers to locals of this test, which works because the shutdown below ends the engine while
    // they still exist.
    log->on_destroy = [&] {
        subscribed_at_engine_end =
            oru::test::on_client_strand(*raw, [&] { return oru::test::media_state(*raw).voice.levels_subscribed; });
    };
    ASSERT_TRUE(toggle_levels(h, true));
    // Gives the engine a second user beside the level stream. The shutdown has to clear both,
    // which is checked at the end together with the task slot.
    oru::test::on_client_strand(*h.client, [&] { oru::test::media_state(*h.client).voice.mic_test = true; });
    ASSERT_TRUE(h.wait_for(cc::ClientEventKind::audioLevels));

    // Waits for the whole shutdown, so the checks that follow see its final state and need no
    // waiting of their own.
    asio::co_spawn(h.client->executor(), h.client->shutdown(), asio::use_future).get();
    EXPECT_TRUE(log->destroyed);
    EXPECT_FALSE(subscribed_at_engine_end);
    EXPECT_FALSE(h.levels_subscribed());
    EXPECT_FALSE(oru::test::on_client_strand(*h.client, [&] {
        return oru::test::media_state(*h.client).voice.mic_test ||
               oru::test::media_state(*h.client).voice.levels_task.has_value();
    }));
    (void)h.drain();
    // The queue was emptied just before, so a level event seen here would be one sent after the
    // shutdown.
    EXPECT_FALSE(h.wait_for(cc::ClientEventKind::audioLevels, 150ms));
}

TEST(VoiceShutdown, AnEngineThatVoiceStillNeedsIsKept) {
    VoiceHarness h;
    ASSERT_TRUE(start_engine(h));
    h.voice->held = true;
    // The same call is made twice and only held changes in between: true keeps the engine and
    // false lets it go, so here the backend's answer decides.
    oru::test::on_client_strand(*h.client, [&] { return h.client->stop_voice_runtime(); });
    EXPECT_FALSE(h.log->destroyed);
    h.voice->held = false;
    oru::test::on_client_strand(*h.client, [&] { return h.client->stop_voice_runtime(); });
    EXPECT_TRUE(h.log->destroyed);
}

// The settings page turns its microphone test and level stream off as it closes, and
// a sign-out closes it after the session has ended: those commands must still reach
// the engine with no one signed in, or the microphone stays open on the sign-in screen.
TEST(VoiceSignOut, TheMicrophoneTestAndLevelsTurnOffOnceSignedOut) {
    VoiceHarness h;
    h.sign_in();
    // A session of the test's own, beside the HeldVoice that is this client's backend.
    // toggle_mic_test is given the client as an argument, so the session need not be installed for
    // it.
    auto session = std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{});
    ASSERT_TRUE(h.run([&](cc::ClientPtr c) { return session->toggle_mic_test(c, true); }));
    ASSERT_TRUE(toggle_levels(h, true));
    ASSERT_TRUE(h.wait_for(cc::ClientEventKind::audioLevels));
    h.run([](cc::ClientPtr c) -> asio::awaitable<int> {
        co_await c->sign_out(std::nullopt, true, false);
        co_return 0;
    });
    // A check of the test's own setup: without it the commands below might still be running with a
    // session.
    ASSERT_FALSE(h.on_strand([&] { return h.client->session_rest_handle().has_value(); }));

    // The two users of the engine are switched off one at a time: it has to outlive the first and
    // go with the second.
    ASSERT_TRUE(toggle_levels(h, false));
    EXPECT_FALSE(h.log->destroyed) << "the microphone test still needs the engine";
    ASSERT_TRUE(h.run([&](cc::ClientPtr c) { return session->toggle_mic_test(c, false); }));
    EXPECT_TRUE(h.log->destroyed) << "the microphone stayed open after the sign-out";
    // The destroyed flag shows that the engine object is gone; this shows that the client's own
    // slot is empty too, so a later start would find none to reuse.
    EXPECT_FALSE(h.on_strand([&] { return oru::test::media_state(*h.client).engine != nullptr; }));
    (void)h.drain();
    EXPECT_FALSE(h.wait_for(cc::ClientEventKind::audioLevels, 150ms));
}

TEST(VoiceSelfMuteDeaf, EachChangeIsSavedAppliedAndShown) {
    // Each row starts from the state the row before left, so their order matters. Capture is off
    // and mute is shown when either flag is set, while the output follows deaf alone. In the
    // fourth row mute is stored as false and deaf as true, which gives capture off, output off and
    // shown as muted.
    struct Step {
        cc::SelfFlag kind;
        bool value;
        bool mute, deaf;               // stored
        bool capture_off, output_off;  // the engine
        bool shown_mute;
    };
    const Step steps[] = {
        {cc::SelfFlag::mute, true, true, false, true, false, true},
        {cc::SelfFlag::deaf, true, true, true, true, true, true},
        {cc::SelfFlag::mute, false, false, false, false, false, false},  // mute off clears deafen
        {cc::SelfFlag::deaf, true, false, true, true, true, true},       // deafened shows muted
        {cc::SelfFlag::deaf, false, false, false, false, false, false},
    };
    VoiceHarness h;
    ASSERT_TRUE(start_engine(h));
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        SCOPED_TRACE(i);
        h.on_strand([&] { return h.client->apply_self_mute_deaf(s.kind, s.value); });
        const auto prefs = h.client->preferences();
        EXPECT_EQ(prefs.self_mute, s.mute);
        EXPECT_EQ(prefs.self_deaf, s.deaf);
        // The engine must already have been told when the strand call returns: there is no wait
        // between the change and this check.
        EXPECT_EQ(h.log->capture_muted, s.capture_off);
        EXPECT_EQ(h.log->output_muted, s.output_off);
        auto voice = h.wait_for(cc::ClientEventKind::voice);
        ASSERT_TRUE(voice);
        EXPECT_EQ(std::get<m::VoiceStatus>(voice->payload).self_mute, s.shown_mute);
        EXPECT_EQ(std::get<m::VoiceStatus>(voice->payload).self_deaf, s.deaf);
    }
    // Saved: a fresh read of the data folder has the last state.
    h.flush_storage();
    auto stored = h.client->config().storage->load_preferences_file();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->self_mute || stored->self_deaf);
}

// Effects go into the running engine, or to the one-shot player when none runs.
cc::ClientHooks effect_hooks(std::shared_ptr<EngineLog> log, std::shared_ptr<std::vector<std::string>> played) {
    // Adds a player to the usual engine hooks, so a test can tell by where an entry lands whether
    // an effect went to the engine's log or to played.
    auto h = engine_hooks(std::move(log));
    // Appends without a lock. The tests read the vector after the strand call that asked for the
    // effect has returned, and rely on the player having run by then.
    h.play_effect_once = [played](std::uint8_t set, std::uint8_t sound, float volume,
                                  std::optional<std::string> device) {
        played->push_back(fmt::format("once {} {} {} {}", set, sound, volume, device.value_or("default")));
    };
    return h;
}

TEST(VoiceSoundEffects, EffectsFollowTheVolumeTheSoundTableAndTheEngine) {
    auto log = std::make_shared<EngineLog>();
    auto played = std::make_shared<std::vector<std::string>>();
    ClientHarness h({}, effect_hooks(log, played));
    using E = m::SoundEffect;
    h.client->update_preferences([](cc::Preferences& p) {
        p.audio.effects_volume = 0.5F;
        p.audio.output_device = "pulse:headset";
    });
    // No engine: each effect plays on its own, on the chosen device.
    oru::test::on_client_strand(*h.client, [&] { return h.client->play_sound_effect(E::message, 2); });
    oru::test::on_client_strand(*h.client,
                                [&] { return h.client->play_sound_effect(E::deafen, 1); });  // the mute sound
    oru::test::on_client_strand(*h.client,
                                [&] { return h.client->play_sound_effect(E::undeafen, 1); });  // the unmute sound
    // An entry reads set, sound, volume, device. The message effect in set 2 gives "2 6", and
    // deafen and undeafen in set 1 give "1 4" and "1 5": the set is passed through and the sound
    // number comes from the client's table.
    EXPECT_EQ(*played, (std::vector<std::string>{"once 2 6 0.5 pulse:headset", "once 1 4 0.5 pulse:headset",
                                                 "once 1 5 0.5 pulse:headset"}));
    // At volume 0 only a nudge sounds, at full volume.
    played->clear();
    h.client->update_preferences([](cc::Preferences& p) { p.audio.effects_volume = 0.0F; });
    oru::test::on_client_strand(*h.client, [&] { return h.client->play_sound_effect(E::join, 0); });
    oru::test::on_client_strand(*h.client, [&] { return h.client->play_sound_effect(E::nudge, 3); });
    // The join leaves no entry at all instead of one at volume 0, and the nudge is raised from 0
    // to 1.
    EXPECT_EQ(*played, std::vector<std::string>{"once 3 7 1 pulse:headset"});
    // With an engine the effect goes into its mix, whatever device is chosen.
    played->clear();
    h.client->update_preferences([](cc::Preferences& p) { p.audio.effects_volume = 0.25F; });
    ASSERT_TRUE(start_engine(h));
    oru::test::on_client_strand(*h.client, [&] { return h.client->play_sound_effect(E::shareStart, 0); });
    EXPECT_TRUE(played->empty());
    // Stops the test here if the log is empty, because calling back() on an empty vector is
    // undefined.
    ASSERT_FALSE(log->all().empty());
    // Compares the last entry alone, so anything the engine was told as it started does not
    // matter. The share sound is number 8 in set 0, at the volume set just above.
    EXPECT_EQ(log->all().back(), "effect 0 8 0.25");
}

TEST(VoiceSoundEffects, TheUsersSwitchesAndSetDecide) {
    auto played = std::make_shared<std::vector<std::string>>();
    ClientHarness h({}, effect_hooks(std::make_shared<EngineLog>(), played));
    // Personal settings belong to a session, so one is begun first, without a real server behind
    // it.
    h.on_strand([&] { return h.client->begin_session("http://127.0.0.1:1", "t", oru::test::test_user(1, "me")); });
    m::Preferences personal;
    personal.sounds.set = m::SoundSet::unknown;
    personal.sounds.off.insert(m::SoundEvent::message);
    // The generation counter is read in the same strand call that hands the settings over, so no
    // change of session can come in between.
    h.on_strand([&] { return h.client->set_personal_settings(h.client->generation_counter(), personal); });
    h.on_strand([&] { return h.client->play_sound_if_enabled(m::SoundEffect::message); });  // switched off
    h.on_strand(
        [&] { return h.client->play_sound_if_enabled(m::SoundEffect::mention); });  // an unknown set plays the first
    personal.sounds.set = m::SoundSet::sade;
    h.on_strand([&] { return h.client->set_personal_settings(h.client->generation_counter(), personal); });
    h.on_strand([&] { return h.client->play_sound_if_enabled(m::SoundEffect::mention); });
    // Two entries for three requests: the message was switched off, the first mention fell back to
    // set 0 and the second used set 3. The test sets no volume and no device, so 0.6 and "default"
    // come from untouched preferences.
    EXPECT_EQ(*played, (std::vector<std::string>{"once 0 12 0.6 default", "once 3 12 0.6 default"}));
}

TEST(VoiceSoundEffects, ABackendWithoutAnEngineOfItsOwnPlaysNothing) {
    for (auto kind : {cc::AudioBackend::Kind::External, cc::AudioBackend::Kind::None}) {
        auto played = std::make_shared<std::vector<std::string>>();
        ClientHarness h([kind](cc::ClientConfig& c) { c.audio_backend.kind = kind; },
                        effect_hooks(std::make_shared<EngineLog>(), played));
        // A nudge sounds even at volume 0, so silence here comes from the kind of backend and not
        // from a volume setting.
        oru::test::on_client_strand(*h.client, [&] { return h.client->play_sound_effect(m::SoundEffect::nudge, 0); });
        EXPECT_TRUE(played->empty());
    }
}

TEST(VoiceMediaEvents, ThePumpTurnsEngineEventsIntoClientEvents) {
    VoiceHarness h;
    h.sign_in();
    auto sender = h.client->media_event_sender();
    // All three are sent before the pump runs, so they have to wait in the channel and come out
    // once it starts.
    ASSERT_TRUE(sender.send(cc::MediaSpeaking{true}));
    ASSERT_TRUE(sender.send(cc::MediaDeviceError{false, "audio device error: gone"}));
    ASSERT_TRUE(sender.send(cc::MediaDeviceRecovered{false}));
    oru::test::on_client_strand(*h.client, [&] { return h.client->start_media_event_pump(); });
    oru::test::on_client_strand(*h.client, [&] { return h.client->start_media_event_pump(); });  // one pump per client

    auto speaking = h.wait_for(cc::ClientEventKind::speaking);
    ASSERT_TRUE(speaking);
    // MediaSpeaking carries just the flag. The user id is added on the way and has to be that of
    // the signed-in user, which is 1 in this harness.
    const auto& flag = std::get<cc::UserFlag>(speaking->payload);
    EXPECT_EQ(flag.user_id, Snowflake{1});
    EXPECT_TRUE(flag.value);
    auto error = h.wait_for(cc::ClientEventKind::deviceError);
    ASSERT_TRUE(error);
    EXPECT_FALSE(std::get<cc::DeviceError>(error->payload).input);
    EXPECT_EQ(std::get<cc::DeviceError>(error->payload).message, "audio device error: gone");
    auto recovered = h.wait_for(cc::ClientEventKind::deviceRecovered);
    ASSERT_TRUE(recovered);
    // Each event once: nothing else queued.
    EXPECT_FALSE(h.wait_for(cc::ClientEventKind::speaking, 100ms));
}

// A room whose close is recorded, and may fail.
struct RoomLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    // Fulfilled by the first close, for tests that need to wait for a close running on the
    // client's runtime. The count in closes shows whether more followed.
    std::promise<void> closed;
    std::atomic<int> closes{0};
    void add(std::string c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
    }
};
class FakeRoom final : public cc::RoomConnection {
public:
    // engine_log may be null, in which case the close is noted in the room's own log alone. Given
    // one, it puts the room's close and the engine's calls into a single list whose order can be
    // checked.
    FakeRoom(std::shared_ptr<RoomLog> log, bool fail, std::shared_ptr<EngineLog> engine_log)
        : log_(std::move(log)), fail_(fail), engine_log_(std::move(engine_log)) {}
    asio::awaitable<std::expected<void, std::string>> close() override {
        // The engine's log shows whether the capture feed stopped before the room closed.
        if (engine_log_) engine_log_->add("room closed");
        log_->add("close");
        // A promise can be fulfilled once, and a second set_value would throw. The incremented
        // count equals 1 for the first close alone, so later closes skip it.
        if (++log_->closes == 1) log_->closed.set_value();
        // Fails after it has recorded the close, so a failing room leaves the same entries as a
        // succeeding one and both cases can share their expectations.
        if (fail_) co_return std::unexpected(std::string("signal connection lost"));
        co_return std::expected<void, std::string>{};
    }

private:
    std::shared_ptr<RoomLog> log_;
    bool fail_;
    std::shared_ptr<EngineLog> engine_log_;
};

// Keeps the ids of the rooms it is told to close and ignores the rest. The list has no lock,
// because the test runs the io_context on its own thread.
class ClosingEngine final : public cc::ExternalVoiceEngine {
public:
    std::vector<std::uint64_t> closes;
    void connect(std::uint64_t, cc::ExternalConnectParams) override {}
    void set_muted(std::uint64_t, bool) override {}
    void set_deafened(std::uint64_t, bool) override {}
    void set_user_volume(std::uint64_t, const std::string&, float) override {}
    void close(std::uint64_t room_id) override { closes.push_back(room_id); }
};

struct RoomCase {
    bool fail;
};
// The same teardown is run with a close that succeeds and with one that fails, and every
// expectation is the same for both.
class VoiceRoomClose : public ::testing::TestWithParam<RoomCase> {};

TEST_P(VoiceRoomClose, TheLastHolderStopsTheFeedThenTasksThenClosesTheRoom) {
    asio::io_context io;
    auto engine_log = std::make_shared<EngineLog>();
    auto room_log = std::make_shared<RoomLog>();
    // Stands in for a room task with no end of its own: an hour is far beyond this test's time
    // limits, so if one ends here it was cancelled.
    auto never = []() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
    };
    cc::MediaVoiceRoom media{std::make_shared<FakeRoom>(room_log, GetParam().fail, engine_log),
                             std::make_shared<FakeEngine>(engine_log),
                             {}};
    media.tasks.push_back(oru::base::spawn(io.get_executor(), never()));
    media.tasks.push_back(oru::base::spawn(io.get_executor(), never()));
    // Taken before media is moved into the handle, since the tasks go with it. It is what lets the
    // test see how a task ended after the room is gone.
    auto first_task = media.tasks[0].join();
    auto handle = std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{std::move(media)});
    auto second = handle;

    // Runs the loop until the condition holds, within a bound.
    const auto run_until = [&](auto done) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < until) {
            // A context that has run out of work stays stopped, and later runs would return at
            // once without doing anything. Restarting it lets work spawned afterwards run.
            if (io.stopped()) io.restart();
            io.run_one_for(10ms);
        }
        return done();
    };
    // Held elsewhere: the room leaves the server, the feed and the tasks stay.
    bool first_closed = false;
    // The handle is moved in, not copied. A copy left in second would still count as a holder
    // during the last close, and the full teardown would not happen.
    asio::co_spawn(io, cc::close_voice_room(std::move(second)), [&](std::exception_ptr) { first_closed = true; });
    ASSERT_TRUE(run_until([&] { return first_closed; }));
    EXPECT_EQ(engine_log->all(), std::vector<std::string>{"room closed"});
    EXPECT_FALSE(engine_log->destroyed);

    // The last holder tears it all down and releases it, even when the close fails.
    std::optional<std::expected<void, oru::base::TaskError>> task_end;
    // Awaited in a coroutine of its own: the task ends once the close spawned below cancels it, so
    // waiting for it before that close would not finish.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { task_end = co_await std::move(first_task); }, asio::detached);
    bool last_closed = false;
    asio::co_spawn(io, cc::close_voice_room(std::move(handle)), [&](std::exception_ptr) { last_closed = true; });
    (void)run_until([&] { return last_closed && task_end.has_value() && engine_log->destroyed; });
    EXPECT_TRUE(last_closed);
    // The first "room closed" is left over from the other holder. The last holder adds the two
    // after it, with the capture feed stopped before the room is closed a second time.
    EXPECT_EQ(engine_log->all(), (std::vector<std::string>{"room closed", "capture feed stopped", "room closed"}));
    ASSERT_TRUE(task_end);
    EXPECT_FALSE(*task_end);  // cancelled
    EXPECT_TRUE(engine_log->destroyed);
}

INSTANTIATE_TEST_SUITE_P(CloseOutcome, VoiceRoomClose, ::testing::Values(RoomCase{false}, RoomCase{true}));

TEST(VoiceRoomCloseExternal, TheEngineClosesTheRoomByItsIdForEveryHolder) {
    asio::io_context io;
    auto engine = std::make_shared<ClosingEngine>();
    auto handle = std::make_shared<cc::VoiceRoom>(cc::VoiceRoom{cc::ExternalVoiceRoom{engine, 42}});
    auto second = handle;
    asio::co_spawn(io, cc::close_voice_room(std::move(second)), asio::detached);
    io.run();
    // Unlike a media room, where the first of two holders leaves part of the work undone, the
    // engine is told to close on each holder's leave, so a second 42 follows below.
    EXPECT_EQ(engine->closes, (std::vector<std::uint64_t>{42}));
    asio::co_spawn(io, cc::close_voice_room(std::move(handle)), asio::detached);
    // The first run ended because the work was done, which leaves the context stopped. Without the
    // restart the next run would return at once and the second close would not happen.
    io.restart();
    io.run();
    EXPECT_EQ(engine->closes, (std::vector<std::uint64_t>{42, 42}));
    // The count of 1 is the test's own pointer. It can be relied on here because everything runs
    // on one thread.
    EXPECT_EQ(engine.use_count(), 1) << "the last holder releases the engine";
}

// Turns each call into one line of text, so a test can compare calls by their ids and content. The
// ICE servers passed to watch and offer are left out of it.
class RecordingDriver final : public cc::PeerConnectionDriver {
public:
    std::vector<std::string> calls;
    void watch(const cc::ShareSession& s, const std::vector<m::IceServer>&) override {
        calls.push_back("watch " + std::to_string(s.session_id.value));
    }
    void offer(const cc::ShareSession& s, const std::string& sdp, const std::vector<m::IceServer>&) override {
        calls.push_back("offer " + std::to_string(s.session_id.value) + " " + sdp);
    }
    void answer(Snowflake id, const std::string& sdp) override {
        calls.push_back("answer " + std::to_string(id.value) + " " + sdp);
    }
    void candidate(Snowflake id, const std::string& c) override {
        calls.push_back("candidate " + std::to_string(id.value) + " " + c);
    }
    void end(Snowflake id, m::P2pEndReason reason, bool failed) override {
        calls.push_back("end " + std::to_string(id.value) + " " + std::string(oru::wire::wire_name(reason)) +
                        (failed ? " failed" : ""));
    }
    // No share with the reason expired gives "share off expired", and no share without a reason
    // gives "share off".
    void share_update(const std::optional<cc::DirectShareState>& share, std::optional<m::P2pEndReason> ended) override {
        calls.push_back(std::string("share ") + (share ? "on" : "off") +
                        (ended ? " " + std::string(oru::wire::wire_name(*ended)) : ""));
    }
};

TEST(VoiceP2pDriver, OnlyTheClientsOwnDriverIsReturnedWhileInstalled) {
    VoiceHarness h;
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.client->own_p2p_driver_if_installed(); }), nullptr);
    auto own = std::make_shared<RecordingDriver>();
    // Nothing further is needed to have it returned: making it the client's own driver also puts
    // it in use.
    oru::test::on_client_strand(*h.client, [&] { return h.client->install_own_p2p_driver(own); });
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.client->own_p2p_driver_if_installed(); }), own);
    oru::test::on_client_strand(
        *h.client, [&] { return h.client->install_own_p2p_driver(std::make_shared<RecordingDriver>()); });  // set once
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.client->own_p2p_driver_if_installed(); }), own);
    oru::test::on_client_strand(*h.client, [&] {
        return h.client->install_p2p_driver(std::make_shared<RecordingDriver>());
    });  // e.g. a direct-voice engine
    // Null, not the driver now in use: the call answers for the client's own driver and does not
    // hand out someone else's.
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.client->own_p2p_driver_if_installed(); }), nullptr);
    // The client has remembered own all along, so putting it back in use is enough for it to be
    // returned again.
    oru::test::on_client_strand(*h.client, [&] { return h.client->install_p2p_driver(own); });
    EXPECT_EQ(oru::test::on_client_strand(*h.client, [&] { return h.client->own_p2p_driver_if_installed(); }), own);
}

TEST(VoiceLocalShare, EndingEmitsOnceWithItsReasonAndTellsTheDriver) {
    VoiceHarness h;
    auto driver = std::make_shared<RecordingDriver>();
    oru::test::on_client_strand(*h.client, [&] { return h.client->install_p2p_driver(driver); });
    auto generation = [&] {
        return oru::test::on_client_strand(*h.client,
                                           [&] { return oru::test::media_state(*h.client).share_generation; });
    };

    h.on_strand([&] { return h.client->stop_local_share(m::P2pEndReason::left); });  // nothing runs
    // The counter goes up with each stop, even one that finds no share to end: 1 here, and 3 after
    // the two cases below. The driver and the front end hear nothing of this first one.
    EXPECT_EQ(generation(), 1u);
    EXPECT_TRUE(driver->calls.empty());
    EXPECT_FALSE(h.wait_for(cc::ClientEventKind::p2pShare, 50ms));

    struct Case {
        std::optional<m::P2pEndReason> reason;
        std::string json;
        std::string driver_call;
    };
    // Without a reason the "ended" key is left out of the JSON altogether instead of being written
    // as null.
    const Case cases[] = {{m::P2pEndReason::expired, R"({"share":null,"ended":"expired"})", "share off expired"},
                          {std::nullopt, R"({"share":null})", "share off"}};
    for (const auto& c : cases) {
        oru::test::on_client_strand(*h.client, [&] {
            // Written straight into the state, so the stop has a share to end without one having
            // been started.
            oru::test::media_state(*h.client).local_share =
                cc::DirectShareState{1280, 720, Snowflake{100}, Snowflake{200}, 4, false, true};
        });
        h.on_strand([&] { return h.client->stop_local_share(c.reason); });
        auto event = h.wait_for(cc::ClientEventKind::p2pShare);
        ASSERT_TRUE(event);
        EXPECT_EQ(std::get<cc::RawJson>(event->payload).text, c.json);
        EXPECT_EQ(driver->calls.back(), c.driver_call);
    }
    EXPECT_EQ(generation(), 3u);
}

// Publishing the direct share tells the front end, then the one registered listener,
// which is called with no lock held: it may register another listener and publish.
TEST(VoiceDirectSharePublish, TheEventGoesOutThenTheListenerIfOneIsRegistered) {
    VoiceHarness h;
    const auto state = [](std::uint32_t viewers) {
        return cc::DirectShareState{1280, 720, Snowflake{1}, Snowflake{2}, viewers, false, true};
    };
    // Compared as exact text, so the order of the keys counts as well as their values. Ids are
    // written as strings, and the viewer limit is the one part that varies.
    const auto json = [](std::uint32_t viewers) {
        return R"({"share":{"guildId":"1","channelId":"2","companion":false,"audio":true,"width":1280,"height":720,)"
               R"("maxViewers":)" +
               std::to_string(viewers) + "}}";
    };
    std::vector<std::string> heard;
    oru::test::on_client_strand(*h.client, [&] {
        return h.client->set_p2p_share_listener([&](const cc::DirectShareState& s) {
            heard.push_back("first " + std::to_string(s.max_viewers));
            // The listener replaces itself while it is running. From here on the registered one is
            // the second, so the nested publish below reaches that one and does not call this one
            // again.
            h.client->set_p2p_share_listener(
                [&](const cc::DirectShareState& t) { heard.push_back("second " + std::to_string(t.max_viewers)); });
            h.client->publish_p2p_share(state(2));
        });
    });
    oru::test::on_client_strand(*h.client, [&] { return h.client->publish_p2p_share(state(1)); });
    oru::test::on_client_strand(*h.client, [&] { return h.client->publish_p2p_share(state(3)); });
    oru::test::on_client_strand(*h.client, [&] { return h.client->set_p2p_share_listener(nullptr); });
    oru::test::on_client_strand(*h.client, [&] { return h.client->publish_p2p_share(state(4)); });  // the event alone

    // The publish of 1 calls the first listener, whose nested publish of 2 reaches the second. The
    // publish of 3 goes to the second as well, and 4 comes after the listener was cleared, so
    // nobody hears it.
    EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "second 2", "second 3"}));
    // Four events in this order: each goes out before its listener is called, so 1 is queued ahead
    // of the nested 2.
    for (std::uint32_t viewers : {1u, 2u, 3u, 4u}) {
        auto event = h.wait_for(cc::ClientEventKind::p2pShare);
        ASSERT_TRUE(event) << viewers;
        EXPECT_EQ(std::get<cc::RawJson>(event->payload).text, json(viewers));
    }
    EXPECT_FALSE(h.wait_for(cc::ClientEventKind::p2pShare, 50ms));
}

TEST(VoiceRelease, ReleasingTheLastHandleTearsVoiceDown) {
    auto engine_log = std::make_shared<EngineLog>();
    auto room_log = std::make_shared<RoomLog>();
    VoiceHarness h(engine_log);
    h.sign_in();
    ASSERT_TRUE(start_engine(h));
    auto room_closed = room_log->closed.get_future();
    cc::Client* raw = h.client.get();
    h.voice->held = true;
    // The room is given no engine and no tasks, so the client's own reference is what keeps the
    // engine alive and what the destroyed check is about.
    h.voice->room = std::make_shared<cc::VoiceRoom>(
        cc::VoiceRoom{cc::MediaVoiceRoom{std::make_shared<FakeRoom>(room_log, false, nullptr), nullptr, {}}});
    oru::test::on_client_strand(*raw, [&] {
        oru::test::media_state(*raw).voice.watched_streams[Snowflake{5}] = std::make_shared<cc::FrameSource>();
        oru::test::media_state(*raw).voice.remote_cameras[Snowflake{6}] = std::make_shared<cc::FrameSource>();
    });
    // Has to be taken before the reset below. It keeps the object alive, so the teardown must come
    // from the release of the last handle and not from the client's destructor, and the state can
    // still be read afterwards.
    auto inner = raw->shared_from_this();  // a background task's reference keeps the object

    h.on_strand([&] { h.client.reset(); });  // the last handle, on the strand

    // Gone although held is still true: stop_voice_runtime would keep the engine for a backend
    // that holds voice, the release of the last handle does not.
    EXPECT_TRUE(engine_log->destroyed);
    // The room's close may run on after the release has returned, so it is waited for, while the
    // engine's end above is checked at once.
    EXPECT_EQ(room_closed.wait_for(5s), std::future_status::ready);
    oru::test::on_client_strand(*inner, [&] {
        EXPECT_TRUE(oru::test::media_state(*inner).voice.watched_streams.empty() &&
                    oru::test::media_state(*inner).voice.remote_cameras.empty());
    });
    EXPECT_FALSE(h.voice->voice_room());  // the session gave its room up
    EXPECT_FALSE(inner->session_info().has_value());
    EXPECT_FALSE(oru::test::on_client_strand(*inner, [&] { return inner->audio_engine(); }));
}

// A room that no leave closed (no session to sign out, no leave step) is closed by the
// shutdown itself, before the runtime may end: a close left to the last handle's
// release would be spawned on a runtime that may be gone by then.
TEST(VoiceRelease, AShutdownClosesTheRoomNoLeaveClosedBeforeItEnds) {
    for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in ? "signed in" : "signed out");
        auto room_log = std::make_shared<RoomLog>();
        VoiceHarness h;
        if (signed_in) h.sign_in();
        // held stays false here: a room on its own must be enough for the shutdown to close it.
        h.voice->room = std::make_shared<cc::VoiceRoom>(
            cc::VoiceRoom{cc::MediaVoiceRoom{std::make_shared<FakeRoom>(room_log, false, nullptr), nullptr, {}}});
        h.run([](cc::ClientPtr c) { return c->shutdown(); });
        // Checked as soon as the shutdown has completed and without waiting, so the close has to
        // have run inside it.
        EXPECT_EQ(room_log->closes.load(), 1) << "the shutdown ended with its room still open";
        EXPECT_FALSE(h.voice->voice_room());
    }
}

// The voice channel is left at the shutdown's start, not behind the read states' last
// acks: the program gives the whole shutdown 3 s, and a leave queued behind acks the
// server never answers (they wait their 2 s) could be cut off with the room's close,
// leaving the user listed in the channel until the server's departure timeout.
TEST(VoiceShutdown, TheRoomClosesAtOnceWhileAReadAckWaitsOnASilentServer) {
    std::atomic<int> acks_sent{0};
    oru::test::RawServer silent([&](const std::string& head, const std::string&) -> std::optional<std::string> {
        if (head.starts_with("POST /v1/channels/7/messages/9/ack")) ++acks_sent;
        return std::nullopt;  // nothing is ever answered
    });
    auto room_log = std::make_shared<RoomLog>();
    auto held = std::make_shared<HeldVoice>();
    auto hooks = with_backend(engine_hooks(std::make_shared<EngineLog>()), held);
    // A leave as the voice session's: the room is given up and closed.
    hooks.leave_voice_channel = [held](cc::ClientPtr) -> asio::awaitable<void> {
        // Giving the room up comes first, so a later step of the shutdown finds none and the room
        // is closed once, as checked at the end.
        if (auto room = held->release_voice_room()) co_await cc::close_voice_room(std::move(room));
    };
    // The session's own ack task never reaches the mark: the shutdown's flush sends it.
    ClientHarness h([](cc::ClientConfig& c) { c.read_ack_gather = 30s; }, std::move(hooks));
    h.sign_in(silent.url(""), "t", oru::test::test_user(1, "me"));
    held->held = true;
    held->room = std::make_shared<cc::VoiceRoom>(
        cc::VoiceRoom{cc::MediaVoiceRoom{std::make_shared<FakeRoom>(room_log, false, nullptr), nullptr, {}}});
    // Channel 7 and message 9 make up the request that the silent server counts.
    h.on_strand([&] { return h.client->queue_read_ack(Snowflake{7}, Snowflake{9}); });
    auto room_closed = room_log->closed.get_future();

    // Both deadlines below are measured from this point, so the time spent waiting for the room
    // counts towards the 3 s too.
    const auto start = std::chrono::steady_clock::now();
    auto shutdown = asio::co_spawn(h.client->executor(), h.client->shutdown(), asio::use_future);
    // Well short of the 2 s that an unanswered ack waits, so a leave queued behind the ack could
    // not make it in time.
    EXPECT_EQ(room_closed.wait_until(start + 500ms), std::future_status::ready)
        << "the room's close waited behind the read states' acks";
    EXPECT_EQ(shutdown.wait_until(start + 3s), std::future_status::ready) << "the shutdown outlasted its 3 s";
    // Makes sure the timing above means something: with no ack sent, the room would have closed
    // quickly in any order.
    EXPECT_EQ(acks_sent.load(), 1) << "no read-state ack was in flight during the shutdown";
    EXPECT_EQ(room_log->closes.load(), 1);
    EXPECT_FALSE(held->voice_room());
}

}  // namespace
