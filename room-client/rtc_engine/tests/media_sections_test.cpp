// The bookkeeping of which remote tracks a single-connection session has announced.

#include "oru/room/rtc_engine/session.hpp"

#include <gtest/gtest.h>

namespace oru::room::rtc_engine {
namespace {

// The returned vector is compared in order, and the set changed by the call must end up holding
// exactly the present pairs.
TEST(EmittedTracks, KeepsOnlyPresentPairsAndReturnsTheNewOnesInOrder) {
    using Keys = std::vector<TrackKey>;
    struct Case {
        const char* name;
        std::set<TrackKey> emitted;
        Keys present;
        Keys fresh;
        std::set<TrackKey> after;
    };
    // Both halves make the key: {"1", "a"} and {"1", "b"} share the first string, yet both come
    // back as new.
    const Case cases[] = {
        {"nothing present empties the set", {{"0", "s"}, {"1", "t"}}, {}, {}, {}},
        {"two streams of one receiver are two new pairs",
         {},
         {{"1", "a"}, {"1", "b"}},
         {{"1", "a"}, {"1", "b"}},
         {{"1", "a"}, {"1", "b"}}},
        {"a pair still present is not announced again",
         {{"1", "a"}},
         {{"1", "a"}, {"2", "c"}},
         {{"2", "c"}},
         {{"1", "a"}, {"2", "c"}}},
        {"a pair gone is forgotten while others stay", {{"1", "a"}, {"2", "c"}}, {{"2", "c"}}, {}, {{"2", "c"}}},
    };
    for (const auto& c : cases) {
        // The call changes the set in place and the rows are const, so it works on a copy.
        auto emitted = c.emitted;
        EXPECT_EQ(update_emitted_tracks(emitted, c.present), c.fresh) << c.name;
        EXPECT_EQ(emitted, c.after) << c.name;
    }
}

TEST(EmittedTracks, APairThatWentAwayIsAnnouncedAgainWhenItComesBack) {
    std::set<TrackKey> emitted;
    const std::vector<TrackKey> present{{"3", "x"}};
    EXPECT_EQ(update_emitted_tracks(emitted, present).size(), 1u);
    EXPECT_TRUE(update_emitted_tracks(emitted, present).empty());
    // The empty list drops {"3", "x"} from the set; without this call the pair would still count
    // as announced and the last call would return nothing.
    EXPECT_TRUE(update_emitted_tracks(emitted, {}).empty());
    EXPECT_EQ(update_emitted_tracks(emitted, present), present);
}

}  // namespace
}  // namespace oru::room::rtc_engine
