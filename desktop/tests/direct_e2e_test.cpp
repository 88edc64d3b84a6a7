// A direct call: two oru-cli users, each on a private PulseAudio server, in a voice
// channel on the direct path of the stand-in chat service. Both accept the notice and
// join; their pair connects peer to peer, a tone into A's microphone reaches B's
// speaker while the media server sees no participant at all, and when A ends the call
// the pair is closed on both sides and both are idle. Called again, the channel's
// move to the media server takes both into its room, and its move back asks the one
// who withdrew the notice again. Every wait is bounded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "client_support.hpp"
#include "fixture.hpp"
#include "pulse_harness.hpp"

namespace {

namespace ct = oru::chat::testing;
using oru::test::ChildProcess;
using namespace std::chrono_literals;

std::filesystem::path fresh_dir(const char* stem) {
    std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
    return ::mkdtemp(tmpl.data());
}

// A plain GET on a loopback server: the status and body.
std::pair<unsigned, std::string> http_get(const std::string& url, const std::string& target) {
    const auto hostport = url.substr(url.find("//") + 2);
    const auto colon = hostport.find(':');
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::connect(socket, resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1)));
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", target);
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
    const auto status = reply.size() > 12 ? static_cast<unsigned>(std::atoi(reply.c_str() + 9)) : 0;
    const auto at = reply.find("\r\n\r\n");
    return {status, at == std::string::npos ? std::string() : reply.substr(at + 4)};
}

// One user's oru-cli on its own PulseAudio server.
class Caller {
public:
    Caller(const std::string& pulse_server, const std::string& service, const ct::Account& account)
        : data_(fresh_dir("oru-direct-cli")), proc_(start(pulse_server)) {
        auto r = call("login", fmt::format(R"({{"serverUrl":"{}","username":"{}","password":"{}"}})", service,
                                           account.username, account.password));
        EXPECT_NE(r.find("\"ok\""), std::string::npos) << r;
        EXPECT_FALSE(wait_event("\"event\":\"snapshot\"", 20s).empty());
    }
    ~Caller() {
        proc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }
    std::string call(const std::string& command, const std::string& args = "{}",
                     std::chrono::milliseconds bound = 60s) {
        const int id = next_id_++;
        proc_->send(fmt::format(R"({{"id":{},"command":"{}","args":{}}})", id, command, args));
        return proc_->wait_for(fmt::format(R"({{"id":{},)", id), bound);
    }
    // The first event line (from where the last search stopped) holding both needles.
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
    std::string lines_with(const std::string& needle) const {
        std::string out;
        for (const auto& line : proc_->seen)
            if (line.find(needle) != std::string::npos) out += line.substr(0, 400) + "\n";
        return out;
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

constexpr const char* plain_audio =
    R"({"settings":{"echoCancellation":false,"noiseSuppression":"off","autoGain":false,"highPass":false,)"
    R"("gate":{"mode":"manual","thresholdDb":-100}}})";

TEST(DirectCallEndToEnd, ACallsBDirectlyAndTheVoiceGoesPeerToPeer) {
    auto pulse_a = pulse();
    auto pulse_b = pulse();
    ASSERT_TRUE(pulse_a && pulse_b);
    // The media server runs, so that its request log can show it was never used.
    const auto dir = fresh_dir("oru-direct-e2e");
    const auto key = dir / "key";
    {
        std::ofstream out(key);
        out << std::string(48, 'k');
    }
    std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ChildProcess media(
        {ORU_MEDIA_SERVER_PATH, "--media-key-file", key.string(), "--test-mode", "--listen", "127.0.0.1:0"},
        ChildProcess::End::terminate);
    const auto media_line = media.wait_for("listening on", 30s);
    ASSERT_FALSE(media_line.empty());
    const auto media_url = media_line.substr(media_line.find("http://"));
    ct::ServerProcess chat({"--media-url", media_url, "--media-key-file", key.string()});
    const auto service = "http://" + chat.host() + ":" + std::to_string(chat.port());

    // B owns the guild, whose voice channel runs on the direct path; A is a member.
    ct::HttpClient api(chat);
    auto a = ct::sign_up(api, "anna");
    auto b = ct::sign_up(api, "berk");
    auto made = api.request("POST", "/v1/guilds", R"({"name":"Hall"})", b.token).json();
    const auto guild = ct::str(ct::at(made, "guild"), "id");
    std::string voice;
    for (const auto& c : ct::at(made, "channels").as_array())
        if (ct::str(c, "kind") == "voice" && voice.empty()) voice = ct::str(c, "id");
    ASSERT_FALSE(voice.empty());
    auto direct = api.request("PATCH", "/v1/channels/" + voice,
                              R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})", b.token);
    ASSERT_EQ(direct.status, 200u) << direct.body;
    auto code = ct::str(api.request("POST", "/v1/guilds/" + guild + "/invites", "{}", b.token).json(), "code");
    ASSERT_EQ(api.request("POST", "/v1/invites/" + code, {}, a.token).status, 200u);

    Caller ca(pulse_a->server(), service, a);
    Caller cb(pulse_b->server(), service, b);
    ASSERT_NE(ca.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
    ASSERT_NE(cb.call("set_audio_settings", plain_audio).find("\"ok\""), std::string::npos);
    const auto join = fmt::format(R"({{"channelId":"{}"}})", voice);

    // Without the notice accepted the join is refused and the page is told.
    const auto refused = ca.call("join_voice", join);
    EXPECT_NE(refused.find("has not accepted the direct-voice notice"), std::string::npos) << refused;
    EXPECT_FALSE(ca.wait_event(R"("event":"voiceNotice")", 10s, "directConsentNeeded").empty());

    for (auto* caller : {&ca, &cb})
        ASSERT_NE(caller->call("set_direct_voice_consent", R"({"accepted":true})").find("\"ok\""), std::string::npos);
    ASSERT_NE(cb.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(ca.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    // A joined second, so A offers; both see the pair connect.
    const auto a_pair = ca.wait_event(R"("event":"directPair")", 40s, R"("state":"connected")");
    EXPECT_FALSE(a_pair.empty()) << ca.lines_with("directPair");
    EXPECT_NE(a_pair.find(R"("weOffer":true)"), std::string::npos) << a_pair;
    EXPECT_FALSE(cb.wait_event(R"("event":"directPair")", 40s, R"("state":"connected")").empty())
        << cb.lines_with("directPair");
    const auto listed = cb.call("direct_pairs");
    EXPECT_NE(listed.find(fmt::format(R"("peerId":"{}")", a.id)), std::string::npos) << listed;

    // A speaks: the tone reaches B's speaker, and B sees A speaking.
    ASSERT_TRUE(pulse_a->start_tone(440, 0.5, 400ms, 200ms));
    auto heard = pulse_b->wait_for_tone(440, 20s);
    EXPECT_TRUE(heard && heard->found) << "the tone never reached B's speaker";
    EXPECT_FALSE(
        cb.wait_event(R"("event":"speaking")", 20s, fmt::format(R"("userId":"{}","speaking":true)", a.id)).empty())
        << cb.lines_with("speaking");

    // The media server never had anyone: the voice went peer to peer.
    auto participants = http_get(media_url, "/__control/participants");
    ASSERT_EQ(participants.first, 200u);
    EXPECT_EQ(participants.second.find("identity"), std::string::npos) << participants.second;
    auto requests = http_get(media_url, "/__control/requests");
    ASSERT_EQ(requests.first, 200u);
    EXPECT_EQ(requests.second.find("/rtc"), std::string::npos) << requests.second;

    // A ends the call: A is idle, B's pair is closed, and B, alone, leaves too.
    pulse_a->stop_tone();
    ASSERT_NE(ca.call("leave_voice").find("\"ok\""), std::string::npos);
    // The pair is reported closed before the voice state goes idle.
    EXPECT_FALSE(ca.wait_event(R"("event":"directPair")", 10s, R"("closed":"left")").empty())
        << ca.lines_with("directPair");
    EXPECT_FALSE(ca.wait_event(R"("state":"idle")", 10s).empty());
    EXPECT_FALSE(cb.wait_event(R"("event":"directPair")", 20s, R"("closed":"left")").empty())
        << cb.lines_with("directPair");
    const auto empty = cb.call("direct_pairs");
    EXPECT_NE(empty.find("[]"), std::string::npos) << empty;
    ASSERT_NE(cb.call("leave_voice").find("\"ok\""), std::string::npos);
    EXPECT_FALSE(cb.wait_event(R"("state":"idle")", 10s).empty());

    // Both call again; then the owner moves the channel to the media server: both
    // leave the direct call and join the room there, and the tone goes through it.
    ASSERT_NE(cb.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    ASSERT_NE(ca.call("join_voice", join).find(R"("kind":"joined")"), std::string::npos);
    EXPECT_FALSE(ca.wait_event(R"("event":"directPair")", 40s, R"("state":"connected")").empty());
    auto to_server = api.request("PATCH", "/v1/channels/" + voice,
                                 R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"server"}})", b.token);
    ASSERT_EQ(to_server.status, 200u) << to_server.body;
    EXPECT_FALSE(ca.wait_event(R"("event":"directPair")", 20s, R"("closed":"left")").empty());
    EXPECT_FALSE(ca.wait_event(R"("state":"connected")", 30s, voice).empty()) << "A never joined the room";
    EXPECT_FALSE(cb.wait_event(R"("state":"connected")", 30s, voice).empty()) << "B never joined the room";
    bool in_room = false;
    for (int i = 0; i < 100 && !in_room; ++i) {
        auto list = http_get(media_url, "/__control/participants");
        in_room = list.first == 200 && list.second.find(fmt::format(R"("identity":"{}")", a.id)) != std::string::npos;
        if (!in_room) std::this_thread::sleep_for(100ms);  // polling the server's list, bounded
    }
    EXPECT_TRUE(in_room) << "A is not in the media server's room";
    ASSERT_TRUE(pulse_a->start_tone(440, 0.5, 400ms, 200ms));
    heard = pulse_b->wait_for_tone(440, 20s);
    EXPECT_TRUE(heard && heard->found) << "the tone never reached B through the room";
    pulse_a->stop_tone();

    // Back to the direct path after A withdrew its consent: A leaves and is asked for
    // it again, B joins the direct call.
    ASSERT_NE(ca.call("set_direct_voice_consent", R"({"accepted":false})").find("\"ok\""), std::string::npos);
    auto to_direct = api.request("PATCH", "/v1/channels/" + voice,
                                 R"({"voice":{"audioProfile":"voice","maxBitrateKbps":0,"path":"direct"}})", b.token);
    ASSERT_EQ(to_direct.status, 200u) << to_direct.body;
    // A leaves first (the voice state goes idle), then the page is asked for the notice.
    EXPECT_FALSE(ca.wait_event(R"("state":"idle")", 20s).empty());
    EXPECT_FALSE(ca.wait_event(R"("event":"voiceNotice")", 20s, "directConsentNeeded").empty());
    EXPECT_FALSE(cb.wait_event(R"("state":"connected")", 30s, voice).empty()) << "B never joined the direct call";
    ASSERT_NE(ca.call("leave_voice").find("\"ok\""), std::string::npos);
    ASSERT_NE(cb.call("leave_voice").find("\"ok\""), std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
