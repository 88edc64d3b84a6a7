// The stream watch command's viewer window: it opens unless the page asks for none,
// and when it cannot be opened the watch is undone and the command fails with the
// viewer's error.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include "client_support.hpp"
#include "media_state.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/json/value.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace od = oru::desktop;
using m::Snowflake;

namespace {

// In voice on the direct path (no media server), where member 5 shares through the
// server: the member counts as watched, with no picture of this client's own.
struct DirectPathVoice {
    std::shared_ptr<cc::VoiceSession> session = std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{});
    oru::test::ClientHarness h{{}, hooks()};

    DirectPathVoice() {
        session->set_share(std::make_shared<cc::VoiceShare>(*session, nullptr));
        h.sign_in("http://127.0.0.1:1", "t", oru::test::test_user(1, "me"));
        h.on_strand([&] {
            h.client->with_store([](cc::Store& store) {
                m::GuildSnapshot g;
                g.guild.id = Snowflake{10};
                m::VoiceState sharer;
                sharer.guild_id = Snowflake{10};
                sharer.channel_id = Snowflake{20};
                sharer.user_id = Snowflake{5};
                sharer.streaming = true;
                sharer.stream = m::StreamInfo{};
                g.voice_states = {sharer};
                store.guilds[Snowflake{10}] = g;
            });
            auto& state = oru::test::session_state(*session);
            state.channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
            state.connection_state = m::VoiceConnectionState::connected;
            oru::test::media_state(*h.client).direct_call =
                cc::DirectCall{Snowflake{10},
                               Snowflake{20},
                               {.table = cc::DirectPairTable(Snowflake{1}, Snowflake{10}, Snowflake{20}, 10)}};
        });
    }
    cc::ClientHooks hooks() const {
        cc::ClientHooks out;
        out.voice_backend = session;
        return out;
    }
    od::CommandResult command(std::string name, const std::string& args, std::shared_ptr<od::Viewers> viewers,
                              std::shared_ptr<od::ShellHost> app = nullptr) {
        return h.run([&](cc::ClientPtr client) {
            return od::run_command(od::CommandContext{client, std::move(app), nullptr, std::move(viewers)},
                                   od::InvokeMessage{std::move(name), oru::json::Value::parse(args).value()});
        });
    }
    od::CommandResult watch(const std::string& args) {
        auto viewers = std::make_shared<od::Viewers>();
        return h.run([&](cc::ClientPtr client) {
            return od::run_command(od::CommandContext{client, nullptr, nullptr, viewers},
                                   od::InvokeMessage{"watch_stream", oru::json::Value::parse(args).value()});
        });
    }
    std::vector<bool> watching_events() {
        std::vector<bool> out;
        while (auto e = h.events->try_receive())
            if (e->kind == cc::ClientEventKind::watching) out.push_back(std::get<m::UserFlag>(e->payload).value);
        return out;
    }
    std::vector<Snowflake> watched() {
        return h.on_strand([&] { return session->share()->watched_ids(*h.client); });
    }
};

struct NoWindow final : od::ShellHost {
    void show_main_window() override {}
    void emit(std::string, std::string) override {}
    od::AutostartPlace autostart_place() const override { return {}; }
};

struct IdleRenderer final : od::InlineRenderer {
    bool finished() const override { return false; }
    void wake() override {}
};

}  // namespace

// What the inline view shows is the voice session's: however the session lets go of
// a watched stream or camera (the end of its room, which every leave, sign-out, move,
// disconnect, rejoin and switch goes through, or the member's stream ending), the
// picture goes at once, with no hide from the page, and its tile closes.
TEST(InlineViewCommand, ATileGoesWithTheWatchTheVoiceSessionEnds) {
    struct Case {
        const char* name;
        std::function<void(DirectPathVoice&)> end;
        bool camera_ends;
    };
    const std::vector<Case> cases = {
        {"the room ends",
         [](DirectPathVoice& v) {
             v.h.run([&](cc::ClientPtr client) -> boost::asio::awaitable<int> {
                 co_await v.session->unpublish_voice_media(client);
                 co_return 0;
             });
         },
         true},
        {"the stream ends",
         [](DirectPathVoice& v) { v.h.on_strand([&] { v.session->share()->stream_ended(v.h.client, Snowflake{5}); }); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectPathVoice voice;
        std::weak_ptr<cc::FrameSource> stream_held, camera_held;
        auto camera = voice.h.on_strand([&] {
            auto& media = oru::test::media_state(*voice.h.client).voice;
            auto stream = std::make_shared<cc::FrameSource>();
            stream_held = stream;
            media.watched_streams[Snowflake{5}] = std::move(stream);
            auto watch = std::make_shared<cc::FrameSource>();
            camera_held = watch;
            media.remote_cameras[Snowflake{6}] = watch;
            return watch;
        });
        auto viewers = std::make_shared<od::Viewers>();
        const auto& view = viewers->inline_view();
        view->set_renderer_starter(
            [](std::shared_ptr<od::InlineView>) -> std::expected<std::unique_ptr<od::InlineRenderer>, std::string> {
                return std::make_unique<IdleRenderer>();
            });
        const auto shown =
            voice.command("show_inline_stream", R"({"userId":"5"})", viewers, std::make_shared<NoWindow>());
        ASSERT_TRUE(shown) << shown.error().json;
        ASSERT_TRUE(view->show({Snowflake{6}, true}, camera, false));
        camera.reset();

        c.end(voice);
        EXPECT_TRUE(stream_held.expired()) << "the inline view kept the stream's watch";
        EXPECT_EQ(camera_held.expired(), c.camera_ends);
        std::vector<od::VideoKey> closed{{Snowflake{5}, false}};
        if (c.camera_ends) closed.push_back({Snowflake{6}, true});
        EXPECT_EQ(view->drop_released(), closed);
        // With no tile left the view is hidden as if the page had hidden it; a tile
        // left keeps it drawing.
        EXPECT_EQ(view->rendering(), !c.camera_ends);
    }
}

TEST(WatchStreamCommand, AViewerWithoutAPictureFailsAndUndoesTheWatchUnlessNoneIsAskedFor) {
    struct Case {
        std::string args;
        bool viewer;
    };
    const std::vector<Case> cases = {
        {R"({"userId":"5"})", true},
        {R"({"userId":"5","popout":null})", true},
        {R"({"userId":"5","popout":true})", true},
        {R"({"userId":"5","popout":false})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        DirectPathVoice voice;
        const auto result = voice.watch(c.args);
        if (c.viewer) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(),
                      od::reject(m::CommandError{m::CommandLayerError{10101, "the stream is not being watched"}}));
            EXPECT_EQ(voice.watching_events(), (std::vector<bool>{true, false}));
            EXPECT_TRUE(voice.watched().empty());
        } else {
            ASSERT_TRUE(result) << result.error().json;
            EXPECT_EQ(*result, "null");
            EXPECT_EQ(voice.watching_events(), std::vector<bool>{true});
            EXPECT_EQ(voice.watched(), std::vector<Snowflake>{Snowflake{5}});
        }
    }
}

// Without the viewers the watch commands are refused before anything runs: no watch
// starts or ends, and no answer is made up for windows that are not there.
TEST(WatchStreamCommand, TheWatchCommandsNeedTheViewers) {
    const std::pair<const char*, const char*> cases[] = {
        {"watch_stream", R"({"userId":"5","popout":false})"},
        {"stop_watching", R"({"userId":"5"})"},
        {"open_stream_window", R"({"userId":"5"})"},
        {"stream_visibility", R"({})"},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        DirectPathVoice voice;
        ASSERT_TRUE(voice.watch(R"({"userId":"5","popout":false})"));
        (void)voice.watching_events();
        const auto result = voice.command(name, args, nullptr);
        if (result)
            ADD_FAILURE() << "answered " << *result;
        else
            EXPECT_EQ(result.error().json,
                      fmt::format(R"("command {} is not available here: it needs the viewers")", name));
        EXPECT_TRUE(voice.watching_events().empty());
        EXPECT_EQ(voice.watched(), std::vector<Snowflake>{Snowflake{5}});
    }
}
