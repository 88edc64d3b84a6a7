// What the other person of a direct call sends, mutated: its candidates read or are
// refused with a reason, and its offers and answers, however broken, never make a
// session hold or list more candidates than its bounds.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "../../base/tests/mutation_support.hpp"
#include "oru/media_engine/direct/direct_voice.hpp"
#include "oru/media_engine/direct/peer_session.hpp"

namespace peer = oru::media_engine::peer;
namespace md = oru::media_engine::direct;

namespace {

// The distinct candidates a description lists: a line listed again is the same
// candidate, and costs nothing more.
std::size_t candidate_lines(std::string_view sdp) {
    std::set<std::string_view> distinct;
    for (auto line : peer::sdp_lines(sdp)) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
            line.remove_suffix(1);
        if (line.starts_with("a=candidate:")) distinct.insert(line);
    }
    return distinct.size();
}

const std::string peer_offer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host\r\n"
    "a=candidate:2 1 udp 1686052607 198.51.100.7 50001 typ srflx raddr 192.0.2.1 rport 50000\r\n"
    "a=end-of-candidates\r\n";

const std::string peer_candidate =
    R"({"candidate":"candidate:3 1 udp 2122260223 192.0.2.1 50002 typ host","sdpMid":"0","sdpMLineIndex":0})";

// An offer listing more candidates than a description may give at once.
std::string crowded_offer() {
    std::string sdp = peer_offer;
    const auto end = sdp.find("a=end-of-candidates");
    std::string more;
    for (std::size_t i = 0; i < peer::remote_candidate_limit + 16; ++i)
        more += "a=candidate:" + std::to_string(100 + i) + " 1 udp 2122260223 192.0.2.1 " + std::to_string(40000 + i) +
                " typ host\r\n";
    sdp.insert(end, more);
    return sdp;
}

TEST(DirectMutation, APeersMutatedDescriptionsAndCandidatesStayWithinTheSessionsBounds) {
    using namespace std::chrono_literals;
    oru::test::Mutator mutate(oru::test::mutation_seed(3636));
    oru::test::SlowestInput slowest;
    oru::test::LargestAllocation largest;
    auto now = peer::Clock::time_point{} + 1h;
    std::size_t longest = 0;
    const auto crowded = crowded_offer();
    ASSERT_GT(candidate_lines(crowded), peer::remote_candidate_limit);
    int read = 0;
    for (int round = 0, rounds = oru::test::mutation_rounds(3000); round < rounds; ++round) {
        peer::EarlyCandidates early;
        peer::SessionCandidates session;
        // Now and then a peer sends more than every bound takes: candidates for the
        // session both before it exists and before its description, and an offer
        // listing more candidates than one description may give.
        const bool flood = round % 50 == 0;
        const int candidates =
            flood ? 4 * static_cast<int>(std::max(peer::early_candidate_limit, peer::pending_candidate_limit)) : 4;
        slowest.time([&] {
            // Candidates trickle in before the session's description, then it comes.
            for (int i = 0; i < candidates; ++i) {
                const auto text = mutate.chance(50) ? mutate.text(peer_candidate) : peer_candidate;
                longest = std::max(longest, text.size());
                auto candidate = md::candidate_from_json(text);
                if (!candidate) {
                    EXPECT_FALSE(candidate.error().empty());
                    continue;
                }
                ++read;
                (void)peer::admit_candidate(early, i % 2 ? &session : nullptr, 7, *candidate, now);
            }
            EXPECT_LE(early.count(7), peer::early_candidate_limit);
            EXPECT_LE(session.pending.size(), peer::pending_candidate_limit);

            const auto& offer = flood ? crowded : peer_offer;
            const auto sdp = mutate.chance(80) ? mutate.text(offer) : offer;
            longest = std::max(longest, sdp.size());
            if (!peer::admit_remote_offer(session, 7, sdp, now)) return;
            const auto given = peer::described_candidates(session, 7, sdp, now);
            EXPECT_LE(given.size(), sdp.size());
            EXPECT_LE(candidate_lines(given), peer::remote_candidate_limit);
            session.remote_description_set = true;
            const auto released = peer::release_candidates(early, session, 7, given, now);
            EXPECT_LE(released.size() + candidate_lines(given), peer::remote_candidate_limit);
            now += 10ms;
        });
    }
    EXPECT_GT(read, 3000);
    EXPECT_LT(slowest.slowest(), std::chrono::milliseconds(500));
    if (largest.bytes() >= 0) {
        EXPECT_LT(static_cast<std::size_t>(largest.bytes()), std::max<std::size_t>(64 * longest, 1 << 20));
    }
}

}  // namespace
