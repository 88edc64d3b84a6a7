// The inline view's rules: which tiles it keeps, when its generation moves, when the
// render thread starts and stops, and what a failed start leaves behind.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "oru/client_core/voice.hpp"
#include "oru/desktop/inline_view.hpp"

namespace {

namespace d = oru::desktop;
using oru::model::Snowflake;

struct Counts {
    std::atomic<int> started{0}, stopped{0}, wakes{0};
};

class FakeRenderer final : public d::InlineRenderer {
public:
    explicit FakeRenderer(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) { ++counts_->started; }
    ~FakeRenderer() override { ++counts_->stopped; }
    bool finished() const override { return ended; }
    void wake() override { ++counts_->wakes; }
    bool ended = false;

private:
    std::shared_ptr<Counts> counts_;
};

struct Harness {
    std::shared_ptr<d::InlineView> view = std::make_shared<d::InlineView>();
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    FakeRenderer* last = nullptr;
    std::optional<std::string> refuse;

    Harness() {
        view->set_renderer_starter(
            [this](std::shared_ptr<d::InlineView>) -> std::expected<std::unique_ptr<d::InlineRenderer>, std::string> {
                if (refuse) return std::unexpected(*refuse);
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
};

std::shared_ptr<oru::client_core::FrameSource> picture() { return std::make_shared<oru::client_core::FrameSource>(); }

d::InlineViewport viewport(std::uint64_t user, bool camera, std::int32_t x) {
    return {{Snowflake{user}, camera}, {x, 0, 100, 50}, {x, 0, 100, 50}};
}

TEST(InlineView, ShowingTheSameVideoTwiceChangesNothingAndAnotherVideoRepointsTheTile) {
    Harness h;
    auto a = picture();
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, a, false));
    const auto g = h.generation();
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, a, false));
    EXPECT_EQ(h.generation(), g);
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, picture(), false));
    EXPECT_EQ(h.generation(), g + 1);
    EXPECT_EQ(h.sources(), 1u);
    // The same picture in another holder (as the own share's is handed out each time)
    // is the same video.
    auto held = picture();
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, held, false));
    const auto g2 = h.generation();
    std::shared_ptr<oru::client_core::FrameSource> again(held.get(), [held](auto*) {});
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, again, false));
    EXPECT_EQ(h.generation(), g2);
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, again, true));
    EXPECT_EQ(h.generation(), g2 + 1) << "the mirror flag changed";
    // A camera and a stream of one user are two tiles; one render thread serves both.
    ASSERT_TRUE(h.view->show({Snowflake{7}, true}, picture(), true));
    EXPECT_EQ(h.sources(), 2u);
    EXPECT_EQ(h.counts->started.load(), 1);
}

TEST(InlineView, TheLastTileGoingHidesTheViewAndStopsTheThread) {
    Harness h;
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, picture(), false));
    ASSERT_TRUE(h.view->show({Snowflake{8}, true}, picture(), false));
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
    EXPECT_TRUE(h.view->with_shared([](d::InlineShared& s) { return s.viewports.empty(); }))
        << "hiding the view keeps no viewport";
    // A show after the hide starts a new thread.
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, picture(), false));
    EXPECT_EQ(h.counts->started.load(), 2);
}

TEST(InlineView, TheSameViewportsStoreOnceAndWakeEachTime) {
    Harness h;
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, picture(), false));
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
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, picture(), false));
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
        auto shown = h.view->show({Snowflake{7}, false}, picture(), false);
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error(), (oru::model::CommandLayerError{10101, c.message}));
        EXPECT_EQ(h.sources(), 0u);
        EXPECT_TRUE(h.view->with_shared([](d::InlineShared& s) { return s.viewports.empty(); }))
            << "the hide after the failure keeps no viewport";
    }
}

// A renderer that cannot be made takes the sources back; what the page said of where
// they lie goes with them, so a later start draws no tile of a video shown no longer.
TEST(InlineView, TakingTheSourcesTakesTheirViewportsToo) {
    Harness h;
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, picture(), false));
    ASSERT_TRUE(h.view->show({Snowflake{8}, true}, picture(), false));
    h.view->set_viewports({viewport(7, false, 0), viewport(8, true, 100)});
    const auto g = h.generation();
    const std::vector<d::VideoKey> taken{{Snowflake{7}, false}, {Snowflake{8}, true}};
    EXPECT_EQ(h.view->take_sources(), taken);
    EXPECT_EQ(h.sources(), 0u);
    EXPECT_TRUE(h.view->with_shared([](d::InlineShared& s) { return s.viewports.empty(); }));
    EXPECT_EQ(h.generation(), g + 1);
}

TEST(InlineView, AThreadThatEndedByItselfIsReplacedOnTheNextShow) {
    Harness h;
    ASSERT_TRUE(h.view->show({Snowflake{7}, false}, picture(), false));
    h.last->ended = true;
    ASSERT_TRUE(h.view->show({Snowflake{8}, false}, picture(), false));
    EXPECT_EQ(h.counts->started.load(), 2);
    EXPECT_EQ(h.counts->stopped.load(), 1);
}

// A tile's hold on its picture is what keeps the own share's picture coming: the tile
// going (alone, or with every tile) lets go of it, and a tile of someone else's
// stream keeps its own.
TEST(InlineView, ATileLetsGoOfItsPictureWhenItGoes) {
    struct Case {
        const char* name;
        std::function<void(d::InlineView&)> go;
        bool other_kept;
    } cases[] = {
        {"release_stream", [](d::InlineView& v) { v.release_stream(Snowflake{1}); }, true},
        {"hide", [](d::InlineView& v) { v.hide(); }, false},
    };
    for (const auto& c : cases) {
        Harness h;
        auto own = picture(), other = picture();
        std::weak_ptr<oru::client_core::FrameSource> own_held = own, other_held = other;
        ASSERT_TRUE(h.view->show({Snowflake{1}, false}, std::move(own), false));
        ASSERT_TRUE(h.view->show({Snowflake{2}, false}, std::move(other), false));
        ASSERT_FALSE(own_held.expired()) << c.name;
        c.go(*h.view);
        EXPECT_TRUE(own_held.expired()) << c.name;
        EXPECT_EQ(!other_held.expired(), c.other_kept) << c.name;
    }
}

}  // namespace
