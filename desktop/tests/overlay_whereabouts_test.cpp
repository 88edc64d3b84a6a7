// Where the overlay's window is while X carries out the placements asked of it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "oru/desktop/gtk/overlay_whereabouts.hpp"

using namespace oru::desktop;

namespace {

// Two quick placements, A then B (B's first request is number 110): what the window
// system tells after them decides whether the window is still where B was asked.
TEST(OverlayWhereabouts, OnlyAnAnswerToTheLatestPlacementEndsIt) {
    const OverlayRect a{12, 12, 232, 362}, b{500, 12, 720, 362}, drag{300, 200, 520, 550};
    struct Told {
        OverlayRect rect;
        std::uint64_t serial;
        bool from_manager;
    };
    struct Case {
        const char* what;
        bool b_carried;
        OverlayRect b_gets;
        std::vector<Told> told;
        OverlayRect want;
    };
    const OverlayRect elsewhere{520, 30, 740, 380}, a_moved{13, 32, 233, 382};
    const Case cases[] = {
        {"the manager's late report of A, numbered as new as B", true, b, {{a, 110, true}}, b},
        {"the manager's report of B, then a drag", true, b, {{b, 110, true}, {drag, 120, true}}, drag},
        {"X's own report past B's first request", true, b, {{drag, 111, false}}, drag},
        {"X's own report from before B", true, b, {{a, 109, false}, {drag, 109, true}}, b},
        {"B not yet gone to the window system", false, b, {{a, 200, false}}, b},
        {"B on the corner the window system's pixels allow",
         true,
         {498, 10, 718, 360},
         {{{498, 10, 718, 360}, 110, true}, {drag, 120, true}},
         drag},
        {"the manager puts B elsewhere", true, b, {{a, 105, false}, {elsewhere, 110, true}}, elsewhere},
        // The manager answers in the order asked: a report of neither corner, numbered
        // as new as B, may be A's answer put elsewhere, so B still stands until its own.
        {"the manager puts A elsewhere, told as new as B", true, b, {{a_moved, 112, true}}, b},
        {"the manager puts A, then B, elsewhere", true, b, {{a_moved, 112, true}, {elsewhere, 113, true}}, elsewhere},
        {"the manager puts B elsewhere, then a drag", true, b, {{elsewhere, 110, true}, {drag, 120, true}}, drag},
        {"the manager's report of another corner from before B", true, b, {{elsewhere, 109, true}}, b},
    };
    for (const auto& c : cases) {
        OverlayWhereabouts where;
        where.carried(where.ask(a), 100, a);
        const auto asked_b = where.ask(b);
        if (c.b_carried) where.carried(asked_b, 110, c.b_gets);
        for (const auto& t : c.told) where.told(t.rect, t.serial, t.from_manager);
        EXPECT_EQ(where.place(), c.want) << c.what;
    }
}

// A placement onto the place the window already has moves nothing, so nothing answers
// it: a drag after it is still seen. Not so while an earlier placement is unanswered.
TEST(OverlayWhereabouts, APlacementOntoThePlaceItHasIsAnsweredAtOnce) {
    const OverlayRect a{12, 12, 232, 362}, drag{0, 0, 220, 350};
    OverlayWhereabouts where;
    where.carried(where.ask(a), 100, a);
    where.told(a, 105, false);
    where.carried(where.ask(a), 110, a);
    where.told(drag, 120, true);
    EXPECT_EQ(where.place(), drag);

    // Asked twice before the first is answered: that answer puts it where both ask.
    OverlayWhereabouts twice;
    twice.carried(twice.ask(a), 100, a);
    twice.carried(twice.ask(a), 110, a);
    twice.told(a, 105, false);
    twice.told(drag, 120, true);
    EXPECT_EQ(twice.place(), drag);

    OverlayWhereabouts late;
    late.told(a, 90, false);
    late.carried(late.ask(drag), 100, drag);
    late.carried(late.ask(a), 110, a);  // the window may still go to `drag` first
    EXPECT_EQ(late.place(), a);
    late.told(drag, 112, true);  // the manager's answer to the first
    EXPECT_EQ(late.place(), a);

    // Only resized, on the corner it has: the window is the new size from now on,
    // though X still tells the old one until it has answered.
    const OverlayRect bigger{12, 12, 302, 442};
    OverlayWhereabouts resized;
    resized.carried(resized.ask(a), 100, a);
    resized.told(a, 105, false);
    resized.carried(resized.ask(bigger), 110, bigger);
    EXPECT_EQ(resized.place(), bigger);
    resized.told(a, 109, false);  // from before the resize
    EXPECT_EQ(resized.place(), bigger);
    // The manager's late report of the old size, numbered as new as the resize: the
    // manager keeps the size it was asked, so that answers an earlier placement.
    resized.told(a, 111, true);
    EXPECT_EQ(resized.place(), bigger);
    resized.told(bigger, 110, false);
    resized.told(drag, 120, true);
    EXPECT_EQ(resized.place(), drag);

    // The same while the placement before the resize is still unanswered: the report
    // of the old size is that one's answer.
    OverlayWhereabouts pending;
    pending.carried(pending.ask(a), 100, a);
    pending.carried(pending.ask(bigger), 110, bigger);
    pending.told(a, 111, true);
    EXPECT_EQ(pending.place(), bigger);
    pending.told(bigger, 112, true);
    pending.told(drag, 120, true);
    EXPECT_EQ(pending.place(), drag);
}

TEST(OverlayWhereabouts, ANewWindowKnowsNoPlaceUntilAskedOrTold) {
    OverlayWhereabouts where;
    EXPECT_EQ(where.place(), std::nullopt);
    const OverlayRect corner{0, 0, 220, 350}, asked{12, 12, 232, 362};
    where.told(corner, 5, false);
    EXPECT_EQ(where.place(), corner);
    where.ask(asked);
    EXPECT_EQ(where.place(), asked);
    // Closed before X answered: the next window starts with nothing known.
    where.reset();
    EXPECT_EQ(where.place(), std::nullopt);
    where.told(corner, 6, false);
    EXPECT_EQ(where.place(), corner);
}

}  // namespace
