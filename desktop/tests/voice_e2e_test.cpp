// Two people talk: two oru-cli users, each on a private PulseAudio server, in one
// voice channel of the stand-in chat service, with the stand-in media server carrying
// the room. A tone into A's microphone reaches B's speaker; mute, deafen, per-user
// volume, a moderator's move, a dropped signalling socket and the leave each show in
// what B hears or what the servers and the clients report. One scenario, one set of
// servers; every wait is bounded.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "client_support.hpp"
#include "fixture.hpp"
#include "oru/json/value.hpp"
#include "pulse_harness.hpp"

namespace {

namespace ct = oru::chat::testing;
namespace json = oru::json;
using oru::test::ChildProcess;
using namespace std::chrono_literals;

std::filesystem::path fresh_dir(const char* stem) {
    std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
    return ::mkdtemp(tmpl.data());
}

// A plain HTTP request on a loopback server; the status and body.
std::pair<unsigned, std::string> http(const std::string& url, const std::string& method, const std::string& target,
                                      const std::string& body = {}) {
    const auto hostport = url.substr(url.find("//") + 2);
    const auto colon = hostport.find(':');
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::connect(socket, resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1)));
    const std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        method, target, body.size(), body);
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
    const auto status = reply.size() > 12 ? static_cast<unsigned>(std::atoi(reply.c_str() + 9)) : 0;
    const auto at = reply.find("\r\n\r\n");
    return {status, at == std::string::npos ? std::string() : reply.substr(at + 4)};
}

// One user's oru-cli on its own PulseAudio server.
class Talker {
public:
    Talker(const std::string& pulse_server, const std::string& service, const ct::Account& account)
        : data_(fresh_dir("oru-voice-cli")), proc_(start(pulse_server)) {
        auto r = call("login", fmt::format(R"({{"serverUrl":"{}","username":"{}","password":"{}"}})", service,
                                           account.username, account.password));
        EXPECT_NE(r.find("\"ok\""), std::string::npos) << r;
        EXPECT_FALSE(wait_event("\"event\":\"snapshot\"", 20s).empty());
    }
    ~Talker() {
        proc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }

    // The reply line of a command, within the bound.
    std::string call(const std::string& command, const std::string& args = "{}",
                     std::chrono::milliseconds bound = 60s) {
        const int id = next_id_++;
        proc_->send(fmt::format(R"({{"id":{},"command":"{}","args":{}}})", id, command, args));
        return proc_->wait_for(fmt::format(R"({{"id":{},)", id), bound);
    }
    // The first event line (from where the last search stopped) holding every needle.
    std::string wait_event(const std::string& needle, std::chrono::milliseconds bound = 20s,
                           const std::string& also = {}) {
        auto matches = [&](const std::string& line) {
            return line.starts_with("{\"event\"") && line.find(needle) != std::string::npos &&
                   line.find(also) != std::string::npos;
        };
        for (; cursor_ < proc_->seen.size(); ++cursor_)
            if (matches(proc_->seen[cursor_])) return proc_->seen[cursor_++];
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            auto line = proc_->wait_for("\"event\"", left);
            cursor_ = proc_->seen.size();
            if (line.empty()) return {};
            if (matches(line)) return line;
        }
    }
    // Every line printed so far that holds the needle (for failure messages).
    std::string lines_with(const std::string& needle) const {
        std::string out;
        for (const auto& line : proc_->seen)
            if (line.find(needle) != std::string::npos) out += line.substr(0, 300) + "\n";
        return out;
    }
    // Skips what was printed so far.
    void skip_events() {
        (void)proc_->wait_for("\n-never-", 50ms);
        cursor_ = proc_->seen.size();
    }

private:
    std::unique_ptr<ChildProcess> start(const std::string& pulse_server) {
        ::setenv("PULSE_SERVER", pulse_server.c_str(), 1);
        auto p = std::make_unique<ChildProcess>(
            std::vector<std::string>{ORU_CLI_PATH, "--data", data_.string(), "--credentials", "memory"},
            ChildProcess::End::terminate);
        ::unsetenv("PULSE_SERVER");
        return p;
    }
    std::filesystem::path data_;
    std::unique_ptr<ChildProcess> proc_;
    std::size_t cursor_ = 0;
    int next_id_ = 1;
};

std::unique_ptr<oru::test::PulseHarness> pulse() {
    auto started = oru::test::PulseHarness::start();
    if (!started) {
        ADD_FAILURE() << "pulseaudio: " << started.error();
        return nullptr;
    }
    return std::move(*started);
}

// Processing that would wear a steady tone down is off; the gate is always open.
constexpr const char* plain_audio =
    R"({"settings":{"echoCancellation":false,"noiseSuppression":"off","autoGain":false,"highPass":false,)"
    R"("gate":{"mode":"manual","thresholdDb":-100}}})";

class VoiceEndToEnd : public ::testing::Test {
protected:
    // The tone's loudest level in `bound` of B's speaker.
    double level_at_b(std::chrono::milliseconds span = 3000ms) {
        auto samples = pulse_b->record(span);
        if (!samples) {
            ADD_FAILURE() << samples.error();
            return -200;
        }
        return oru::test::strongest_tone(*samples, 440).level_dbfs;
    }
    bool b_hears_tone(std::chrono::milliseconds bound) {
        auto reading = pulse_b->wait_for_tone(440, bound);
        return reading && reading->found;
    }
    // B's speaker holds no tone over a stretch (after the change has had time to act).
    bool b_silent() {
        auto samples = pulse_b->record(2500ms);
        if (!samples) return false;
        auto reading = oru::test::strongest_tone(*samples, 440);
        return !reading.found && reading.level_dbfs < -60;
    }

    std::unique_ptr<oru::test::PulseHarness> pulse_a = pulse();
    std::unique_ptr<oru::test::PulseHarness> pulse_b = pulse();
};

TEST_F(VoiceEndToEnd, TwoPeopleTalk) {
    ASSERT_TRUE(pulse_a && pulse_b);
    // The media server with a fresh shared key, then the chat service granting its tokens.
    const auto dir = fresh_dir("oru-voice-e2e");
    const auto key = dir / "key";
    {
        std::ofstream out(key);
        out << std::string(48, 'k');
    }
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto webhook = dir / "webhook";
    std::ofstream(webhook).close();
    ChildProcess media({ORU_MEDIA_SERVER_PATH, "--media-key-file", key.string(), "--test-mode", "--webhook-url-file",
                        webhook.string(), "--listen", "127.0.0.1:0"},
                       ChildProcess::End::terminate);
    const auto media_line = media.wait_for("listening on", 30s);
    ASSERT_FALSE(media_line.empty());
    const auto media_url = media_line.substr(media_line.find("http://"));
    ct::ServerProcess chat({"--media-url", media_url, "--media-key-file", key.string()});
    const auto service = "http://" + chat.host() + ":" + std::to_string(chat.port());
    std::ofstream(webhook) << service << "/v1/voice/media-events\n";

    // B owns the guild (and may move members); A is a member.
    ct::HttpClient api(chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    auto made = api.request("POST", "/v1/guilds", R"({"name":"Hall"})", b.token).json();
    const auto guild = ct::str(ct::at(made, "guild"), "id");
    std::string voice, text;
    for (const auto& c : ct::at(made, "channels").as_array()) {
        if (ct::str(c, "kind") == "voice" && voice.empty()) voice = ct::str(c, "id");
        if (ct::str(c, "kind") == "text" && text.empty()) text = ct::str(c, "id");
    }
    ASSERT_FALSE(voice.empty());
    auto lounge_made =
        api.request("POST", "/v1/guilds/" + guild + "/channels", R"({"name":"Lounge","kind":"voice"})", b.token);
    ASSERT_EQ(lounge_made.status, 200u) << lounge_made.body;
    const auto lounge = ct::str(lounge_made.json(), "id");
    auto code = ct::str(api.request("POST", "/v1/guilds/" + guild + "/invites", "{}", b.token).json(), "code");
    ASSERT_EQ(api.request("POST", "/v1/invites/" + code, {}, a.token).status, 200u);

    Talker ta(pulse_a->server(), service, a);
    Talker tb(pulse_b->server(), service, b);
    ASSERT_NE(ta.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
    ASSERT_NE(tb.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);

    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);
    ASSERT_NE(ta.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(tb.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("state":"connected")", 20s, voice).empty());

    // A speaks: B hears the tone and sees A speaking.
    ASSERT_TRUE(pulse_a->start_tone(440, 0.5, 400ms, 200ms));
    EXPECT_TRUE(b_hears_tone(20s)) << "the tone never reached B's speaker";
    EXPECT_FALSE(
        tb.wait_event(R"("event":"speaking")", 20s, fmt::format(R"("userId":"{}","speaking":true)", a.id)).empty())
        << tb.lines_with("speaking");

    // A mutes: B hears nothing; A unmutes: the tone is back.
    ASSERT_NE(ta.call("set_self_mute", R"({"muted":true})").find("\"ok\""), std::string::npos);
    (void)pulse_b->record(1000ms);  // what was already on its way
    EXPECT_TRUE(b_silent()) << "B still hears A after A muted";
    ASSERT_NE(ta.call("set_self_mute", R"({"muted":false})").find("\"ok\""), std::string::npos);
    EXPECT_TRUE(b_hears_tone(15s));

    // B deafens: B's output is silent.
    ASSERT_NE(tb.call("set_self_deaf", R"({"deafened":true})").find("\"ok\""), std::string::npos);
    (void)pulse_b->record(1000ms);
    EXPECT_TRUE(b_silent()) << "B hears A while deafened";
    ASSERT_NE(tb.call("set_self_deaf", R"({"deafened":false})").find("\"ok\""), std::string::npos);
    EXPECT_TRUE(b_hears_tone(15s));

    // B, the owner, mutes A on the server: A's client shows it and takes its microphone
    // out of the room; lifted, the tone comes back.
    ta.skip_events();
    const auto moderate = [&](bool mute) {
        return tb.call("moderate_voice_member",
                       fmt::format(R"({{"guildId":"{}","userId":"{}","serverMute":{}}})", guild, a.id, mute));
    };
    ASSERT_NE(moderate(true).find("\"ok\""), std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("event":"voice")", 20s, R"("serverMute":true)").empty());
    (void)pulse_b->record(1000ms);
    EXPECT_TRUE(b_silent()) << "B still hears A while A is muted on the server";
    ASSERT_NE(moderate(false).find("\"ok\""), std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("event":"voice")", 20s, R"("serverMute":false)").empty());
    EXPECT_TRUE(b_hears_tone(15s)) << "the tone did not come back after the server mute was lifted";

    // A at half volume on B: about 6 dB lower.
    const double full = level_at_b();
    ASSERT_NE(tb.call("set_user_volume", fmt::format(R"({{"userId":"{}","volume":0.5}})", a.id)).find("\"ok\""),
              std::string::npos);
    (void)pulse_b->record(800ms);
    const double half = level_at_b();
    EXPECT_NEAR(full - half, 6.0, 2.5) << "full " << full << " dBFS, half " << half << " dBFS";
    ASSERT_NE(tb.call("set_user_volume", fmt::format(R"({{"userId":"{}","volume":1}})", a.id)).find("\"ok\""),
              std::string::npos);

    // B moves A to the lounge: A follows, and both see the new channel.
    ta.skip_events();
    tb.skip_events();
    ASSERT_NE(tb.call("move_voice_member",
                      fmt::format(R"({{"guildId":"{}","userId":"{}","channelId":"{}"}})", guild, a.id, lounge))
                  .find("\"ok\""),
              std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("event":"voiceNotice")", 20s, R"("kind":"moved")").empty());
    EXPECT_FALSE(ta.wait_event(R"("state":"connected")", 30s, lounge).empty()) << "A never connected in the lounge";
    EXPECT_FALSE(tb.wait_event("voiceStateUpdate", 20s, fmt::format(R"("channelId":"{}")", lounge)).empty());
    // And back, to talk again.
    ASSERT_NE(tb.call("move_voice_member",
                      fmt::format(R"({{"guildId":"{}","userId":"{}","channelId":"{}"}})", guild, a.id, voice))
                  .find("\"ok\""),
              std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("state":"connected")", 30s, voice).empty());
    EXPECT_TRUE(b_hears_tone(20s));

    // The media server drops A's signalling socket: reconnecting, connected, and the tone
    // is back within 5 s.
    ta.skip_events();
    const auto room = fmt::format("v_{}_{}", guild, voice);
    auto dropped = http(media_url, "POST", "/__control/inject",
                        fmt::format(R"({{"identity":"{}","room":"{}","action":"drop"}})", a.id, room));
    ASSERT_EQ(dropped.first, 200u) << dropped.second;
    EXPECT_FALSE(ta.wait_event(R"("state":"reconnecting")", 20s).empty());
    EXPECT_FALSE(ta.wait_event(R"("state":"connected")", 30s).empty());
    EXPECT_TRUE(b_hears_tone(5s)) << "the tone did not come back within 5 s";

    // A leaves: the media server no longer lists A.
    pulse_a->stop_tone();
    ASSERT_NE(ta.call("leave_voice").find("\"ok\""), std::string::npos);
    EXPECT_FALSE(ta.wait_event(R"("state":"idle")", 10s).empty());
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        auto list = http(media_url, "GET", "/__control/participants");
        gone = list.first == 200 && list.second.find(fmt::format(R"("identity":"{}")", a.id)) == std::string::npos;
        if (!gone) std::this_thread::sleep_for(100ms);  // polling the server's list, bounded
    }
    EXPECT_TRUE(gone) << "A is still in the media server's participant list";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
