// Local storage: the two files, the credential-store entry and their failures.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "oru/base/atomic_file.hpp"
#include "oru/client_core/config.hpp"
#include "oru/client_core/storage.hpp"

namespace cc = oru::client_core;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder() {
        char tmpl[] = "/tmp/oru-storage-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder() { fs::remove_all(path); }
};

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) { return oru::base::read_file(p).value(); }

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

oru::model::User plain_user() {
    oru::model::User u;
    u.id = oru::model::Snowflake{42};
    u.username = "ada";
    return u;
}

struct Fixture : ::testing::Test {
    TempFolder tmp;
    fs::path data = tmp.path / "config" / "Oru";
    std::shared_ptr<cc::MemoryCredentialStore> creds = std::make_shared<cc::MemoryCredentialStore>();
    cc::FileStorage storage{"Oru", data, creds};
};

}  // namespace

TEST_F(Fixture, SessionRoundTripKeepsTheTokenOutOfTheFile) {
    ASSERT_TRUE(storage.save_session_file({"https://chat.example", "secret-token", plain_user()}));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data.parent_path()), 0700u);
    EXPECT_EQ(mode_of(data / "session.json"), 0600u);
    const std::string text = read(data / "session.json");
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(text,
              "{\n  \"serverUrl\": \"https://chat.example\",\n  \"user\": {\n    \"id\": \"42\",\n"
              "    \"username\": \"ada\",\n    \"displayName\": null,\n    \"avatar\": null,\n    \"banner\": null,\n"
              "    \"bio\": null,\n    \"bot\": false\n  }\n}");
    auto loaded = storage.load_session_file();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->server_url, "https://chat.example");
    EXPECT_EQ((*loaded)->token, "secret-token");
    EXPECT_EQ((*loaded)->user, plain_user());
}

TEST_F(Fixture, SessionFileCases) {
    struct Case {
        const char* text;
        bool found;
        bool user;
    } cases[] = {
        {R"({"serverUrl": "x", "user": null})", true, false},
        {R"({"serverUrl": "x"})", true, false},
        {R"({"user": null})", false, false},                        // serverUrl is required
        {R"({"serverUrl": "x", "serverUrl": "y"})", false, false},  // duplicate
        {"{not json", false, false},
    };
    ASSERT_TRUE(creds->set("Oru", "session", "t"));
    fs::create_directories(data);
    for (const auto& c : cases) {
        fs::remove(data / "session.json.bad");
        write(data / "session.json", c.text);
        auto loaded = storage.load_session_file();
        ASSERT_TRUE(loaded) << c.text;
        EXPECT_EQ(loaded->has_value(), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ((*loaded)->user.has_value(), c.user);
        }
        // An unreadable file stays, and a copy is kept aside before it can be replaced.
        EXPECT_EQ(fs::exists(data / "session.json.bad"), !c.found) << c.text;
        EXPECT_TRUE(fs::exists(data / "session.json"));
    }
}

TEST_F(Fixture, NoFileMeansNoCredentialStoreCall) {
    creds->fail_with("locked");
    auto loaded = storage.load_session_file();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
}

TEST_F(Fixture, FileWithoutCredentialEntryIsNoSessionAndStays) {
    fs::create_directories(data);
    write(data / "session.json", R"({"serverUrl": "x"})");
    auto loaded = storage.load_session_file();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_TRUE(fs::exists(data / "session.json"));
    creds->fail_with("the keyring is locked");
    auto failed = storage.load_session_file();
    ASSERT_FALSE(failed);
    EXPECT_EQ(oru::model::client_error_text(failed.error()), "storage: credential store: the keyring is locked");
}

TEST_F(Fixture, RefusedSecretLeavesTheOldFile) {
    ASSERT_TRUE(storage.save_session_file({"https://a", "t1", std::nullopt}));
    const std::string before = read(data / "session.json");
    creds->fail_with("denied");
    auto saved = storage.save_session_file({"https://b", "t2", std::nullopt});
    ASSERT_FALSE(saved);
    EXPECT_EQ(oru::model::client_error_text(saved.error()), "storage: credential store: denied");
    EXPECT_EQ(read(data / "session.json"), before);
}

TEST_F(Fixture, WriteSessionJsonLeavesTheCredentialStoreAlone) {
    ASSERT_TRUE(storage.save_session_file({"https://a", "t1", std::nullopt}));
    ASSERT_TRUE(storage.write_session_json({"https://a", "other", plain_user()}));
    EXPECT_EQ(creds->get("Oru", "session").value(), "t1");
}

TEST_F(Fixture, ClearRemovesBothAndNothingIsFine) {
    ASSERT_TRUE(storage.clear_session_file());
    ASSERT_TRUE(storage.save_session_file({"https://a", "t1", std::nullopt}));
    ASSERT_TRUE(storage.clear_session_file());
    EXPECT_FALSE(fs::exists(data / "session.json"));
    EXPECT_EQ(creds->size(), 0u);
}

TEST_F(Fixture, PreferencesDefaultsAndPartialFiles) {
    auto none = storage.load_preferences_file();
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, cc::Preferences{});
    fs::create_directories(data);

    write(data / "preferences.json",
          R"({"selfMute": true, "audio": {"noiseSuppression": "off"}, "userVolumes": {"7": {"voice": 0.5}}})");
    auto partial = storage.load_preferences_file();
    ASSERT_TRUE(partial);
    cc::Preferences expected;
    expected.self_mute = true;
    expected.audio.noise_suppression = cc::NoiseSuppressionLevel::off;
    expected.user_volumes[oru::model::Snowflake{7}] = {0.5f, 1.0f};
    EXPECT_EQ(*partial, expected);

    for (const char* bad : {R"({"audio": {"noiseSuppression": "extreme"}})", R"({"pttBinding": {"code": "KeyV"}})",
                            R"({"audio": {"gate": {"mode": "manual"}}})", R"({"userVolumes": {"x1": {}}})", "[1"}) {
        write(data / "preferences.json", bad);
        auto read_back = storage.load_preferences_file();
        ASSERT_TRUE(read_back) << bad;
        EXPECT_EQ(*read_back, cc::Preferences{}) << bad;
        EXPECT_EQ(read(data / "preferences.json.bad"), bad);
    }
}

TEST_F(Fixture, PreferencesWrittenInOrderAndReadBack) {
    cc::Preferences p;
    p.user_volumes[oru::model::Snowflake{10}] = {0.25f, 1.0f};
    p.user_volumes[oru::model::Snowflake{9}] = {1.0f, 2.0f};
    p.audio.gate = cc::GatePushToTalk{300};
    p.ptt_binding = cc::PttBinding{" KeyV ", "V"};
    ASSERT_TRUE(storage.save_preferences_file(p));
    const std::string text = read(data / "preferences.json");
    EXPECT_LT(text.find("\"9\""), text.find("\"10\""));
    EXPECT_NE(text.find("\"gate\": {\n      \"mode\": \"pushToTalk\",\n      \"releaseMs\": 300\n    }"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(storage.load_preferences_file().value(), p);

    ASSERT_TRUE(storage.save_preferences_file(cc::Preferences{}));
    EXPECT_NE(read(data / "preferences.json").find("\"userVolumes\": {},"), std::string::npos);
}

TEST_F(Fixture, UnreadableFolderIsAnErrorNamingThePath) {
    fs::create_directories(data);
    write(data / "preferences.json", "{}");
    fs::permissions(data / "preferences.json", fs::perms::none);
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    auto read_back = storage.load_preferences_file();
    ASSERT_FALSE(read_back);
    EXPECT_NE(oru::model::client_error_text(read_back.error()).find((data / "preferences.json").string()),
              std::string::npos);
}

TEST(Config, DefaultsAndServerMoves) {
    auto config = cc::client_config_in("Oru", "/tmp/x", std::make_shared<cc::MemoryCredentialStore>());
    EXPECT_TRUE(config.user_agent.starts_with("oru-client/0.0.0 (linux; "));
    EXPECT_EQ(config.request_timeout, std::chrono::seconds(15));
    EXPECT_EQ(config.store_limit, 200u);
    EXPECT_EQ(cc::redirect_server_url(config, "https://old.example"), "https://old.example");
    config.server_moves = {{"old.example", "bad://x"}, {"https://old.example/", "new.example"}};
    EXPECT_EQ(cc::redirect_server_url(config, "https://old.example"), "https://new.example");
}

TEST(Config, ParseServerUrl) {
    EXPECT_EQ(cc::parse_server_url("  chat.example:8443/ ").value(), "https://chat.example:8443");
    EXPECT_EQ(cc::parse_server_url("http://127.0.0.1:5000").value(), "http://127.0.0.1:5000");
    EXPECT_FALSE(cc::parse_server_url("ftp://x"));
    EXPECT_FALSE(cc::parse_server_url("https://user:pw@x"));
    EXPECT_FALSE(cc::parse_server_url("   "));
}

TEST(Config, DataFolderFollowsXdg) {
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-home", 1);
    EXPECT_EQ(cc::config_dir_for("Oru").value(), fs::path("/tmp/xdg-home/Oru"));
    ::unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::string saved = home ? home : "";
    ::unsetenv("HOME");
    auto none = cc::config_dir_for("Oru");
    ASSERT_FALSE(none);
    EXPECT_EQ(oru::model::client_error_text(none.error()), "storage: no config directory on this system");
    if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
}
