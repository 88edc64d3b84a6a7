// Inline tiles under a virtual X server: each shown video is painted on the layer
// under a stand-in page at the rectangle the page reported, only inside its visible
// part; what the page draws over it stays seen; the front end hears the picture's
// size once; the thread stops cleanly when the main window goes.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <chrono>
#include <thread>

#include "log_capture.hpp"
#include "main_loop_wait.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/main_post.hpp"
#include "oru/desktop/viewer/inline_tiles.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/render.hpp"
#include "oru/media_engine/video/watched_video.hpp"

using namespace oru::desktop;
namespace mv = oru::media_engine::video;
namespace wb = oru::webrtc_binding;
using oru::model::Snowflake;
using oru::test::wait_until;
using namespace std::chrono_literals;

namespace {

using Rgb = std::array<int, 3>;

struct Video final : mv::WatchedVideo {
    std::shared_ptr<mv::VideoView> frames = std::make_shared<mv::VideoView>();
    std::shared_ptr<mv::VideoView> view() const override { return frames; }
};

// Frames of one colour (Y, U, V) into a view at 30 a second while it lives, the
// first one `after` its making; with a `swing`, each gap is that much shorter or
// longer than the last, as a loaded machine delivers them.
class Producer {
public:
    Producer(std::shared_ptr<mv::VideoView> view, std::array<std::uint8_t, 3> yuv, std::int32_t width,
             std::int32_t height, std::chrono::milliseconds after = {}, std::chrono::milliseconds swing = {}) {
        thread_ = std::thread([this, view = std::move(view), yuv, width, height, after, swing] {
            std::this_thread::sleep_for(after);
            const auto start = mv::Clock::now();
            for (bool early = true; !stop_; early = !early) {
                auto picture = wb::I420Buffer::create(width, height);
                for (int plane = 0; plane < 3; ++plane)
                    std::fill_n(picture->data(plane), picture->stride(plane) * picture->rows(plane), yuv[plane]);
                const auto now = mv::Clock::now();
                view->push({picture, std::chrono::duration_cast<std::chrono::microseconds>(now - start).count(), now});
                ++pushed_;
                std::this_thread::sleep_for(early ? 33ms - swing : 33ms + swing);
            }
        });
    }
    ~Producer() {
        stop_ = true;
        thread_.join();
    }
    [[nodiscard]] int pushed() const { return pushed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> pushed_{0};
    std::thread thread_;
};

constexpr std::array<std::uint8_t, 3> red_yuv{81, 90, 240};
constexpr std::array<std::uint8_t, 3> green_yuv{145, 54, 34};

bool is_red(const Rgb& c) { return c[0] > 180 && c[1] < 90 && c[2] < 90; }
bool is_green(const Rgb& c) { return c[1] > 180 && c[0] < 90 && c[2] < 90; }
bool is_page(const Rgb& c) { return c[2] > 180 && c[0] < 60 && c[1] < 60; }     // the page's blue
bool is_badge(const Rgb& c) { return c[0] > 180 && c[1] > 180 && c[2] < 90; }   // yellow, drawn over a video
bool is_window(const Rgb& c) { return c[0] > 200 && c[1] < 60 && c[2] > 200; }  // magenta, under everything
bool is_black(const Rgb& c) { return c[0] < 20 && c[1] < 20 && c[2] < 20; }
bool is_dim_red(const Rgb& c) { return c[0] > 70 && c[0] < 150 && c[1] < 40 && c[2] < 40; }  // a red backdrop

// A stand-in page over the layer: blue but for its holes, where it paints nothing,
// and yellow badges on top. `whole_only` is the web view's way: asked to draw a part
// of itself that it did not change, it draws nothing there; only a draw of all of it
// draws its content.
struct Page {
    std::vector<GdkRectangle> holes, badges;
    GtkWidget* widget = nullptr;
    bool whole_only = false;

    // Painted over what lies under it, as a see-through web view is.
    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* self = static_cast<Page*>(data);
        GdkRectangle clip{};
        const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
        if (self->whole_only && gdk_cairo_get_clip_rectangle(cr, &clip) &&
            (clip.x > 0 || clip.y > 0 || clip.width < width || clip.height < height))
            return TRUE;
        cairo_set_source_rgb(cr, 0, 0, 1);
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
        for (const auto& h : self->holes) cairo_rectangle(cr, h.x, h.y, h.width, h.height);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 0);
        for (const auto& b : self->badges) cairo_rectangle(cr, b.x, b.y, b.width, b.height);
        cairo_fill(cr);
        return TRUE;
    }
    void set(std::vector<GdkRectangle> h, std::vector<GdkRectangle> b = {}) {
        holes = std::move(h);
        badges = std::move(b);
        gtk_widget_queue_draw(widget);
    }
};

// The layer's calls, run one at a time on the main context when the test says: the
// render thread waits in its post until the call has run, so nothing it does after
// the post (another tile's hand-over) happens before the test has looked.
struct HeldCalls {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> waiting;
    std::uint64_t posted = 0, ran = 0;
    bool held = true;

    static InlineMainPost poster(const std::shared_ptr<HeldCalls>& self) {
        return [self](std::function<void()> call) {
            std::unique_lock lock(self->mutex);
            if (!self->held) {
                lock.unlock();
                post_on_main_loop(std::move(call));
                return;
            }
            const auto mine = ++self->posted;
            self->waiting.push_back(std::move(call));
            self->changed.notify_all();
            self->changed.wait(lock, [&] { return self->ran >= mine || !self->held; });
        };
    }
    // Runs the next call (main thread); false when none came within a few seconds.
    bool run_next() {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 5s, [&] { return !waiting.empty(); })) return false;
        auto call = std::move(waiting.front());
        waiting.pop_front();
        lock.unlock();
        call();
        lock.lock();
        ++ran;
        changed.notify_all();
        return true;
    }
    // Calls from now on go to the main loop as they would without the test; those
    // still waiting go there too.
    void release() {
        std::unique_lock lock(mutex);
        held = false;
        auto left = std::move(waiting);
        waiting.clear();
        changed.notify_all();
        lock.unlock();
        for (auto& call : left) post_on_main_loop(std::move(call));
    }
};

// Lets the render thread go when a test leaves, however it leaves: a failed assertion
// that returned with the calls still held would leave the thread waiting in its post
// for ever, and the window could never be torn down.
struct ReleasedAtExit {
    explicit ReleasedAtExit(std::shared_ptr<HeldCalls> held) : calls(std::move(held)) {}
    std::shared_ptr<HeldCalls> calls;
    ~ReleasedAtExit() { calls->release(); }
    ReleasedAtExit(const ReleasedAtExit&) = delete;
    ReleasedAtExit& operator=(const ReleasedAtExit&) = delete;
};

// The colour the layer paints at (x, y), drawn now, on this thread, from the pictures
// it holds (what the calls run so far handed it).
std::optional<Rgb> layer_paints(GtkWidget* layer, int x, int y) {
    const int width = gtk_widget_get_allocated_width(layer), height = gtk_widget_get_allocated_height(layer);
    if (x >= width || y >= height) return std::nullopt;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(layer, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, row + x * 4, 4);
    cairo_surface_destroy(surface);
    return Rgb{static_cast<int>(pixel >> 16 & 0xff), static_cast<int>(pixel >> 8 & 0xff),
               static_cast<int>(pixel & 0xff)};
}

struct Told {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    // Run on the thread that tells, after each event is kept; set before any thread runs.
    std::function<void(const std::string& event)> then;
    std::vector<std::pair<std::string, std::string>> copy() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class InlineTilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        oru::media_bridge::install_video_conversions();
        gtk_init(nullptr, nullptr);
    }

    void SetUp() override { make_window(); }

    // The main window, its layer and the page; the tiles' GPU renderer made by `gpu`
    // (the layer's display's by default), the layer's calls posted by `post`.
    void make_window(InlineGpuMaker gpu = {}, InlineMainPost post = {}) {
        main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(main_), 400, 300);
        gtk_window_move(GTK_WINDOW(main_), 50, 40);
        GtkCssProvider* css = gtk_css_provider_new();
        ASSERT_TRUE(gtk_css_provider_load_from_data(css, "window { background-color: #ff00ff; }", -1, nullptr));
        gtk_style_context_add_provider(gtk_widget_get_style_context(main_), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        GtkWidget* stack = gtk_overlay_new();
        layer_ = gtk_drawing_area_new();
        gtk_container_add(GTK_CONTAINER(stack), layer_);
        page_.widget = gtk_drawing_area_new();
        g_signal_connect(page_.widget, "draw", G_CALLBACK(&Page::on_draw), &page_);
        gtk_overlay_add_overlay(GTK_OVERLAY(stack), page_.widget);
        gtk_container_add(GTK_CONTAINER(main_), stack);
        g_object_add_weak_pointer(G_OBJECT(main_), reinterpret_cast<gpointer*>(&main_));
        gtk_widget_show_all(main_);
        ASSERT_TRUE(wait_until([&] { return page_at(200, 150) && is_page(*page_at(200, 150)); }));
        view_->set_size(400, 300);  // as the shell stores the main window's size
        view_->set_renderer_starter(gtk_inline_renderer_starter(
            layer_,
            [told = told_](const std::string& e, const std::string& p) {
                {
                    std::lock_guard lock(told->mutex);
                    told->events.emplace_back(e, p);
                }
                if (told->then) told->then(e);
            },
            std::move(gpu), std::move(post)));
    }

    // Starts again over a fresh window whose tiles' renderer is made by `gpu`.
    void remake_window(InlineGpuMaker gpu, InlineMainPost post = {}) {
        view_->hide();
        gtk_widget_destroy(main_);
        (void)wait_until([&] { return main_ == nullptr; }, 1s);
        make_window(std::move(gpu), std::move(post));
    }

    [[nodiscard]] static std::expected<std::unique_ptr<mv::ViewerRenderer>, oru::media_engine::audio::VoiceError>
    no_gpu(std::uint32_t, std::uint32_t) {
        return nullptr;
    }
    // Starts again over a fresh window whose tiles are painted in software.
    void remake_window_without_gpu(InlineMainPost post = {}) { remake_window(&no_gpu, std::move(post)); }
    // User 7's video shown in one tile through a hole of the page (20, 20, 160 x 90).
    void show_seven(const std::shared_ptr<Video>& seven) {
        page_.set({{20, 20, 160, 90}});
        ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
        view_->set_viewports({tile(7, {20, 20, 160, 90})});
    }
    void TearDown() override {
        view_->hide();
        (void)wait_until([] { return false; }, 200ms);  // the windows go on the main context
        if (main_ != nullptr) gtk_widget_destroy(main_);
    }

    // The colour on screen at (x, y) of the main window's drawable area.
    std::optional<Rgb> page_at(int x, int y) {
        if (main_ == nullptr || gtk_widget_get_window(main_) == nullptr) return std::nullopt;
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(main_), &ox, &oy);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox + x, oy + y, 1, 1);
        if (shot == nullptr) return std::nullopt;
        const guchar* p = gdk_pixbuf_get_pixels(shot);
        Rgb rgb{p[0], p[1], p[2]};
        g_object_unref(shot);
        return rgb;
    }
    bool shows(int x, int y, bool (*colour)(const Rgb&)) {
        return wait_until([&] {
            auto c = page_at(x, y);
            return c && colour(*c);
        });
    }
    // Whether a toplevel with this widget name exists.
    static bool window_named(const char* name) {
        GList* all = gtk_window_list_toplevels();
        bool found = false;
        for (GList* l = all; l != nullptr; l = l->next)
            if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(l->data)), name) == 0) found = true;
        g_list_free(all);
        return found;
    }

    static InlineViewport tile(std::uint64_t user, InlineRect rect, std::optional<InlineRect> clip = std::nullopt) {
        return {{Snowflake{user}, false}, rect, clip.value_or(rect)};
    }

    void expect_two_videos_drawn_together(std::chrono::milliseconds swing) {
        auto seven = std::make_shared<Video>(), eight = std::make_shared<Video>();
        Producer red(seven->frames, red_yuv, 320, 180, {}, swing),
            green(eight->frames, green_yuv, 320, 180, 16ms, swing);
        page_.set({{20, 20, 160, 90}, {200, 150, 160, 90}});
        ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
        ASSERT_TRUE(view_->show({Snowflake{8}, false}, eight, false));
        view_->set_viewports({tile(7, {20, 20, 160, 90}), tile(8, {200, 150, 160, 90})});
        ASSERT_TRUE(shows(100, 65, is_red));
        ASSERT_TRUE(shows(280, 195, is_green));
        const int pictures_before = red.pushed() + green.pushed();
        int draws = 0;
        const gulong counting = g_signal_connect(layer_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer n) {
                                                     ++*static_cast<int*>(n);
                                                     return FALSE;
                                                 }),
                                                 &draws);
        (void)wait_until([] { return false; }, 1s);  // a second of pictures
        g_signal_handler_disconnect(layer_, counting);
        const int pictures = red.pushed() + green.pushed() - pictures_before;
        // Drawn together, paced at three quarters of the videos' rate: two draws for three
        // pictures; once for each picture: as many draws as pictures. Counted against the
        // pictures, not the time: on a loaded machine one turn of the loop can outlast the
        // second (60 draws seen where 40 a second were made).
        EXPECT_LE(draws * 5, pictures * 4) << draws << " draws for " << pictures << " pictures";
        EXPECT_GE(draws * 3, pictures) << "the pictures are still drawn: " << draws << " for " << pictures;
        EXPECT_TRUE(shows(100, 65, is_red));
        EXPECT_TRUE(shows(280, 195, is_green));
    }

    GtkWidget* main_ = nullptr;
    GtkWidget* layer_ = nullptr;
    Page page_;
    std::shared_ptr<InlineView> view_ = std::make_shared<InlineView>();
    std::shared_ptr<Told> told_ = std::make_shared<Told>();
};

}  // namespace

TEST_F(InlineTilesTest, ATileShowsItsVideoThroughThePageAtItsRectangleAndOnlyInsideItsVisiblePart) {
    auto seven = std::make_shared<Video>(), eight = std::make_shared<Video>();
    Producer red(seven->frames, red_yuv, 320, 180), green(eight->frames, green_yuv, 320, 180);
    // The page's holes are the whole rectangles: what the layer leaves out shows the window.
    page_.set({{20, 20, 160, 90}, {200, 150, 160, 90}});
    ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
    ASSERT_TRUE(view_->show({Snowflake{8}, false}, eight, false));
    view_->set_viewports({
        tile(7, {20, 20, 160, 90}),
        // Scrolled half out of its list: only the left half is visible.
        tile(8, {200, 150, 160, 90}, InlineRect{200, 150, 80, 90}),
    });
    EXPECT_TRUE(shows(100, 65, is_red));
    EXPECT_TRUE(shows(240, 195, is_green));
    EXPECT_TRUE(shows(330, 195, is_window)) << "nothing is painted outside the visible part";
    GList* all = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(all), 1U) << "the video is painted in the main window, not over it";
    g_list_free(all);
    struct Probe {
        int x, y;
        const char* where;
    } page[] = {
        {10, 10, "above and left of the first tile"}, {185, 65, "right of the first tile"}, {380, 280, "below both"}};
    (void)wait_until([] { return false; }, 300ms);
    for (const auto& p : page) {
        auto c = page_at(p.x, p.y);
        ASSERT_TRUE(c);
        EXPECT_TRUE(is_page(*c)) << p.where << ": " << (*c)[0] << "," << (*c)[1] << "," << (*c)[2];
    }

    // The page moves a tile: the picture follows without a new frame being needed.
    page_.set({{220, 20, 160, 90}, {200, 150, 160, 90}});
    view_->set_viewports({tile(7, {220, 20, 160, 90}), tile(8, {200, 150, 160, 90}, InlineRect{200, 150, 80, 90})});
    EXPECT_TRUE(shows(300, 65, is_red));
    EXPECT_TRUE(shows(100, 65, is_page));
}

// A tile's picture is its owner's: once the owner lets it go (the watch ended), the
// tile closes by itself and nothing is painted in its hole any more, while a tile whose
// picture lives draws on.
TEST_F(InlineTilesTest, ATileWhosePictureIsLetGoClosesAndTheOtherDrawsOn) {
    auto seven = std::make_shared<Video>(), eight = std::make_shared<Video>();
    Producer red(seven->frames, red_yuv, 320, 180), green(eight->frames, green_yuv, 320, 180);
    page_.set({{20, 20, 160, 90}, {200, 150, 160, 90}});
    ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
    ASSERT_TRUE(view_->show({Snowflake{8}, false}, eight, false));
    view_->set_viewports({tile(7, {20, 20, 160, 90}), tile(8, {200, 150, 160, 90})});
    ASSERT_TRUE(shows(100, 65, is_red));
    ASSERT_TRUE(shows(280, 195, is_green));
    std::weak_ptr<Video> seven_held = seven;
    seven.reset();
    EXPECT_TRUE(seven_held.expired()) << "the inline view kept the picture";
    EXPECT_TRUE(wait_until([&] { return view_->with_shared([](InlineShared& s) { return s.sources.size(); }) == 1; }));
    EXPECT_TRUE(shows(100, 65, is_window)) << "the closed tile is still drawn";
    EXPECT_TRUE(shows(280, 195, is_green));
    EXPECT_TRUE(view_->rendering());
    // The last one closing stops the thread and nothing is drawn; the page's places stay
    // for the holes it still shows.
    eight.reset();
    EXPECT_TRUE(wait_until([&] { return !view_->rendering(); })) << "the view stays up with no tile";
    EXPECT_TRUE(view_->with_shared([](InlineShared& s) { return s.sources.empty() && s.viewports.size() == 2; }));
    EXPECT_TRUE(shows(280, 195, is_window)) << "the closed tile is still drawn";
}

// The last tile closing by itself stops the render thread without the main loop: a
// loop held meanwhile (it would stall on the join otherwise) finds the thread stopped.
TEST_F(InlineTilesTest, TheLastTileClosingStopsTheThreadWhileTheMainLoopIsHeld) {
    auto seven = std::make_shared<Video>();
    Producer red(seven->frames, red_yuv, 320, 180);
    show_seven(seven);
    ASSERT_TRUE(shows(100, 65, is_red));
    // Held as a running main loop holds it: a call from another thread is queued there.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    seven.reset();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (view_->rendering() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    const bool stopped = !view_->rendering();
    g_main_context_release(nullptr);
    EXPECT_TRUE(stopped) << "the thread waited for the main loop to stop it";
    EXPECT_TRUE(view_->with_shared([](InlineShared& s) { return s.sources.empty() && s.viewports.size() == 1; }));
}

// A main loop that stalls (a busy page, a loaded machine) finds one call waiting for
// the tiles' pictures, not one for every picture drawn meanwhile, each holding its
// pixels; once it runs again the tile is drawn on.
TEST_F(InlineTilesTest, AStalledMainLoopFindsOneHandOverWaitingNotOneForEachPicture) {
    for (const bool software : {false, true}) {
        SCOPED_TRACE(software ? "painted in software" : "drawn on the GPU");
        if (software) remake_window_without_gpu();
        auto seven = std::make_shared<Video>();
        Producer red(seven->frames, red_yuv, 320, 180);
        show_seven(seven);
        ASSERT_TRUE(shows(100, 65, is_red));
        (void)wait_until([] { return false; }, 200ms);

        // Sources are numbered in the order they are added to the main context: those
        // still waiting between two markers are the calls posted meanwhile.
        const auto marker = [] {
            const guint id = g_idle_add([](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
            g_source_remove(id);
            return id;
        };
        // Held as a running main loop holds it (a call from another thread is then
        // queued, not run there), and not run for a second: about 30 pictures drawn.
        ASSERT_TRUE(g_main_context_acquire(nullptr));
        const guint before = marker();
        std::this_thread::sleep_for(1s);
        const guint after = marker();
        g_main_context_release(nullptr);
        int waiting = 0;
        for (guint id = before + 1; id < after; ++id)
            if (g_main_context_find_source_by_id(nullptr, id) != nullptr) ++waiting;
        EXPECT_LE(waiting, 2) << "calls waiting on the main loop after a second's stall";

        EXPECT_TRUE(shows(100, 65, is_red)) << "the tile is drawn again once the loop runs";
        view_->hide();
    }
}

// One draw's pictures reach the layer together: a main loop that runs the layer's call
// for the first tile's picture before the second tile's was handed over would paint a
// window with one tile of the draw and not the other. Two videos with one picture
// each, there from the start, are drawn in one draw; after every call of the layer's,
// both tiles have their picture or neither has, on the GPU and in software.
TEST_F(InlineTilesTest, ADrawsPicturesReachTheLayerTogether) {
    for (const bool software : {false, true}) {
        SCOPED_TRACE(software ? "painted in software" : "drawn on the GPU");
        auto calls = std::make_shared<HeldCalls>();
        const ReleasedAtExit released{calls};
        if (software)
            remake_window_without_gpu(HeldCalls::poster(calls));
        else
            remake_window({}, HeldCalls::poster(calls));
        auto seven = std::make_shared<Video>(), eight = std::make_shared<Video>();
        for (auto [video, yuv] : {std::pair{seven, red_yuv}, std::pair{eight, green_yuv}}) {
            auto picture = wb::I420Buffer::create(320, 180);
            for (int plane = 0; plane < 3; ++plane)
                std::fill_n(picture->data(plane), picture->stride(plane) * picture->rows(plane), yuv[plane]);
            video->frames->push({picture, 0, mv::Clock::now()});
        }
        page_.set({{20, 20, 160, 90}, {200, 150, 160, 90}});
        // Both tiles and their places are there before the render thread first looks.
        (void)view_->with_shared([&](InlineShared& s) {
            s.sources.push_back({seven, seven.get(), nullptr, {Snowflake{7}, false}, false});
            s.sources.push_back({eight, eight.get(), nullptr, {Snowflake{8}, false}, false});
            s.viewports = {tile(7, {20, 20, 160, 90}), tile(8, {200, 150, 160, 90})};
            return 0;
        });
        ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
        bool both = false;
        for (int call = 1; !both && call <= 8; ++call) {
            ASSERT_TRUE(calls->run_next()) << "the layer's call " << call << " never came";
            const auto first = layer_paints(layer_, 100, 65), second = layer_paints(layer_, 280, 195);
            ASSERT_TRUE(first && second);
            const bool red = is_red(*first), green = is_green(*second);
            EXPECT_EQ(red, green) << "after the layer's call " << call << " only the " << (red ? "first" : "second")
                                  << " tile has its picture";
            both = red && green;
        }
        EXPECT_TRUE(both) << "the two pictures never reached the layer";
        calls->release();
        view_->hide();
        page_.set({});  // the next window waits for the page to show all over
    }
}

// Each new picture draws the page over it again, also a page that (as the web view)
// draws its content only when all of it is drawn: the badges stay on the video.
TEST_F(InlineTilesTest, WhatThePageDrawsOverAVideoStaysSeen) {
    for (const bool whole_only : {false, true}) {
        SCOPED_TRACE(whole_only ? "a page drawn only whole" : "a page drawn in parts");
        page_.whole_only = whole_only;
        auto seven = std::make_shared<Video>();
        Producer red(seven->frames, red_yuv, 320, 180);
        page_.set({{20, 20, 160, 90}}, {{30, 30, 40, 16}, {150, 96, 24, 10}});
        ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
        view_->set_viewports({tile(7, {20, 20, 160, 90})});
        ASSERT_TRUE(shows(100, 65, is_red));
        (void)wait_until([] { return false; }, 300ms);  // several more frames
        for (auto [x, y] : {std::pair{50, 38}, std::pair{160, 100}}) {
            auto c = page_at(x, y);
            ASSERT_TRUE(c);
            EXPECT_TRUE(is_badge(*c)) << x << "," << y << ": " << (*c)[0] << "," << (*c)[1] << "," << (*c)[2];
        }
        view_->hide();
    }
}

// Each draw repaints the whole window (see above): two videos at 30 a second, half a
// frame apart, are drawn together about 40 times a second, not once for each picture
// (about 60), on the GPU and in software, and both keep showing.
// Also when their pictures come unevenly, as on a loaded machine: the pace is the
// videos' rate, not the shortest of their last gaps.
TEST_F(InlineTilesTest, TwoVideosAreDrawnTogetherNotOnceForEachPicture) {
    for (const auto swing : {0ms, 20ms}) {
        SCOPED_TRACE(swing.count());
        expect_two_videos_drawn_together(swing);
        view_->hide();
    }
}

TEST_F(InlineTilesTest, TwoVideosDrawnInSoftwareAreDrawnTogetherToo) {
    remake_window_without_gpu();
    for (const auto swing : {0ms, 20ms}) {
        SCOPED_TRACE(swing.count());
        expect_two_videos_drawn_together(swing);
        view_->hide();
    }
}

TEST_F(InlineTilesTest, AViewportWhoseVisiblePartIsEmptyDrawsNothing) {
    auto seven = std::make_shared<Video>();
    Producer red(seven->frames, red_yuv, 320, 180);
    page_.set({{20, 20, 160, 90}});
    ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
    view_->set_viewports({tile(7, {20, 20, 160, 90}, InlineRect{300, 200, 50, 50})});
    // Wait for the picture to have been taken up, then look.
    ASSERT_TRUE(wait_until([&] { return !told_->copy().empty(); }));
    (void)wait_until([] { return false; }, 300ms);
    auto c = page_at(100, 65);
    ASSERT_TRUE(c);
    EXPECT_TRUE(is_window(*c)) << (*c)[0] << "," << (*c)[1] << "," << (*c)[2];
}

TEST_F(InlineTilesTest, AFullScreenTileCoversTheWholeWindow) {
    auto seven = std::make_shared<Video>();
    Producer red(seven->frames, red_yuv, 400, 300);
    page_.set({{0, 0, 400, 300}});
    ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
    view_->set_viewports({tile(7, {0, 0, 400, 300})});
    for (auto [x, y] :
         {std::pair{2, 2}, std::pair{397, 2}, std::pair{200, 150}, std::pair{2, 297}, std::pair{397, 297}})
        EXPECT_TRUE(shows(x, y, is_red)) << x << "," << y;
}

TEST_F(InlineTilesTest, TheFrontEndHearsEachShownPictureSizeOnceAndNothingForAVideoWithoutViewport) {
    auto seven = std::make_shared<Video>(), nine = std::make_shared<Video>();
    Producer red(seven->frames, red_yuv, 320, 180), unseen(nine->frames, green_yuv, 64, 48);
    page_.set({{20, 20, 160, 90}});
    ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
    ASSERT_TRUE(view_->show({Snowflake{9}, false}, nine, false));
    view_->set_viewports({tile(7, {20, 20, 160, 90})});
    ASSERT_TRUE(shows(100, 65, is_red));
    (void)wait_until([] { return false; }, 300ms);  // several more frames
    const std::vector<std::pair<std::string, std::string>> once{
        {"inline://video-size", R"({"userId":"7","camera":false,"width":320,"height":180})"}};
    EXPECT_EQ(told_->copy(), once);

    // A new view behind the same tile starts afresh and is told again.
    auto again = std::make_shared<Video>();
    Producer larger(again->frames, red_yuv, 640, 360);
    ASSERT_TRUE(view_->show({Snowflake{7}, false}, again, false));
    ASSERT_TRUE(wait_until([&] { return told_->copy().size() == 2; }));
    EXPECT_EQ(told_->copy().back().second, R"({"userId":"7","camera":false,"width":640,"height":360})");
}

TEST_F(InlineTilesTest, TheMainWindowGoingStopsTheThreadAndNoNewOneStartsWithoutIt) {
    auto seven = std::make_shared<Video>();
    Producer red(seven->frames, red_yuv, 320, 180);
    show_seven(seven);
    ASSERT_TRUE(shows(100, 65, is_red));
    gtk_widget_destroy(main_);  // the layer goes with it
    EXPECT_TRUE(wait_until([&] { return !view_->rendering(); }, 2s));
    // Another video asks for a renderer: there is no layer to draw on.
    auto eight = std::make_shared<Video>();
    (void)view_->show({Snowflake{8}, false}, eight, false);
    (void)wait_until([] { return false; }, 200ms);  // the program is still here: nothing drawn on a gone widget
    EXPECT_FALSE(view_->rendering());
}

// A camera whose shape differs from its tile's fills the bars with its own dimmed
// picture; a stream leaves them black.
TEST_F(InlineTilesTest, ACameraTileFillsItsBarsWithItsBackdropAndAStreamTileLeavesThemBlack) {
    auto camera = std::make_shared<Video>(), stream = std::make_shared<Video>();
    // 4:3 pictures in 16:9 tiles: bars left and right, 20 pixels each.
    Producer red(camera->frames, red_yuv, 320, 240), also_red(stream->frames, red_yuv, 320, 240);
    page_.set({{20, 20, 160, 90}, {200, 150, 160, 90}});
    ASSERT_TRUE(view_->show({Snowflake{7}, true}, camera, false));
    ASSERT_TRUE(view_->show({Snowflake{8}, false}, stream, false));
    view_->set_viewports({
        {{Snowflake{7}, true}, {20, 20, 160, 90}, {20, 20, 160, 90}},
        {{Snowflake{8}, false}, {200, 150, 160, 90}, {200, 150, 160, 90}},
    });
    EXPECT_TRUE(shows(100, 65, is_red));
    EXPECT_TRUE(shows(280, 195, is_red));
    EXPECT_TRUE(shows(28, 65, is_dim_red)) << "the camera's bar";
    EXPECT_TRUE(shows(208, 195, is_black)) << "the stream's bar";
}

// A GPU that cannot be used drops every tile and tells the front end of each, a
// stream's as "inline://failed" and a camera's as "inline://camera-failed"; the next
// tile shown tries again.
TEST_F(InlineTilesTest, ARendererThatCannotBeMadeDropsEveryTileAndTellsTheFrontEndOfEach) {
    std::atomic<int> tries{0};
    remake_window(
        [&](std::uint32_t,
            std::uint32_t) -> std::expected<std::unique_ptr<mv::ViewerRenderer>, oru::media_engine::audio::VoiceError> {
            ++tries;
            return std::unexpected(oru::media_engine::audio::VoiceError::video("viewer device: lost"));
        });
    LogCapture log("oru_desktop::inline");
    auto seven = std::make_shared<Video>(), eight = std::make_shared<Video>();
    const std::vector<InlineViewport> places{tile(7, {20, 20, 160, 90}),
                                             {{Snowflake{8}, true}, {200, 150, 160, 90}, {200, 150, 160, 90}}};
    // Both are in the list before the thread looks: one start for the two.
    (void)view_->with_shared([&](InlineShared& s) {
        s.sources.push_back({seven, seven.get(), nullptr, {Snowflake{7}, false}, false});
        s.sources.push_back({eight, eight.get(), nullptr, {Snowflake{8}, true}, false});
        s.viewports = places;
        return 0;
    });
    ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
    const std::vector<std::pair<std::string, std::string>> failed{{"inline://failed", R"("7")"},
                                                                  {"inline://camera-failed", R"("8")"}};
    ASSERT_TRUE(wait_until([&] { return told_->copy().size() >= 2 && !view_->rendering(); }, 2s));
    EXPECT_EQ(told_->copy(), failed);
    EXPECT_TRUE(view_->with_shared([](InlineShared& s) { return s.sources.empty(); }));
    // The page keeps a camera's hole and sends its place only when it changes: a later
    // show there must find it.
    EXPECT_EQ(view_->with_shared([](InlineShared& s) { return s.viewports; }), places)
        << "the failed renderer took the page's places";
    EXPECT_NE(log.text().find("inline view: renderer failed: video error: viewer device: lost"), std::string::npos)
        << log.text();
    ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
    EXPECT_TRUE(wait_until([&] { return tries == 2 && told_->copy().size() == 3; }, 2s));
}

// A tile shown while a renderer that cannot be made is giving its tiles back is drawn
// by a thread of its own, not left listed with a thread on its way out. The show lands
// while the page is told of the failure; the thread waits there a while for it.
TEST_F(InlineTilesTest, ATileShownWhileAFailedRendererGivesItsTilesBackIsDrawn) {
    std::atomic<int> tries{0};
    remake_window(
        [&](std::uint32_t,
            std::uint32_t) -> std::expected<std::unique_ptr<mv::ViewerRenderer>, oru::media_engine::audio::VoiceError> {
            if (tries++ == 0)
                return std::unexpected(oru::media_engine::audio::VoiceError::video("viewer device: lost"));
            return nullptr;  // painted in software from then on
        });
    struct Landing {
        std::atomic<bool> told{false};
        std::promise<void> failing, shown;
    };
    auto landing = std::make_shared<Landing>();
    auto failing = landing->failing.get_future();
    told_->then = [landing, shown = landing->shown.get_future().share()](const std::string& event) {
        if (event != "inline://failed" || landing->told.exchange(true)) return;
        landing->failing.set_value();
        // Long enough for a show that needs nothing of this thread; a show that waits for
        // this thread to end waits this long.
        (void)shown.wait_for(500ms);
    };
    auto seven = std::make_shared<Video>(), eight = std::make_shared<Video>();
    Producer green(eight->frames, green_yuv, 320, 180);
    page_.set({{20, 20, 160, 90}, {200, 150, 160, 90}});
    view_->set_viewports({tile(7, {20, 20, 160, 90}), tile(8, {200, 150, 160, 90})});
    ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
    ASSERT_EQ(failing.wait_for(5s), std::future_status::ready) << "the renderer never failed";
    const bool eight_shown = view_->show({Snowflake{8}, false}, eight, false).has_value();
    landing->shown.set_value();
    ASSERT_TRUE(eight_shown);
    EXPECT_TRUE(shows(280, 195, is_green)) << "the tile shown meanwhile was never drawn";
    EXPECT_TRUE(view_->rendering());
    EXPECT_EQ(told_->copy().front(), (std::pair<std::string, std::string>{"inline://failed", R"("7")"}));
}

// The tiles are drawn over the main window's size as the shell last stored it, whatever
// the layer's own size: a tile beyond it is not drawn until the window is said to be
// larger, by a resize or by entering full screen at that size.
TEST_F(InlineTilesTest, TheTilesAreDrawnOverTheMainWindowsStoredSize) {
    if (!mv::gpu_library_present()) GTEST_SKIP() << "no GPU library: the software drawing paints at any size";
    for (const bool fullscreen : {false, true}) {
        SCOPED_TRACE(fullscreen ? "grown by full screen" : "grown by a resize");
        view_->hide();
        view_->set_size(200, 150);
        auto seven = std::make_shared<Video>(), eight = std::make_shared<Video>();
        Producer red(seven->frames, red_yuv, 320, 180), also_red(eight->frames, red_yuv, 320, 180);
        page_.set({{20, 20, 160, 90}, {220, 170, 160, 90}});
        ASSERT_TRUE(view_->show({Snowflake{7}, false}, seven, false));
        ASSERT_TRUE(view_->show({Snowflake{8}, false}, eight, false));
        view_->set_viewports({tile(7, {20, 20, 160, 90}), tile(8, {220, 170, 160, 90})});
        ASSERT_TRUE(shows(100, 65, is_red));
        (void)wait_until([] { return false; }, 300ms);  // several more draws
        auto beyond = page_at(300, 215);
        ASSERT_TRUE(beyond);
        EXPECT_FALSE(is_red(*beyond)) << "a tile beyond the stored size was drawn";
        if (fullscreen) {
            page_.set({{0, 0, 400, 300}});
            view_->set_fullscreen(true, 400, 300);  // the later of the two equal tiles fills the window
        } else {
            view_->set_size(400, 300);
        }
        EXPECT_TRUE(shows(300, 215, is_red));
        if (fullscreen) {
            EXPECT_TRUE(shows(397, 150, is_red));  // (16:9 in 4:3: bars above and below)
        }
    }
}

// Without a GPU library the tiles are still drawn, in software.
TEST_F(InlineTilesTest, WithoutAGpuLibraryTheTilesArePaintedInSoftware) {
    remake_window_without_gpu();
    auto seven = std::make_shared<Video>();
    Producer red(seven->frames, red_yuv, 320, 180);
    show_seven(seven);
    EXPECT_TRUE(shows(100, 65, is_red));
    EXPECT_TRUE(view_->rendering());
}
