// The whole road of a screen share: A's X screen filled with one colour is shared in
// the voice room through the stand-in media server, B watches it in a viewer window
// on B's own display, and a picture of B's screen shows A's colour in the viewer;
// when A stops, B's window is closed.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "fixture.hpp"
#include "main_loop_wait.hpp"
#include "oru/desktop/viewer/viewer_windows.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/media_engine/video/screen_share.hpp"
#include "rtc_backend.hpp"
#include "support/x_display.hpp"
#include "test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace wb = oru::webrtc_binding;
namespace rr = oru::room::room;
namespace mv = oru::media_engine::video;
using namespace std::chrono_literals;
using oru::test::wait_until;

// Returns the next event of type E that match accepts, or nothing once the channel ends or the
// time is up. Events passed over on the way are consumed, so calls must follow the order in which
// the events are expected.
template <class E>
std::optional<E> next_of(oru::media_server::testing::TestRuntime& runtime,
                         oru::base::ChannelReceiver<rr::RoomEvent>& rx, const std::function<bool(const E&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The lambda captures nothing and takes the receiver as a parameter: a coroutine keeps its
        // parameters in its own frame, but captures would stay in the lambda object.
        auto event = runtime.run(
            [](oru::base::ChannelReceiver<rr::RoomEvent>* rx) -> asio::awaitable<std::optional<rr::RoomEvent>> {
                using namespace asio::experimental::awaitable_operators;
                asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
                // Whichever finishes first wins and the other is cancelled. Index 1 means the
                // timer ran out; index 0 with an empty value means no more events will come.
                auto first = co_await (rx->receive() || timer.async_wait(asio::use_awaitable));
                if (first.index() == 1 || !std::get<0>(first)) co_return std::nullopt;
                co_return std::move(*std::get<0>(first));
            }(&rx),
            40s);
        if (!event) return std::nullopt;
        if (const auto* e = std::get_if<E>(&*event); e && match(*e)) return *e;
    }
    return std::nullopt;
}

// The colour on screen at the centre of the widget's window.
std::optional<std::array<int, 3>> centre_colour(GtkWidget* widget) {
    GdkWindow* window = gtk_widget_get_window(widget);
    // A widget has no window until it is realized. The caller polls, so it simply tries again.
    if (window == nullptr) return std::nullopt;
    int x = 0, y = 0;
    // The position is needed in root coordinates because the picture is taken from the root
    // window: it shows what is really on the screen, not what the widget meant to draw.
    gdk_window_get_origin(window, &x, &y);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x + gdk_window_get_width(window) / 2,
                                                 y + gdk_window_get_height(window) / 2, 1, 1);
    if (shot == nullptr) return std::nullopt;
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    // The pixels belong to the pixbuf, so the three bytes for red, green and blue are copied out
    // before it is released.
    std::array<int, 3> rgb{p[0], p[1], p[2]};
    g_object_unref(shot);
    return rgb;
}

}  // namespace

TEST(ViewerShareE2e, BSeesAsScreenInItsViewerWindowUntilAStops) {
    oru::media_bridge::install_capture();
    oru::media_bridge::install_video_conversions();
    // B's display is the test's own (GTK opens it first); A's screen is a private one.
    gtk_init(nullptr, nullptr);
    auto a_screen = oru::testing::XDisplay::start(1280, 720);
    if (!a_screen) GTEST_SKIP() << "no X server for the sharer";
    // Kept as a copy, since the pointer from getenv() may no longer be valid after the setenv()
    // below.
    const std::string b_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    // From here on, code that opens the default display reaches A's screen, while GTK keeps the
    // connection it already has to B's.
    setenv("DISPLAY", a_screen->name().c_str(), 1);
    ASSERT_TRUE(a_screen->fill(0x00c000));

    oru::media_server::ServerConfig config;
    config.departure_timeout = 20s;
    oru::media_server::testing::MediaServerFixture server(config, oru::media_server::make_rtc_backend());
    auto factory = wb::PeerConnectionFactory::create(false, true);
    oru::media_server::testing::TestRuntime runtime;
    rr::RoomConnectOptions options;
    auto a = runtime.run(rr::Room::connect(server.url(), server.token("watch", "1001"), options, factory));
    auto b = runtime.run(rr::Room::connect(server.url(), server.token("watch", "1002"), options, factory));
    // Both results are checked before either is used. The identity 1001 given to A is also the key
    // under which its viewer is opened and closed below.
    ASSERT_TRUE(a && b);

    mv::ShareRequest request;
    // Takes the first whole screen in the list and passes over single windows.
    for (const auto& s : mv::list_share_windows())
        if (s.kind == mv::ShareSourceKind::Screen) {
            request.id = s.id;
            request.label = s.label;
            break;
        }
    request.fps = 15;
    request.audio = mv::ShareAudioChoice::None;
    // A pointer drawn at the middle of A's screen could cover the very pixel that centre_colour()
    // samples.
    request.cursor = false;
    auto share = runtime.run(
        mv::publish_screen_share(request, a->first, mv::ShareEnvironment{factory, std::string("unix:/nonexistent")}));
    ASSERT_TRUE(share) << share.error().text();

    auto subscribed = next_of<rr::ev::TrackSubscribed>(
        runtime, b->second, [](const auto& e) { return e.publication.state->info.name == "screen"; });
    ASSERT_TRUE(subscribed);
    // The feed supplies the view that the window shows, so it is held until the stream has ended.
    auto feed = mv::attach_stream_view(subscribed->track.rtc_track);
    auto registry = std::make_shared<oru::desktop::Viewers>();
    oru::desktop::ViewerWindows viewers(registry);
    auto opened = viewers.open(1001, "1001's screen", feed->view());
    ASSERT_TRUE(opened) << opened.error();
    GtkWidget* window = *opened;
    std::optional<std::array<int, 3>> colour;
    EXPECT_TRUE(wait_until(
        [&] {
            colour = centre_colour(window);
            // The fill 0x00c000 is red 0, green 192, blue 0. The limits leave room for the shifts
            // that video coding and colour conversion bring, yet still tell the fill from black,
            // white or grey.
            return colour && (*colour)[0] < 60 && (*colour)[1] > 150 && (*colour)[2] < 60;
        },
        60s))
        << "B's viewer does not show A's green";

    // A stops: B sees the track go and closes the viewer.
    runtime.run(mv::unpublish_screen_share(**share));
    // Matched by the track's sid, so the end of some other track would not be taken for the end of
    // this share.
    ASSERT_TRUE(next_of<rr::ev::TrackUnpublished>(runtime, b->second, [&](const auto& e) {
        return e.publication.state->sid == subscribed->publication.state->sid;
    }));
    feed.reset();
    // The true result shows that the window was still open until now, and the registry shared with
    // the viewers then counts none.
    EXPECT_TRUE(viewers.close(1001));
    EXPECT_EQ(registry->open_count(), 0u);

    for (auto* room : {&a->first, &b->first})
        runtime.run([](std::shared_ptr<rr::Room> r) -> asio::awaitable<void> { co_await r->close(); }(*room));
    // The environment belongs to the whole process, so B's display is put back for whatever runs
    // next.
    setenv("DISPLAY", b_display.c_str(), 1);
}
