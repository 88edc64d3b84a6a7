// The push-to-talk key, the tray's mute and deafen items and a viewer window's volume
// reach the client, and the voice commands of the page do the same.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oru/client_core/client.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/desktop/commands.hpp"
#include "oru/desktop/inline_view.hpp"
#include "oru/desktop/input/input_hook.hpp"
#include "oru/desktop/shell_commands.hpp"
#include "oru/desktop/viewers.hpp"
#include "oru/desktop/voice_controls.hpp"
#include "oru/json/value.hpp"

#include "log_capture.hpp"

#include "../../client-core/tests/voice_fakes.hpp"
#include "../../client-core/tests/media_state.hpp"

namespace cc = oru::client_core;
namespace desk = oru::desktop;
namespace m = oru::model;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Engine final : oru::test::SilentAudioEngine {
    std::atomic<bool>* ptt;
    explicit Engine(std::atomic<bool>* p) : ptt(p) {}
    void set_ptt_pressed(bool pressed) override { *ptt = pressed; }
    m::AudioLevels levels() const override { return {-10.0F, -12.0F, false}; }
};

// Notes each volume the voice side hears, and whether it heard it on the client's strand.
struct VolumeBackend final : cc::VoiceBackend {
    void user_volume_changed(const cc::ClientPtr& client, m::Snowflake user_id, bool stream, float volume) override {
        using Strand = boost::asio::strand<boost::asio::any_io_executor>;
        const auto* strand = client->executor().target<Strand>();
        const bool on_strand = strand && strand->running_in_this_thread();
        std::lock_guard lock(mutex);
        heard.push_back(fmt::format("{} {} {} {}", user_id.value, stream ? "stream" : "voice", volume,
                                    on_strand ? "on the strand" : "elsewhere"));
    }
    std::mutex mutex;
    std::vector<std::string> heard;
};

class VoiceControls : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("oru-voice-controls-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        cc::ClientHooks hooks;
        hooks.start_audio_engine = [this](const cc::ClientPtr&, cc::MediaEventSender, bool) {
            return std::expected<cc::AudioEnginePtr, m::ClientError>(std::make_shared<Engine>(&engine_ptt_));
        };
        hooks.voice_backend = volumes_;
        client_ = *cc::Client::create(cc::client_config_in("Oru", dir_, std::make_shared<cc::MemoryCredentialStore>()),
                                      io_.get_executor(), std::move(hooks));
        events_.emplace(client_->subscribe_events());
        runner_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // Ended as the program ends it, so the delayed preferences save is written
        // before the folder goes.
        boost::asio::co_spawn(client_->executor(), client_->shutdown(), boost::asio::use_future).get();
        work_.reset();
        io_.stop();
        runner_.join();
        // The handle's last copy goes after the runtime: its end reaches the client's parts.
        client_.reset();
        fs::remove_all(dir_);
    }
    // Waits on the runtime until the preferences show the change.
    m::VoiceStatus next_voice_event() {
        auto* receiver = &*events_;
        auto found = boost::asio::co_spawn(
            io_,
            [receiver]() -> boost::asio::awaitable<std::optional<m::VoiceStatus>> {
                for (;;) {
                    auto e = co_await receiver->receive();
                    if (!e) co_return std::nullopt;
                    if (e->kind == cc::ClientEventKind::voice) co_return std::get<m::VoiceStatus>(e->payload);
                }
            },
            boost::asio::use_future);
        EXPECT_EQ(found.wait_for(5s), std::future_status::ready);
        return found.get().value_or(m::VoiceStatus{});
    }
    desk::CommandResult run(std::string command, std::string_view args,
                            std::shared_ptr<desk::Viewers> viewers = nullptr) {
        desk::CommandContext context{client_, nullptr, nullptr, std::move(viewers)};
        desk::InvokeMessage call{std::move(command), *oru::json::Value::parse(args)};
        return boost::asio::co_spawn(client_->executor(), desk::run_command(std::move(context), std::move(call)),
                                     boost::asio::use_future)
            .get();
    }
    // Runs `f` on the client's strand and waits for its answer, as every thread but the
    // runtime's reaches the client.
    template <class F>
    auto on_strand(F f) {
        return boost::asio::post(client_->executor(), boost::asio::use_future(std::move(f))).get();
    }
    // Read on the client's strand, after what the input hook posted there.
    bool ptt_flag() {
        return on_strand([this] { return oru::test::media_state(*client_).voice.ptt_pressed; });
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread runner_;
    fs::path dir_;
    cc::ClientPtr client_;
    std::optional<cc::EventReceiver> events_;
    std::atomic<bool> engine_ptt_{false};
    std::shared_ptr<VolumeBackend> volumes_ = std::make_shared<VolumeBackend>();
};

}  // namespace

TEST_F(VoiceControls, TheTrayItemsMuteAndDeafenThroughTheClient) {
    auto mute = desk::self_flag_action(client_, cc::SelfFlag::mute);
    auto deafen = desk::self_flag_action(client_, cc::SelfFlag::deaf);
    mute(true);
    auto shown = next_voice_event();
    EXPECT_TRUE(shown.self_mute);
    EXPECT_FALSE(shown.self_deaf);
    deafen(true);
    shown = next_voice_event();
    EXPECT_TRUE(shown.self_mute && shown.self_deaf);
    mute(false);  // unmuting also undeafens
    shown = next_voice_event();
    EXPECT_FALSE(shown.self_mute || shown.self_deaf);
    boost::asio::co_spawn(client_->executor(), client_->flush_storage(), boost::asio::use_future).get();
    const auto stored = client_->config().storage->load_preferences_file();
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->self_mute || stored->self_deaf);
}

TEST_F(VoiceControls, TheHeldKeyReachesTheClientAndItsEngineOncePerChange) {
    desk::InputHook hook;
    hook.set_push_to_talk = desk::push_to_talk_reporter(client_);
    desk::set_ptt_key(hook, cc::PttBinding{"KeyV", "V"});
    ASSERT_TRUE(boost::asio::co_spawn(client_->executor(), client_->start_audio_engine(), boost::asio::use_future)
                    .get()
                    .has_value());
    const desk::KeyCode v = desk::key_code_for_name("KeyV");
    desk::dispatch_input_event(hook, desk::KeyEvent{v.code, 0, v.flag != 0, true});
    EXPECT_TRUE(ptt_flag());
    EXPECT_TRUE(engine_ptt_);
    desk::dispatch_input_event(hook, desk::KeyEvent{v.code, 0, v.flag != 0, false});
    EXPECT_FALSE(ptt_flag());
    EXPECT_FALSE(engine_ptt_);
}

TEST_F(VoiceControls, TheVoiceCommandsTakeTheirArguments) {
    EXPECT_EQ(*run("set_push_to_talk", R"({"pressed":true})"), "null");
    EXPECT_TRUE(ptt_flag());
    EXPECT_FALSE(run("set_push_to_talk", R"({"pressed":"yes"})"));
    EXPECT_TRUE(ptt_flag());
    EXPECT_EQ(*run("set_self_deaf", R"({"deafened":true})"), "null");
    EXPECT_TRUE(client_->preferences().self_deaf);
    EXPECT_EQ(*run("set_self_mute", R"({"muted":false})"), "null");
    EXPECT_FALSE(client_->preferences().self_deaf);
    EXPECT_FALSE(run("set_self_mute", "{}"));
    EXPECT_EQ(*run("subscribe_audio_levels", R"({"enabled":true})"), "null");
    EXPECT_TRUE(on_strand([this] { return client_->audio_engine() != nullptr; }));
    EXPECT_EQ(*run("subscribe_audio_levels", R"({"enabled":false})"), "null");
    EXPECT_FALSE(on_strand([this] { return client_->audio_engine() != nullptr; }));
}

TEST_F(VoiceControls, ThePushToTalkKeyIsStoredAndReachesTheHook) {
    auto hook = std::make_shared<desk::InputHook>();
    std::vector<bool> reported;
    hook->set_push_to_talk = [&](bool held) { reported.push_back(held); };
    desk::register_input_commands(hook, client_);
    // The window runs the shell's command bodies on the client's strand.
    auto command = [this](std::string_view name, std::string_view args) {
        auto body = desk::find_shell_command(name);
        EXPECT_TRUE(body) << name;
        return on_strand([&] {
            return (*body)(desk::InvokeMessage{std::string(name), *oru::json::Value::parse(args)});
        });
    };
    EXPECT_EQ(command("get_ptt_binding", "{}"), "null");
    EXPECT_EQ(command("set_ptt_binding", R"({"binding":{"code":"KeyV","label":"V"}})"), "null");
    EXPECT_EQ(client_->ptt_binding(), (cc::PttBinding{"KeyV", "V"}));
    EXPECT_EQ(command("get_ptt_binding", "{}"), R"({"code":"KeyV","label":"V"})");
    const desk::KeyCode v = desk::key_code_for_name("KeyV");
    desk::dispatch_input_event(*hook, desk::KeyEvent{v.code, 0, v.flag != 0, true});
    // A new key while the old one is held: released at once.
    EXPECT_EQ(command("set_ptt_binding", R"({"binding":["Mouse4","Back"]})"), "null");
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    desk::dispatch_input_event(*hook, desk::ExtraButtonEvent{false, true});
    EXPECT_EQ(reported, (std::vector<bool>{true, false, true}));
    // A binding that does not read changes nothing.
    EXPECT_EQ(command("set_ptt_binding", R"({"binding":{"code":"KeyB"}})").error(),
              R"("invalid args `binding` for command `set_ptt_binding`: missing field `label`")");
    EXPECT_EQ(client_->ptt_binding(), (cc::PttBinding{"Mouse4", "Back"}));
    // No binding: the key is gone, and so is the stored one.
    EXPECT_EQ(command("set_ptt_binding", R"({"binding":null})"), "null");
    EXPECT_EQ(reported, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(command("get_ptt_binding", "{}"), "null");
    EXPECT_EQ(client_->ptt_binding(), std::nullopt);
    // A code of white space alone clears the binding like null does; the hook is
    // handed the cleared binding, so no key name is looked up and none is warned of.
    EXPECT_EQ(command("set_ptt_binding", R"({"binding":{"code":"KeyV","label":"V"}})"), "null");
    {
        LogCapture input("oru_desktop::input");
        EXPECT_EQ(command("set_ptt_binding", R"({"binding":{"code":"  ","label":"blank"}})"), "null");
        EXPECT_EQ(input.text().find("no global hook support"), std::string::npos) << input.text();
    }
    EXPECT_EQ(client_->ptt_binding(), std::nullopt);
    desk::dispatch_input_event(*hook, desk::KeyEvent{v.code, 0, v.flag != 0, true});
    EXPECT_EQ(reported, (std::vector<bool>{true, false, true, false}));
}

// A viewer window's wheel sets a stream volume from the window's own loop: it is stored
// at once (the next notch starts from it), and the voice side, which lives on the
// client's strand, hears the value kept there.
TEST_F(VoiceControls, AVolumeSetFromAnotherThreadIsStoredAtOnceAndHeardOnTheStrand) {
    client_->set_user_stream_volume(m::Snowflake{7}, 3.0F);
    EXPECT_EQ(client_->user_volumes().at(m::Snowflake{7}).stream, 2.0F);
    client_->set_user_voice_volume(m::Snowflake{7}, 0.5F);
    EXPECT_EQ(client_->user_volumes().at(m::Snowflake{7}).voice, 0.5F);
    // The page's command, on the strand itself.
    EXPECT_EQ(*run("set_stream_volume", R"({"userId":"8","volume":0.25})"), "null");
    on_strand([] {});  // after what the calls posted there
    std::lock_guard lock(volumes_->mutex);
    EXPECT_EQ(volumes_->heard, (std::vector<std::string>{"7 stream 2 on the strand", "7 voice 0.5 on the strand",
                                                         "8 stream 0.25 on the strand"}));
}

// The inline tiles follow the voice commands: an unwatched camera's tile goes at once
// (the others stay), and leaving voice hides the whole view.
TEST_F(VoiceControls, AnUnwatchedCameraLeavesTheInlineViewAndLeavingVoiceHidesIt) {
    struct Renderer final : desk::InlineRenderer {
        bool finished() const override { return false; }
        void wake() override {}
    };
    auto viewers = std::make_shared<desk::Viewers>();
    const auto& view = viewers->inline_view();
    view->set_renderer_starter(
        [](std::shared_ptr<desk::InlineView>) -> std::expected<std::unique_ptr<desk::InlineRenderer>, std::string> {
            return std::make_unique<Renderer>();
        });
    for (const auto& key : {desk::VideoKey{m::Snowflake{7}, true}, desk::VideoKey{m::Snowflake{7}, false},
                            desk::VideoKey{m::Snowflake{9}, true}})
        ASSERT_TRUE(view->show(key, std::make_shared<cc::FrameSource>(), false));
    const auto tiles = [&] {
        return view->with_shared([](desk::InlineShared& s) {
            std::vector<std::pair<std::uint64_t, bool>> out;
            for (const auto& source : s.sources) out.emplace_back(source.key.user_id.value, source.key.camera);
            return out;
        });
    };
    ASSERT_TRUE(run("unwatch_camera", R"({"userId":"7"})", viewers));
    EXPECT_EQ(tiles(), (std::vector<std::pair<std::uint64_t, bool>>{{7, false}, {9, true}}));
    ASSERT_TRUE(run("leave_voice", "{}", viewers));
    EXPECT_TRUE(tiles().empty());
    EXPECT_FALSE(view->rendering());
}
