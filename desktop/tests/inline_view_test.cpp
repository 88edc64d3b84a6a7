// The inline view's rules: which tiles it keeps, when its generation moves, when the
// render thread starts and stops, and what a failed start leaves behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "log_capture.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/desktop/inline_view.hpp"

namespace {

namespace d = oru::desktop;
using oru::model::Snowflake;
using namespace std::chrono_literals;

struct Counts {
    std::atomic<int> started{0}, stopped{0}, wakes{0};
    // Calls handed away from the render thread, when a test runs them itself.
    std::optional<std::vector<std::function<void()>>> elsewhere;
    // Run as a renderer stops, before it counts as stopped (a join that takes its time).
    std::function<void()> on_stop;
};

class FakeRenderer final : public d::InlineRenderer {
public:
    explicit FakeRenderer(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) { ++counts_->started; }
    ~FakeRenderer() override {
        if (counts_->on_stop) counts_->on_stop();
        ++counts_->stopped;
    }
    bool finished() const override { return ended; }
    void wake() override { ++counts_->wakes; }
    std::function<void(std::function<void()>)> elsewhere() const override {
        if (!counts_->elsewhere) return InlineRenderer::elsewhere();
        return [counts = counts_](std::function<void()> call) { counts->elsewhere->push_back(std::move(call)); };
    }
    bool ended = false;

private:
    std::shared_ptr<Counts> counts_;
};

struct Harness {
    std::shared_ptr<d::InlineView> view = std::make_shared<d::InlineView>();
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    FakeRenderer* last = nullptr;
    std::optional<std::string> refuse;
    std::optional<int> refusals;  // when set, how many starts are refused before they work again

    Harness() {
        view->set_renderer_starter(
            [this](std::shared_ptr<d::InlineView>) -> std::expected<std::unique_ptr<d::InlineRenderer>, std::string> {
                if (refuse && (!refusals || (*refusals)-- > 0)) return std::unexpected(*refuse);
                auto r = std::make_unique<FakeRenderer>(counts);
                last = r.get();
                return r;
            });
    }
    std::uint64_t generation() {
        return view->with_shared([](d::InlineShared& s) { return s.generation; });
    }
    std::size_t sources() {
        return view->with_shared([](d::InlineShared& s) { return s.sources.size(); });
    }
    // A picture whose owner (as the voice session owns a watch) is the harness: the view
    // only looks at it.
    std::shared_ptr<oru::client_core::FrameSource> picture() {
        return owned.emplace_back(std::make_shared<oru::client_core::FrameSource>());
    }
    std::vector<std::shared_ptr<oru::client_core::FrameSource>> owned;
};

d::InlineViewport viewport(std::uint64_t user, bool camera, std::int32_t x) {
    return {{Snowflake{user}, camera}, {x, 0, 100, 50}, {x, 0, 100, 50}};
}

TEST(InlineView, ShowingTheSameVideoTwiceChangesNothingAndAnotherVideoRepointsTheTile) {
    Harness h;
    auto a = h.picture();
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, a, false));
    const auto g = h.generation();
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, a, false));
    EXPECT_EQ(h.generation(), g);
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
    EXPECT_EQ(h.generation(), g + 1);
    EXPECT_EQ(h.sources(), 1u);
    // The same picture in another holder (as the own share's is handed out each time)
    // is the same video.
    auto held = h.picture();
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, held, false));
    const auto g2 = h.generation();
    std::shared_ptr<oru::client_core::FrameSource> again(held.get(), [held](auto*) {});
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, again, false));
    EXPECT_EQ(h.generation(), g2);
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, again, true));
    EXPECT_EQ(h.generation(), g2 + 1) << "the mirror flag changed";
    // A camera and a stream of one user are two tiles; one render thread serves both.
    ASSERT_TRUE(h.view->show({Snowflake{7}, true}, h.picture(), true));
    EXPECT_EQ(h.sources(), 2u);
    EXPECT_EQ(h.counts->started.load(), 1);
}

TEST(InlineView, TheLastTileGoingStopsTheThreadAndKeepsThePagesPlaces) {
    Harness h;
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
    ASSERT_TRUE(h.view->show({Snowflake{8}, true}, h.picture(), false));
    h.view->set_viewports({viewport(7, false, 0)});
    const int wakes = h.counts->wakes.load();
    h.view->remove({Snowflake{9}, false});  // not shown: only a wake
    EXPECT_EQ(h.counts->wakes.load(), wakes + 1);
    EXPECT_EQ(h.counts->stopped.load(), 0);
    h.view->remove({Snowflake{7}, false});
    EXPECT_EQ(h.counts->stopped.load(), 0);
    h.view->remove({Snowflake{8}, true});
    EXPECT_EQ(h.counts->stopped.load(), 1);
    EXPECT_FALSE(h.view->rendering());
    // The page may still show the tiles' holes (it sends places only when they change):
    // a tile shown there again is drawn in its place.
    EXPECT_EQ(h.view->with_shared([](d::InlineShared& s) { return s.viewports; }),
              (std::vector<d::InlineViewport>{viewport(7, false, 0)}))
        << "the last tile going took the page's places";
    // A show after the hide starts a new thread.
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
    EXPECT_EQ(h.counts->started.load(), 2);
    // A hide asked for clears them.
    h.view->hide();
    EXPECT_TRUE(h.view->with_shared([](d::InlineShared& s) { return s.viewports.empty(); }))
        << "hiding the view keeps no viewport";
}

TEST(InlineView, TheSameViewportsStoreOnceAndWakeEachTime) {
    Harness h;
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
    const auto g = h.generation();
    const int wakes = h.counts->wakes.load();
    h.view->set_viewports({viewport(7, false, -5), viewport(8, true, 10)});
    h.view->set_viewports({viewport(7, false, -5), viewport(8, true, 10)});
    EXPECT_EQ(h.generation(), g + 1);
    EXPECT_EQ(h.counts->wakes.load(), wakes + 2);
    h.view->set_viewports({viewport(7, false, -5)});
    EXPECT_EQ(h.generation(), g + 2);
    h.view->set_viewports({});
    EXPECT_EQ(h.generation(), g + 3);
}

TEST(InlineView, FullScreenKeepsTheLargestViewportOverTheWholeWindow) {
    Harness h;
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
    const auto viewports = [&] { return h.view->with_shared([](d::InlineShared& s) { return s.viewports; }); };
    const d::InlineRect whole{0, 0, 1920, 1080};
    const d::InlineViewport b_whole{{Snowflake{8}, true}, whole, whole};

    // No viewports: nothing to keep.
    auto g = h.generation();
    h.view->set_fullscreen(true, 1920, 1080);
    EXPECT_TRUE(viewports().empty());
    EXPECT_EQ(h.generation(), g);

    // A (100 × 100) and B (200 × 50): equal areas, the later one wins.
    h.view->set_viewports({{{Snowflake{7}, false}, {0, 0, 100, 100}, {0, 0, 100, 100}},
                           {{Snowflake{8}, true}, {300, 10, 200, 50}, {300, 10, 150, 50}}});
    g = h.generation();
    const int wakes = h.counts->wakes.load();
    h.view->set_fullscreen(true, 1920, 1080);
    EXPECT_EQ(viewports(), std::vector<d::InlineViewport>{b_whole});
    EXPECT_EQ(h.generation(), g + 1);
    EXPECT_EQ(h.counts->wakes.load(), wakes + 1);
    // Told again: already so, the generation stays.
    h.view->set_fullscreen(true, 1920, 1080);
    EXPECT_EQ(h.generation(), g + 1);
    // A larger one first keeps that one.
    h.view->set_viewports({{{Snowflake{7}, false}, {0, 0, 400, 300}, {0, 0, 400, 300}}, viewport(8, true, 10)});
    h.view->set_fullscreen(true, 1920, 1080);
    EXPECT_EQ(viewports(), (std::vector<d::InlineViewport>{{{Snowflake{7}, false}, whole, whole}}));

    // Leaving changes no viewport: the page sends its own.
    g = h.generation();
    h.view->set_fullscreen(false, 800, 600);
    EXPECT_EQ(viewports(), (std::vector<d::InlineViewport>{{{Snowflake{7}, false}, whole, whole}}));
    EXPECT_EQ(h.generation(), g);
}

// A window manager that carries out full screen after the command told the old size:
// the stretched viewport takes the size the window comes to, and only while it is the
// full-screen one.
TEST(InlineView, TheFullScreenViewportFollowsTheWindowsSizeWhenItArrivesLater) {
    Harness h;
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
    const auto viewports = [&] { return h.view->with_shared([](d::InlineShared& s) { return s.viewports; }); };
    const auto over = [](std::uint32_t w, std::uint32_t hgt) {
        const d::InlineRect whole{0, 0, w, hgt};
        return std::vector<d::InlineViewport>{{{Snowflake{7}, false}, whole, whole}};
    };
    const std::vector<d::InlineViewport> page{{{Snowflake{7}, false}, {10, 10, 100, 100}, {10, 10, 100, 100}}};

    h.view->set_viewports(page);
    h.view->set_fullscreen(true, 800, 600);  // the size from before the change
    auto g = h.generation();
    h.view->set_size(1920, 1080);
    EXPECT_EQ(viewports(), over(1920, 1080));
    EXPECT_EQ(h.generation(), g + 1);
    h.view->set_size(1920, 1080);
    EXPECT_EQ(h.generation(), g + 1) << "the same size again changed the viewport";

    // The page's own viewports in full screen are the page's: a resize leaves them.
    h.view->set_viewports(page);
    h.view->set_size(1280, 720);
    EXPECT_EQ(viewports(), page);

    // After full screen ends the stretched viewport stays until the page sends its
    // own, but no longer follows the window.
    h.view->set_fullscreen(true, 800, 600);
    h.view->set_fullscreen(false, 800, 600);
    g = h.generation();
    h.view->set_size(640, 480);
    EXPECT_EQ(viewports(), over(800, 600));
    EXPECT_EQ(h.generation(), g);
    EXPECT_EQ(h.view->size(), (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
}

TEST(InlineView, AFailedStartRemovesTheTileAgainWithTheViewingError) {
    struct Case {
        std::optional<std::string> refusal;
        bool installed;
        std::string message;
    } cases[] = {{std::string("inline view thread: Resource temporarily unavailable"), true,
                  "inline view thread: Resource temporarily unavailable"},
                 {std::nullopt, false, "no main window"}};
    for (const auto& c : cases) {
        Harness h;
        h.refuse = c.refusal;
        h.view->set_viewports({viewport(7, false, 0)});
        if (!c.installed) h.view->set_renderer_starter({});
        auto shown = h.view->show({Snowflake{7}, false}, h.picture(), false);
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error(), (oru::model::CommandLayerError{10101, c.message}));
        EXPECT_EQ(h.sources(), 0u);
        // The page keeps its hole and sends its place only when it changes: a later show
        // that starts has the place to draw in.
        EXPECT_EQ(h.view->with_shared([](d::InlineShared& s) { return s.viewports.size(); }), 1u)
            << "the failure took the page's place";
    }
}

// A renderer that cannot be made takes the sources back and tells the page of each; the
// page keeps a camera's hole and sends its place only when it changes, so the places
// stay: a later show that starts draws there, and nothing is drawn for a video no
// longer shown.
TEST(InlineView, TakingTheSourcesKeepsThePagesPlaces) {
    Harness h;
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
    ASSERT_TRUE(h.view->show({Snowflake{8}, true}, h.picture(), false));
    const std::vector<d::InlineViewport> places{viewport(7, false, 0), viewport(8, true, 100)};
    h.view->set_viewports(places);
    const auto g = h.generation();
    const std::vector<d::VideoKey> taken{{Snowflake{7}, false}, {Snowflake{8}, true}};
    EXPECT_EQ(h.view->take_sources(), taken);
    EXPECT_EQ(h.sources(), 0u);
    EXPECT_EQ(h.generation(), g + 1);
    EXPECT_EQ(h.view->with_shared([](d::InlineShared& s) { return s.viewports; }), places)
        << "the failed renderer took the page's places";
    ASSERT_TRUE(h.view->show({Snowflake{8}, true}, h.picture(), false));
    EXPECT_EQ(h.view->with_shared([](d::InlineShared& s) { return s.viewports; }), places);
    h.view->hide();
    EXPECT_TRUE(h.view->with_shared([](d::InlineShared& s) { return s.viewports.empty(); }));
}

TEST(InlineView, AThreadThatEndedByItselfIsReplacedOnTheNextShow) {
    Harness h;
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
    h.last->ended = true;
    ASSERT_TRUE(h.view->show({Snowflake{8}, false}, h.picture(), false));
    EXPECT_EQ(h.counts->started.load(), 2);
    EXPECT_EQ(h.counts->stopped.load(), 1);
}

// A renderer that fails takes every tile back on its way out, one shown as it finished
// too, and a thread started for that show then has nothing to draw: it stops, as does a
// thread left with no tile when a tile that is not there is taken away.
TEST(InlineView, AThreadLeftWithNoTileStops) {
    {
        Harness h;
        ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
        h.last->ended = true;
        bool once = false;
        h.counts->on_stop = [&] {
            if (!std::exchange(once, true)) (void)h.view->take_sources();  // what a failed renderer does
        };
        ASSERT_TRUE(h.view->show({Snowflake{8}, false}, h.picture(), false));
        EXPECT_EQ(h.sources(), 0u);
        EXPECT_EQ(h.counts->started.load(), 2);
        EXPECT_FALSE(h.view->rendering()) << "the thread started for the show runs on with no tile";
        ASSERT_TRUE(h.view->show({Snowflake{8}, false}, h.picture(), false));
        EXPECT_TRUE(h.view->rendering()) << "a later show is drawn";
    }
    {
        Harness h;
        ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
        (void)h.view->take_sources();
        ASSERT_TRUE(h.view->rendering());
        h.view->remove({Snowflake{9}, false});
        EXPECT_FALSE(h.view->rendering()) << "a thread with no tile left runs on";
        EXPECT_EQ(h.counts->stopped.load(), 1);
    }
}

// A thread that ended by itself with tiles still listed, then a show whose start fails:
// the failed tile goes, and the tiles left are not left undrawn. A start is tried for
// them at once and, while it fails, again on each change the page or the window sends;
// the failure is logged once, not on every change.
TEST(InlineView, AFailedRestartStartsTheThreadForTheTilesLeft) {
    for (const int refusals : {1, 3}) {
        SCOPED_TRACE(refusals == 1 ? "only the show's start refused" : "refused until the page sent places twice");
        Harness h;
        ASSERT_TRUE(h.view->show({Snowflake{7}, false}, h.picture(), false));
        ASSERT_TRUE(h.view->show({Snowflake{8}, true}, h.picture(), false));
        h.last->ended = true;  // its drawing surface failed
        LogCapture log("oru_desktop::inline");
        h.refuse = "inline view thread: Resource temporarily unavailable";
        h.refusals = refusals;
        ASSERT_FALSE(h.view->show({Snowflake{9}, false}, h.picture(), false));
        EXPECT_EQ(h.sources(), 2u);
        if (refusals > 1) {
            EXPECT_FALSE(h.view->rendering());
            h.view->set_viewports({viewport(7, false, 0)});  // the last refusal
            EXPECT_FALSE(h.view->rendering());
            const std::string warned =
                "inline view: the 2 tiles left are not drawn: inline view thread: Resource temporarily unavailable; "
                "trying again on the next change\n";
            EXPECT_EQ(log.text(), "inline view: no longer showing VideoKey { user_id: 9, camera: false }\n" + warned);
            h.view->set_viewports({viewport(7, false, 0), viewport(8, true, 100)});
        }
        EXPECT_TRUE(h.view->rendering()) << "the tiles left have no thread to draw them";
        EXPECT_EQ(h.counts->started.load(), 2);
        EXPECT_EQ(h.sources(), 2u);
        // The new thread is the one woken by later changes.
        const int wakes = h.counts->wakes.load();
        h.view->set_viewports({viewport(8, true, 100)});
        EXPECT_EQ(h.counts->wakes.load(), wakes + 1);
    }
}

// The log says how the view came to stop: the last tile taken away hides it; the last
// one ending by itself says so.
TEST(InlineView, TheLogSaysHowTheLastTileWent) {
    for (const bool by_itself : {false, true}) {
        SCOPED_TRACE(by_itself ? "ended by itself" : "taken away");
        Harness h;
        auto stream = std::make_shared<oru::client_core::FrameSource>();
        ASSERT_TRUE(h.view->show({Snowflake{1}, false}, stream, false));
        LogCapture log("oru_desktop::inline");
        if (by_itself) {
            stream.reset();
            EXPECT_EQ(h.view->drop_released().size(), 1u);
        } else {
            h.view->remove({Snowflake{1}, false});
        }
        ASSERT_EQ(h.counts->stopped.load(), 1);
        const std::string gone = by_itself ? "inline view: VideoKey { user_id: 1, camera: false } ended, no longer "
                                             "showing it\ninline view: hidden, its last tile ended\n"
                                           : "inline view: no longer showing VideoKey { user_id: 1, camera: false }\n"
                                             "inline view: hidden\n";
        EXPECT_EQ(log.text(), gone);
    }
}

// The view holds no picture of its own: the owner letting go (the voice session
// ending a watch) releases it at once, with no hide, and the tile closes on the next
// look. A wish (the own share's picture is filled while one is held) is the tile's
// own, kept while the tile shows and let go with it.
TEST(InlineView, ATileHoldsOnlyItsWishAndClosesWhenItsPictureIsGone) {
    Harness h;
    auto stream = std::make_shared<oru::client_core::FrameSource>();
    auto camera = std::make_shared<oru::client_core::FrameSource>();
    std::weak_ptr<oru::client_core::FrameSource> stream_held = stream, camera_held = camera, wish_held, other_wish;
    ASSERT_TRUE(h.view->show({Snowflake{1}, false}, stream, false));
    ASSERT_TRUE(h.view->show({Snowflake{2}, true}, camera, false));
    for (auto [user, held] : {std::pair{3, &wish_held}, std::pair{4, &other_wish}}) {
        auto wish = std::make_shared<oru::client_core::FrameSource>();
        *held = wish;
        ASSERT_TRUE(h.view->show({Snowflake{static_cast<std::uint64_t>(user)}, false}, wish, false, wish));
    }
    h.view->set_viewports({viewport(1, false, 0), viewport(2, true, 100)});
    EXPECT_TRUE(h.view->drop_released().empty()) << "every picture is still owned";

    const auto g = h.generation();
    stream.reset();
    EXPECT_TRUE(stream_held.expired()) << "the view kept the stream's picture";
    EXPECT_FALSE(wish_held.expired()) << "a shown tile keeps its wish";
    EXPECT_EQ(h.view->drop_released(), (std::vector<d::VideoKey>{{Snowflake{1}, false}}));
    EXPECT_EQ(h.generation(), g + 1);
    EXPECT_EQ(h.sources(), 3u);
    EXPECT_TRUE(h.view->drop_released().empty());
    EXPECT_EQ(h.generation(), g + 1) << "nothing more went";
    EXPECT_EQ(h.counts->stopped.load(), 0) << "the thread draws on for the tiles left";

    camera.reset();
    EXPECT_TRUE(camera_held.expired());
    EXPECT_EQ(h.view->drop_released(), (std::vector<d::VideoKey>{{Snowflake{2}, true}}));
    // The wish goes with its tile, and only then.
    h.view->release_stream(Snowflake{3});
    EXPECT_TRUE(wish_held.expired());
    EXPECT_FALSE(other_wish.expired());
    h.view->hide();
    EXPECT_TRUE(other_wish.expired());
}

// The last tile closing by itself stops the thread as a removal of it would, the page's
// places kept. The render thread finds it closed and cannot join itself, so the stop
// runs elsewhere, later; a tile shown before then keeps the thread.
TEST(InlineView, TheLastTileClosingByItselfStopsTheThreadUnlessATileCameMeanwhile) {
    for (const bool shown_meanwhile : {false, true}) {
        SCOPED_TRACE(shown_meanwhile ? "a tile shown before the hide ran" : "nothing shown meanwhile");
        Harness h;
        h.counts->elsewhere.emplace();
        auto stream = std::make_shared<oru::client_core::FrameSource>();
        ASSERT_TRUE(h.view->show({Snowflake{1}, false}, stream, false));
        h.view->set_viewports({viewport(1, false, 0)});
        stream.reset();
        EXPECT_EQ(h.view->drop_released(), (std::vector<d::VideoKey>{{Snowflake{1}, false}}));
        ASSERT_EQ(h.counts->elsewhere->size(), 1u);
        EXPECT_TRUE(h.view->rendering()) << "the render thread stopped itself";
        if (shown_meanwhile) {
            ASSERT_TRUE(h.view->show({Snowflake{2}, true}, h.picture(), false));
        }
        auto calls = std::exchange(*h.counts->elsewhere, {});
        for (auto& call : calls) call();
        EXPECT_EQ(h.view->rendering(), shown_meanwhile);
        EXPECT_EQ(h.counts->stopped.load(), shown_meanwhile ? 0 : 1);
        EXPECT_EQ(h.sources(), shown_meanwhile ? 1u : 0u);
        const auto places = h.view->with_shared([](d::InlineShared& s) { return s.viewports.size(); });
        EXPECT_EQ(places, 1u) << "the page's place went with the tile";
        EXPECT_TRUE(h.counts->elsewhere->empty());
    }
}

// A hide returns only once the render thread has stopped, also when another hide (one
// asked for, or the one a last tile closing by itself handed away) is still joining it:
// what follows a hide (shutdown stopping the client) finds no thread of the view's.
TEST(InlineView, AHideReturnsOnlyOnceTheThreadAnotherHideStopsHasEnded) {
    for (const bool first_by_itself : {false, true}) {
        SCOPED_TRACE(first_by_itself ? "the first hide: the last tile closed" : "the first hide: asked for");
        Harness h;
        h.counts->elsewhere.emplace();
        std::promise<void> joining, released;
        auto let_go = released.get_future().share();
        h.counts->on_stop = [&joining, let_go] {
            joining.set_value();
            let_go.wait();
        };
        auto stream = std::make_shared<oru::client_core::FrameSource>();
        ASSERT_TRUE(h.view->show({Snowflake{1}, false}, stream, false));
        std::function<void()> first = [&] { h.view->hide(); };
        if (first_by_itself) {
            stream.reset();
            EXPECT_EQ(h.view->drop_released().size(), 1u);
            ASSERT_EQ(h.counts->elsewhere->size(), 1u);
            first = std::move(h.counts->elsewhere->front());
        }
        auto one = std::async(std::launch::async, first);
        ASSERT_EQ(joining.get_future().wait_for(5s), std::future_status::ready) << "the first hide stopped nothing";
        auto two = std::async(std::launch::async, [&] { h.view->hide(); });
        EXPECT_EQ(two.wait_for(300ms), std::future_status::timeout)
            << "the second hide returned while the thread was still being joined";
        released.set_value();
        ASSERT_EQ(one.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(two.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(h.counts->stopped.load(), 1);
        EXPECT_FALSE(h.view->rendering());
    }
}

// Places the page sent after the last tile closed by itself are for a tile on its way
// (the page sends them only when they change): the hide still pending stops the thread
// but keeps them, and the tile shown then has its place.
TEST(InlineView, ViewportsSentAfterTheLastTileClosedOutliveTheHidePendingThen) {
    Harness h;
    h.counts->elsewhere.emplace();
    auto stream = std::make_shared<oru::client_core::FrameSource>();
    ASSERT_TRUE(h.view->show({Snowflake{1}, false}, stream, false));
    h.view->set_viewports({viewport(1, false, 0)});
    stream.reset();
    EXPECT_EQ(h.view->drop_released().size(), 1u);
    h.view->set_viewports({viewport(2, true, 10)});
    auto calls = std::exchange(*h.counts->elsewhere, {});
    ASSERT_EQ(calls.size(), 1u);
    for (auto& call : calls) call();
    EXPECT_FALSE(h.view->rendering());
    EXPECT_EQ(h.counts->stopped.load(), 1);
    ASSERT_TRUE(h.view->show({Snowflake{2}, true}, h.picture(), false));
    const auto places = h.view->with_shared([](d::InlineShared& s) { return s.viewports; });
    EXPECT_EQ(places, (std::vector<d::InlineViewport>{viewport(2, true, 10)})) << "the new tile lost its place";
}

// A picture shown again in a new holder keeps the tile's first wish; one of a new
// video replaces it, and the old wish goes.
TEST(InlineView, ARepointedTileLetsGoOfItsOldWish) {
    Harness h;
    auto first = std::make_shared<oru::client_core::FrameSource>();
    std::weak_ptr<oru::client_core::FrameSource> first_held = first;
    ASSERT_TRUE(h.view->show({Snowflake{1}, false}, first, false, first));
    std::shared_ptr<oru::client_core::FrameSource> again(first.get(), [keep = first](auto*) {});
    std::weak_ptr<oru::client_core::FrameSource> again_held = again;
    ASSERT_TRUE(h.view->show({Snowflake{1}, false}, again, false, again));
    again.reset();
    EXPECT_TRUE(again_held.expired()) << "the same video's second holder is not kept";
    again_held.reset();  // its deleter, which holds the first, goes with the last weak hold
    first.reset();
    EXPECT_FALSE(first_held.expired());
    auto next = std::make_shared<oru::client_core::FrameSource>();
    ASSERT_TRUE(h.view->show({Snowflake{1}, false}, next, false, next));
    EXPECT_TRUE(first_held.expired()) << "the replaced wish was kept";
    EXPECT_TRUE(h.view->drop_released().empty());
}

}  // namespace
