// Audio output registrations: a dropped guard removes its own entry only, and an
// active one reaches the engine thread as its removal command.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_runtime.hpp"
#include "oru/media_engine/audio/engine_thread.hpp"
#include "oru/media_engine/audio/outputs.hpp"

using namespace oru::media_engine::audio;
using namespace std::chrono_literals;

namespace {

// A removal value that notes the thread that released it.
struct Released {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return names.size() >= n; });
    }
};
OutputRemoval removal(std::shared_ptr<Released> log, std::string name) {
    return std::shared_ptr<void>(new int(0), [log, name](void* p) {
        delete static_cast<int*>(p);
        std::lock_guard lock(log->mutex);
        log->names.push_back(name);
        log->threads.push_back(std::this_thread::get_id());
        log->cv.notify_all();
    });
}

ProcessingConfig plain() {
    ProcessingConfig c;
    c.echo_cancellation = false;
    c.auto_gain = false;
    c.high_pass = false;
    c.noise_suppression = NoiseSuppressionLevel::Off;
    return c;
}

struct OutputsFixture : ::testing::Test {
    void SetUp() override {
        runtime = oru::test::install_fake_runtime();
        auto [tx, rx] = MediaEventQueue::make();
        events = std::move(rx);
        auto spawned = spawn_engine_thread(EngineConfig{std::nullopt, std::nullopt, plain()}, tx);
        ASSERT_TRUE(spawned.has_value());
        engine = std::move(*spawned);
        ref = clone_engine_sender(*engine);
    }
    std::size_t entries() {
        std::lock_guard lock(ref.shared->outputs.mutex);
        return ref.shared->outputs.entries.size();
    }
    std::shared_ptr<oru::test::FakeRuntime> runtime;
    MediaEventQueue::Receiver events;
    std::unique_ptr<AudioEngine> engine;
    EngineRef ref;
    std::shared_ptr<Released> released = std::make_shared<Released>();
};

}  // namespace

TEST_F(OutputsFixture, AnActiveOutputIsRemovedOnTheEngineThread) {
    {
        auto guard = register_audio_output(ref, "voice:7", removal(released, "voice:7"));
        EXPECT_EQ(entries(), 1u);
    }
    ASSERT_TRUE(released->wait_for(1));
    EXPECT_EQ(entries(), 0u);
    EXPECT_NE(released->threads[0], std::this_thread::get_id());
}

TEST_F(OutputsFixture, AnInactiveOutputLeavesWithoutACommand) {
    { auto guard = register_audio_output(ref, "stream:7", removal(released, "stream:7"), false); }
    EXPECT_EQ(entries(), 0u);
    ASSERT_TRUE(released->wait_for(1));
    EXPECT_EQ(released->threads[0], std::this_thread::get_id());  // released here, never sent
}

TEST_F(OutputsFixture, AnOlderGuardLeavesANewerRegistrationUntouched) {
    auto older =
        std::make_unique<AudioOutputRegistration>(register_audio_output(ref, "voice:7", removal(released, "old")));
    auto newer = register_audio_output(ref, "voice:7", removal(released, "new"));
    EXPECT_GT(newer.generation(), older->generation());
    ASSERT_TRUE(released->wait_for(1));  // the replaced value went with the replacement
    older.reset();
    EXPECT_EQ(entries(), 1u);
    {
        std::lock_guard lock(ref.shared->outputs.mutex);
        EXPECT_EQ(ref.shared->outputs.entries.at("voice:7").generation, newer.generation());
    }
    // Commands run in order: once a marker sent now is released, a wrong removal would
    // have been released before it.
    ref.commands.send(RemoveOutput{removal(released, "marker")});
    ASSERT_TRUE(released->wait_for(2));
    std::lock_guard lock(released->mutex);
    EXPECT_EQ(released->names, (std::vector<std::string>{"old", "marker"}));
}

TEST_F(OutputsFixture, AGuardOutlivingItsEngineDoesNothing) {
    auto guard = register_audio_output(ref, "voice:7", removal(released, "voice:7"));
    auto moved = std::move(guard);  // the moved-from guard removes nothing when it goes
    EXPECT_EQ(entries(), 1u);
    engine.reset();
    ref = EngineRef{};
    // The shared state went with the engine, and the value with it.
    EXPECT_TRUE(released->wait_for(1));
    {
        auto gone = std::move(moved);  // must not reach the freed state
    }
    std::lock_guard lock(released->mutex);
    EXPECT_EQ(released->names, std::vector<std::string>{"voice:7"});
}
