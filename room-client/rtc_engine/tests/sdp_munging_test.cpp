/*
 * Checks the edits the engine makes to SDP texts, and two values worked out beside them: a start
 * bitrate and the largest message size. Most tests are tables that run a function from an input to
 * the exact output wanted, line endings included. The exception goes through process-wide state:
 * it installs a bridge that refuses descriptions, sets the packet time, reads the captured log and
 * then puts the state back.
 */
#include "oru/room/rtc_engine/sdp_munging.hpp"

#include "../../../webrtc-binding/tests/support/idle_peer_connection.hpp"
#include "fake_bridge.hpp"
#include "log_capture.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/webrtc_binding/jsep.hpp"

#include <gtest/gtest.h>

namespace oru::room::rtc_engine {
namespace {

using namespace std::chrono_literals;

struct TextCase {
    const char* name;
    std::string in;
    std::string want;
};

// The payload number comes from the rtpmap line naming opus/48000/2, and the fmtp line of exactly
// that number gets stereo=1 unless it already holds a stereo setting, for which sprop-stereo
// counts. So a=fmtp:111 a=1 becomes a=fmtp:111 a=1;stereo=1, while a=fmtp:1110 is left alone.
// Without opus not even a missing final line break is added.
TEST(MungeStereo, Cases) {
    const TextCase cases[] = {
        {"opus fmtp gets stereo after its parameters",
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 "
         "minptime=10;useinbandfec=1\r\n",
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 "
         "minptime=10;useinbandfec=1;stereo=1\r\n"},
        {"stereo=0 is kept", "a=rtpmap:111 opus/48000/2\na=fmtp:111 stereo=0\n",
         "a=rtpmap:111 opus/48000/2\na=fmtp:111 stereo=0\n"},
        {"sprop-stereo counts as stereo", "a=rtpmap:111 opus/48000/2\na=fmtp:111 sprop-stereo=1\n",
         "a=rtpmap:111 opus/48000/2\na=fmtp:111 sprop-stereo=1\n"},
        {"pt 1110 is not pt 111", "a=rtpmap:111 opus/48000/2\na=fmtp:1110 x=1\na=fmtp:111 y=2\n",
         "a=rtpmap:111 opus/48000/2\na=fmtp:1110 x=1\na=fmtp:111 y=2;stereo=1\n"},
        {"no opus: input byte for byte", "m=audio 9 RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=fmtp:0 x=1",
         "m=audio 9 RTP/AVP 0\na=rtpmap:0 PCMU/8000\na=fmtp:0 x=1"},
        {"no fmtp line is created", "a=rtpmap:111 opus/48000/2\n", "a=rtpmap:111 opus/48000/2\n"},
        {"missing final separator is added", "a=rtpmap:111 opus/48000/2\na=fmtp:111 a=1",
         "a=rtpmap:111 opus/48000/2\na=fmtp:111 a=1;stereo=1\n"},
        {"tabs and runs of spaces split the rtpmap", "a=rtpmap:111 \t opus/48000/2\na=fmtp:111 a=1\n",
         "a=rtpmap:111 \t opus/48000/2\na=fmtp:111 a=1;stereo=1\n"},
        {"short codec token is not opus", "a=rtpmap:111 opus/4800\na=fmtp:111 a=1\n",
         "a=rtpmap:111 opus/4800\na=fmtp:111 a=1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(munge_stereo(c.in), c.want) << c.name;
}

// Unlike the stereo edit, this one creates a missing fmtp line, right after the codec's rtpmap. An
// existing rate is replaced up to the next semicolon or the line's end, so 500 becomes 650 and the
// max-bitrate=900 after it stays. A text with nothing but rtx and red comes back as it was.
TEST(MungeStartBitrate, Cases) {
    const TextCase cases[] = {
        {"vp8 without fmtp gets a new line after its rtpmap",
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n",
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 "
         "x-google-start-bitrate=650\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"},
        {"h264 fmtp gets the parameter appended",
         "a=rtpmap:102 H264/90000\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1\n",
         "a=rtpmap:102 H264/90000\na=fmtp:102 "
         "level-asymmetry-allowed=1;packetization-mode=1;x-google-start-bitrate=650\n"},
        {"existing start bitrate is replaced, later parameters kept",
         "a=rtpmap:98 VP9/90000\na=fmtp:98 x-google-start-bitrate=500;x-google-max-bitrate=900\n",
         "a=rtpmap:98 VP9/90000\na=fmtp:98 x-google-start-bitrate=650;x-google-max-bitrate=900\n"},
        {"existing start bitrate at the end of the line",
         "a=rtpmap:45 AV1/90000\na=fmtp:45 profile=0;x-google-start-bitrate=12345\n",
         "a=rtpmap:45 AV1/90000\na=fmtp:45 profile=0;x-google-start-bitrate=650\n"},
        {"only rtx and red: unchanged", "a=rtpmap:97 rtx/90000\na=rtpmap:100 red/90000\na=fmtp:97 apt=96",
         "a=rtpmap:97 rtx/90000\na=rtpmap:100 red/90000\na=fmtp:97 apt=96"},
        {"h265 and no final separator", "a=rtpmap:49 H265/90000",
         "a=rtpmap:49 H265/90000\na=fmtp:49 x-google-start-bitrate=650\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(munge_start_bitrate(c.in, 650), c.want) << c.name;
}

// A direction is changed under m=audio and m=video, but not at session level or under
// m=application. The line must match exactly, so the one with a trailing space stays. A missing
// final line break is added even when no direction changes.
TEST(MungeRecvonly, Cases) {
    const TextCase cases[] = {
        {"audio and video inactive become recvonly, the data section stays",
         "v=0\r\na=inactive\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=inactive\r\nm=application 9 UDP/DTLS/SCTP "
         "webrtc-datachannel\r\n"
         "a=inactive\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=inactive \r\na=inactive\r\n",
         "v=0\r\na=inactive\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\nm=application 9 UDP/DTLS/SCTP "
         "webrtc-datachannel\r\n"
         "a=inactive\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=inactive \r\na=recvonly\r\n"},
        {"no final separator gets one", "m=audio 9 RTP/AVP 0\na=sendrecv", "m=audio 9 RTP/AVP 0\na=sendrecv\n"},
        {"already terminated stays byte for byte", "m=audio 9 RTP/AVP 0\na=sendrecv\n",
         "m=audio 9 RTP/AVP 0\na=sendrecv\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(munge_recvonly(c.in), c.want) << c.name;
}

// Audio sections are judged one by one: the one with ptime:20 keeps it, the one without gets
// ptime:10 just before the next m= line or at the end of the text. Blank lines are dropped even
// when there is no audio section.
TEST(MungePtime, Cases) {
    const TextCase cases[] = {
        {"only the audio section without a ptime gets one, as its last line",
         "v=0\r\na=ptime:40\r\nm=audio 9 RTP/AVP 111\r\na=ptime:20\r\nm=audio 9 RTP/AVP 111\r\na=mid:1\r\nm=video 9 "
         "RTP/AVP 96\r\na=mid:2\r\n",
         "v=0\r\na=ptime:40\r\nm=audio 9 RTP/AVP 111\r\na=ptime:20\r\nm=audio 9 RTP/AVP "
         "111\r\na=mid:1\r\na=ptime:10\r\nm=video 9 RTP/AVP 96\r\na=mid:2\r\n"},
        {"session-level ptime does not count; last section at the end",
         "v=0\na=ptime:20\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\nm=audio 9 RTP/AVP 111\na=mid:0\n",
         "v=0\na=ptime:20\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\nm=audio 9 RTP/AVP "
         "111\na=mid:0\na=ptime:10\n"},
        {"blank lines dropped, separator appended", "v=0\n\nm=video 9 RTP/AVP 96", "v=0\nm=video 9 RTP/AVP 96\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(munge_ptime_text(c.in, 10), c.want) << c.name;
}

// A library that reads no description and, as it does, quotes the line it refused.
struct RefusingBridge final : webrtc_binding::bridge::Bridge {
    std::shared_ptr<webrtc_binding::bridge::PeerConnectionFactory> create_peer_connection_factory(bool, bool) override {
        return nullptr;
    }
    [[nodiscard]] std::expected<std::unique_ptr<webrtc_binding::bridge::SessionDescription>,
                                webrtc_binding::bridge::Failure>
    create_session_description(std::uint32_t, const std::string& sdp) override {
        // Quotes the text up to its first carriage return, or all of it if there is none, so the
        // test can make the refusal as long as it likes.
        return std::unexpected(webrtc_binding::write_sdp_parse_error({sdp.substr(0, sdp.find('\r')), "bad line"}));
    }
    [[nodiscard]] std::expected<std::shared_ptr<webrtc_binding::bridge::IceCandidate>, webrtc_binding::bridge::Failure>
    create_ice_candidate(const std::string&, std::int32_t, const std::string&) override {
        return std::unexpected(webrtc_binding::write_sdp_parse_error({"", "no candidates here"}));
    }
    void install_log_sink(webrtc_binding::bridge::LogCallback) override {}
    std::string create_random_uuid() override { return "00000000-0000-4000-8000-000000000000"; }
};

// A packet time that makes the server's description unreadable leaves it as it was,
// with a line whose quote of the server's line is cut.
TEST(MungePtime, AnUnreadableResultKeepsTheDescriptionAndItsLineIsCut) {
    install_fake_bridge();
    // The installed bridge is shared by the whole process, so the one in place is kept; later
    // tests would otherwise meet the refusing one.
    const auto previous = webrtc_binding::bridge::installed();
    webrtc_binding::bridge::install(std::make_shared<RefusingBridge>());
    set_audio_ptime_ms(10);
    // Declared before the capture and the result, so it is destroyed after them, and it runs
    // however the test is left.
    struct Restore {
        std::shared_ptr<webrtc_binding::bridge::Bridge> bridge;
        ~Restore() {
            set_audio_ptime_ms(0);
            webrtc_binding::bridge::install(std::move(bridge));
        }
    } restore{previous};
    const std::string first = "v=0 " + std::string(100000, 'x');
    // The audio section has no ptime, so the edit changes the text and the bridge has to read the
    // result, which it refuses.
    const std::string text = first + "\r\nm=audio 9 RTP/AVP 111\r\n";
    base::reset_log_limits();
    LogCapture lines("rtc_engine::peer_transport", std::nullopt, LogCapture::Form::message);
    auto out = munge_ptime(
        webrtc_binding::SessionDescription(std::make_unique<webrtc_binding::testing::TextDescription>(text, 2)));
    EXPECT_EQ(out.to_string(), text);
    // The quote is cut at kPeerTextShown bytes, but the size printed after it is that of the whole
    // error text, not just of the quoted line.
    const auto full = webrtc_binding::SdpParseError{first, "bad line"}.text();
    EXPECT_EQ(lines.text(), "ptime munging produced an invalid SDP: " + full.substr(0, base::kPeerTextShown) + "…(" +
                                std::to_string(full.size()) + " bytes)\n");
}

// Targets are in bit/s, results in kbit/s. Below 300 kbit/s there is no result; from there on it
// is 90% of the target, under a cap set by the setup time: 1000 up to 1.5 s, then 350 less per
// second, but not under 300. For 1000 kbit/s at 2 s the cap is 1000 - 175 = 825, below 900, so 825
// is wanted. With screen set the cap does not apply, and 2500 gives 2250.
TEST(StartBitrate, Table) {
    const struct {
        std::optional<std::uint64_t> target;
        bool screen;
        std::optional<std::chrono::nanoseconds> setup;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {std::nullopt, false, 1s, std::nullopt},
        {std::nullopt, true, std::nullopt, std::nullopt},
        {299999, false, 1s, std::nullopt},
        {300000, false, 1s, 270},
        {350000, false, 4s, 300},
        {800000, false, 1500ms, 720},
        {1000000, false, 2s, 825},
        {2500000, false, std::nullopt, 1000},
        {2500000, false, 1200ms, 1000},
        {2500000, false, 2500ms, 650},
        {3000000, false, 3s, 475},
        {2500000, false, 4s, 300},
        {2500000, true, 4s, 2250},
        // Only the low 32 bits of the kbit/s value count.
        {(std::uint64_t{1} << 32) * 1000 + 400000, true, std::nullopt, 360},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compute_start_bitrate_kbps(c.target, c.screen, c.setup), c.want)
            << (c.target ? *c.target : 0) << " " << c.screen;
    }
}

// An unreadable first line ends the search, so 12ab hides the valid 100 after it. Spaces around
// the number and a leading plus are accepted, a minus is not. Zero is a value of its own,
// different from nullopt. The largest 64-bit number is returned, and one more gives nullopt
// instead of wrapping round.
TEST(MaxMessageSize, FirstLineDecides) {
    const struct {
        const char* sdp;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"v=0\r\na=max-message-size:262144\r\n", 262144},
        {"a=max-message-size: +16384 \n", 16384},
        {"  a=max-message-size:0\r\n", 0},
        {"a=max-message-size:12ab\na=max-message-size:100\n", std::nullopt},
        {"a=max-message-size:-5\n", std::nullopt},
        {"a=max-message-size:\n", std::nullopt},
        {"a=max-message-size:18446744073709551616\n", std::nullopt},
        {"a=max-message-size:18446744073709551615", 18446744073709551615ull},
        {"v=0\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sdp_max_message_size(c.sdp), c.want) << c.sdp;
}

}  // namespace
}  // namespace oru::room::rtc_engine
