// Participant and track names: which texts are sids, and how each is printed.

#include "oru/room/room/identifiers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace oru::room::room {
namespace {

TEST(Identifiers, OnlyATextWithItsExactPrefixIsASidAndARefusalGivesTheTextBack) {
    // Each row gives the expected verdict for both sid types, and a row with two false values must
    // be refused by both. A bare prefix is accepted, while case, a leading space or a letter
    // before the underscore matter. The last row passes its length, 5, because a plain literal
    // would end at the NUL and repeat the "TR_" row.
    const struct {
        std::string text;
        bool participant;
        bool track;
    } cases[] = {
        {"PA_", true, false},
        {"PA_x", true, false},
        {"PA", false, false},
        {"", false, false},
        {"pa_x", false, false},
        {"PAX_x", false, false},
        {"TR_abc", false, true},
        {"TR_", false, true},
        {"TRX_abc", false, false},
        {"tr_abc", false, false},
        {"TR", false, false},
        {" TR_a", false, false},
        {std::string("TR_\0x", 5), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto participant = ParticipantSid::from(c.text);
        const auto track = TrackSid::from(c.text);
        ASSERT_EQ(participant.has_value(), c.participant);
        ASSERT_EQ(track.has_value(), c.track);
        // Success and refusal are both compared with the input, so neither path may trim or change
        // it.
        EXPECT_EQ(participant ? participant->text() : participant.error(), c.text);
        EXPECT_EQ(track ? track->text() : track.error(), c.text);
        EXPECT_EQ(ParticipantSid::valid(c.text), c.participant);
        EXPECT_EQ(TrackSid::valid(c.text), c.track);
    }
}

TEST(Identifiers, ATextPrintsAloneAndItsDebugFormNamesTheTypeAndEscapesTheText) {
    EXPECT_EQ(fmt::format("{}", ParticipantIdentity("")), "");
    EXPECT_EQ(debug(ParticipantIdentity("")), "ParticipantIdentity(\"\")");
    // The quote, the backslash and the newline each become a two-character escape.
    EXPECT_EQ(debug(ParticipantIdentity("ann \"a\"\\\n")), "ParticipantIdentity(\"ann \\\"a\\\"\\\\\\n\")");
    const auto sid = TrackSid::from("TR_a\tb");
    ASSERT_TRUE(sid);
    // The plain form keeps the tab as it is; only the debug form below escapes it.
    EXPECT_EQ(fmt::format("[{}]", *sid), "[TR_a\tb]");
    EXPECT_EQ(debug(*sid), "TrackSid(\"TR_a\\tb\")");
    const auto participant = ParticipantSid::from("PA_1");
    ASSERT_TRUE(participant);
    EXPECT_EQ(fmt::format("{}", *participant), "PA_1");
    EXPECT_EQ(debug(*participant), "ParticipantSid(\"PA_1\")");
}

}  // namespace
}  // namespace oru::room::room
