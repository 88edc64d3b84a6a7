// What survives a restart is written off the runtime thread: a keyring that waits on
// its unlock prompt holds up neither commands nor heartbeats, a burst of preference
// changes writes the file once, and nothing asked for is lost at exit.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "client_support.hpp"
#include "oru/base/log.hpp"
#include "oru/client_core/storage.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using oru::test::ClientHarness;
using namespace std::chrono_literals;

namespace {

// A keyring whose writes wait until the user "unlocks" it.
struct LockedKeyring final : cc::CredentialStore {
    std::mutex mutex;
    std::condition_variable changed;
    bool unlocked = false;
    cc::MemoryCredentialStore inner;

    void unlock() {
        std::lock_guard lock(mutex);
        unlocked = true;
        changed.notify_all();
    }
    void wait_unlocked() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return unlocked; });
    }
    [[nodiscard]] std::expected<std::string, cc::CredentialError> get(std::string_view s, std::string_view a) override {
        wait_unlocked();
        return inner.get(s, a);
    }
    [[nodiscard]] std::expected<void, cc::CredentialError> set(std::string_view s, std::string_view a,
                                                               std::string_view v) override {
        wait_unlocked();
        return inner.set(s, a, v);
    }
    [[nodiscard]] std::expected<void, cc::CredentialError> remove(std::string_view s, std::string_view a) override {
        wait_unlocked();
        return inner.remove(s, a);
    }
};

// File storage that counts the preference writes.
struct CountingStorage final : cc::Storage {
    explicit CountingStorage(std::shared_ptr<cc::Storage> inner) : inner(std::move(inner)) {}
    std::shared_ptr<cc::Storage> inner;
    std::atomic<int> preference_writes = 0;
    std::atomic<bool> fail_preferences = false;

    [[nodiscard]] std::expected<std::optional<cc::StoredSession>, cc::ClientError> load_session_file() override {
        return inner->load_session_file();
    }
    [[nodiscard]] std::expected<void, cc::ClientError> save_session_file(const cc::StoredSession& s) override {
        return inner->save_session_file(s);
    }
    [[nodiscard]] std::expected<void, cc::ClientError> write_session_json(const cc::StoredSession& s) override {
        return inner->write_session_json(s);
    }
    [[nodiscard]] std::expected<void, cc::ClientError> clear_session_file() override {
        return inner->clear_session_file();
    }
    [[nodiscard]] std::expected<cc::Preferences, cc::ClientError> load_preferences_file() override {
        return inner->load_preferences_file();
    }
    [[nodiscard]] std::expected<void, cc::ClientError> save_preferences_file(const cc::Preferences& p) override {
        ++preference_writes;
        if (fail_preferences) return std::unexpected(cc::ClientError{m::client_errors::Storage{"disk full"}});
        return inner->save_preferences_file(p);
    }
};

std::shared_ptr<CountingStorage> counting(cc::ClientConfig& c, std::chrono::milliseconds delay) {
    auto storage = std::make_shared<CountingStorage>(c.storage);
    c.storage = storage;
    c.preferences_save_delay = delay;
    return storage;
}

TEST(StorageLane, ALockedKeyringHoldsUpNoCaller) {
    auto keyring = std::make_shared<LockedKeyring>();
    ClientHarness h([&](cc::ClientConfig& c) {
        auto& files = static_cast<cc::FileStorage&>(*c.storage);
        c.storage = std::make_shared<cc::FileStorage>("Oru", files.data_folder(), keyring);
    });
    // Storing and clearing the session come back at once, on the runtime thread too.
    auto asked = std::async(std::launch::async, [&] {
        h.client->store_session("https://chat.example", "secret-1", oru::test::test_user(1, "ada"), false);
        h.client->clear_stored_session();
        h.client->store_session("https://chat.example", "secret-2", oru::test::test_user(1, "ada"), false);
    });
    const bool returned = asked.wait_for(5s) == std::future_status::ready;
    auto on_runtime = h.run([](cc::ClientPtr c) -> boost::asio::awaitable<int> {
        c->store_session("https://chat.example", "secret-3", oru::test::test_user(1, "ada"), false);
        co_return 1;
    });
    keyring->unlock();
    ASSERT_TRUE(returned) << "storing the session waited on the keyring";
    EXPECT_EQ(on_runtime, 1);
    // The writes happen in the order asked for.
    h.flush_storage();
    EXPECT_EQ(keyring->inner.get("Oru", "session").value(), "secret-3");
    auto stored = h.run([](cc::ClientPtr c) { return c->load_stored_session(); });
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->token, "secret-3");
}

TEST(StorageLane, ABurstOfChangesWritesThePreferencesOnce) {
    std::shared_ptr<CountingStorage> storage;
    ClientHarness h([&](cc::ClientConfig& c) { storage = counting(c, 10min); });
    for (int i = 0; i < 30; ++i) h.client->set_user_voice_volume(m::Snowflake{5}, 0.01f * static_cast<float>(i + 1));
    EXPECT_EQ(storage->preference_writes, 0);
    h.flush_storage();
    EXPECT_EQ(storage->preference_writes, 1);
    auto saved = storage->load_preferences_file().value();
    EXPECT_FLOAT_EQ(saved.user_volumes.at(m::Snowflake{5}).voice, 0.30f);
    // Nothing waiting: a second flush writes nothing.
    h.flush_storage();
    EXPECT_EQ(storage->preference_writes, 1);
}

TEST(StorageLane, AFailedPreferenceSaveIsLoggedAsVoiceAndReportedAndTheChangeStays) {
    auto logger = oru::base::logger("client_core::voice");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
    std::shared_ptr<CountingStorage> storage;
    ClientHarness h([&](cc::ClientConfig& c) { storage = counting(c, 10min); });
    storage->fail_preferences = true;
    (void)h.drain();
    h.client->set_user_voice_volume(m::Snowflake{5}, 0.4f);
    h.flush_storage();
    std::erase(logger->sinks(), sink);
    EXPECT_EQ(storage->preference_writes, 1);
    std::vector<std::string> lines;
    for (auto& line : sink->last_formatted())
        if (line.find("saving preferences failed") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, lines[0].find_last_not_of("\r\n") + 1),
              "warning saving preferences failed: storage: disk full");
    bool reported = false;
    for (auto& e : h.drain())
        if (e.kind == cc::ClientEventKind::error)
            reported = m::client_error_text(std::get<m::ClientError>(e.payload)) == "storage: disk full";
    EXPECT_TRUE(reported) << "no error event for the failed save";
    // The new value stays in effect and is written once the storage works again.
    storage->fail_preferences = false;
    h.client->set_user_voice_volume(m::Snowflake{6}, 0.7f);
    h.flush_storage();
    auto saved = storage->load_preferences_file().value();
    EXPECT_FLOAT_EQ(saved.user_volumes.at(m::Snowflake{5}).voice, 0.4f);
}

TEST(StorageLane, TheDelayAloneWritesTheChange) {
    std::shared_ptr<CountingStorage> storage;
    ClientHarness h([&](cc::ClientConfig& c) { storage = counting(c, 20ms); });
    h.client->set_user_voice_volume(m::Snowflake{8}, 0.5f);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (storage->preference_writes == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(storage->preference_writes, 1);
}

TEST(StorageLane, ReadingTheStoredSessionKeepsTheStorageOwned) {
    // The read hands the pool a copy of the storage; once it is done the storage has
    // exactly the owners it had before. A reference dropped one time too many here
    // frees the storage while the client still uses it.
    std::shared_ptr<CountingStorage> storage;
    ClientHarness h([&](cc::ClientConfig& c) { storage = counting(c, 10min); });
    h.client->store_session("https://chat.example", "secret-1", oru::test::test_user(1, "ada"), false);
    h.flush_storage();
    const long owners = storage.use_count();
    auto stored = h.run([](cc::ClientPtr c) { return c->load_stored_session(); });
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->token, "secret-1");
    // The pool's worker lets go of its copy just after handing the result over.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (storage.use_count() != owners && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(storage.use_count(), owners);
}

TEST(StorageLane, AChangeWaitingAtTheEndIsWritten) {
    std::shared_ptr<CountingStorage> storage;
    ClientHarness h([&](cc::ClientConfig& c) { storage = counting(c, 10min); });
    h.client->set_user_voice_volume(m::Snowflake{9}, 1.5f);
    std::weak_ptr<cc::Client> inner = h.client->weak_from_this();
    h.on_strand([&] { h.client.reset(); });  // no shutdown: the client just ends
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!inner.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(inner.expired());
    EXPECT_EQ(storage->preference_writes, 1);
    EXPECT_FLOAT_EQ(storage->load_preferences_file().value().user_volumes.at(m::Snowflake{9}).voice, 1.5f);
}

}  // namespace
