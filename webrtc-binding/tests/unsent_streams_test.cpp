// The stream lines of sections that send nothing go; everything else stays as written.

#include "oru/webrtc_binding/unsent_streams.hpp"

#include <gtest/gtest.h>

#include <string>

namespace oru::webrtc_binding {
namespace {

// Builds session descriptions from a fixed session head and generated media sections, passes them
// through without_unsent_streams and compares the whole result text, so a lost, reordered or
// altered line fails as surely as one left behind. The expected text comes from the same section()
// helper with its stream lines switched off, which keeps input and expectation identical
// everywhere else.
constexpr const char* kSession = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=msid-semantic: WMS\r\n";
constexpr const char* kStreams =
    "a=msid:PA_x|TR_y track-1\r\n"
    "a=ssrc-group:FID 11 12\r\n"
    "a=ssrc:11 cname:c\r\n"
    "a=ssrc:12 cname:c\r\n"
    "a=rid:f send\r\n"
    "a=rid:h send\r\n"
    "a=simulcast:send f;~h\r\n";

// The stream lines come last, after a=rtcp-mux, so a section built with streams false is exactly
// the one built with true less its seven final lines. The mid is 0 in every section, even when
// several are joined.
std::string section(const std::string& media, const std::string& direction, bool streams) {
    return media + "\r\na=mid:0\r\n" + direction + "\r\na=rtcp-mux\r\n" + (streams ? kStreams : "");
}

TEST(WithoutUnsentStreams, DropsTheStreamLinesOfSectionsThatSendNothingOnly) {
    struct Case {
        const char* name;
        std::string media, direction;
        bool stripped;
    };
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96";
    const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111";
    for (const auto& c : {
             Case{"receive-only video", video, "a=recvonly", true},
             Case{"inactive audio", audio, "a=inactive", true},
             Case{"send-only video", video, "a=sendonly", false},
             Case{"send and receive audio", audio, "a=sendrecv", false},
             // Not RTP: left as written whatever it says.
             Case{"data", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "a=inactive", false},
         }) {
        SCOPED_TRACE(c.name);
        const auto input = std::string(kSession) + section(c.media, c.direction, true);
        // A stripped case expects the section without kStreams; for the others this equals the
        // input, so they check that nothing changes.
        const auto expected = std::string(kSession) + section(c.media, c.direction, !c.stripped);
        EXPECT_EQ(without_unsent_streams(input), expected);
    }
}

TEST(WithoutUnsentStreams, TouchesEachSectionOnItsOwnAndKeepsTheSeparator) {
    // A silent section between two that send: only its own lines go, the session's
    // msid-semantic stays, and a text written with bare line feeds keeps them.
    const auto crlf = std::string(kSession) + section("m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=sendonly", true) +
                      section("m=video 9 UDP/TLS/RTP/SAVPF 96", "a=recvonly", true) +
                      section("m=video 9 UDP/TLS/RTP/SAVPF 96", "a=sendonly", true);
    const auto expected = std::string(kSession) + section("m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=sendonly", true) +
                          section("m=video 9 UDP/TLS/RTP/SAVPF 96", "a=recvonly", false) +
                          section("m=video 9 UDP/TLS/RTP/SAVPF 96", "a=sendonly", true);
    EXPECT_EQ(without_unsent_streams(crlf), expected);

    auto lf = [](std::string text) {
        // Erasing one character at the match removes the carriage return and leaves `at` on the
        // line feed, where the next search resumes: "a\r\nb" becomes "a\nb".
        for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
        return text;
    };
    EXPECT_EQ(without_unsent_streams(lf(crlf)), lf(expected));
    // Empty input gives empty output, with no line ending added.
    EXPECT_EQ(without_unsent_streams(""), "");
}

}  // namespace
}  // namespace oru::webrtc_binding
