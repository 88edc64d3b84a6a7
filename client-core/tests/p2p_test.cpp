// The client's peer-to-peer senders and watch bookkeeping against a recording
// server: signal bodies, which signals take their session out of the table (also
// when the server refuses them), a failure report that ends the local watch first,
// the watch request's failures undoing the watch entry, and the announcement
// renewal's generation, retry and expiry rules.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "../../base/tests/log_capture.hpp"
#include "client_support.hpp"
#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/client_core/endpoints.hpp"
#include "oru/client_core/p2p.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/codec/voice/grants.hpp"
#include "raw_server.hpp"
#include "media_state.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
namespace asio = boost::asio;
using m::Snowflake;
using namespace std::chrono_literals;

namespace {

// Records every request; answers with the status (and body) it is told.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> requests;                                  // request line, body
    std::optional<std::string> reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";  // none: silent
    // Runs while a request waits for its answer, before it is answered.
    std::function<void()> while_answering;
    std::condition_variable arrived;
    oru::test::RawServer server{[this](const std::string& head, const std::string& body) -> std::optional<std::string> {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            requests.emplace_back(head.substr(0, head.find("\r\n")), body);
            hook = while_answering;
        }
        arrived.notify_all();
        if (hook) hook();
        std::lock_guard lock(mutex);
        return reply;
    }};
    std::vector<std::pair<std::string, std::string>> seen() {
        std::lock_guard lock(mutex);
        return requests;
    }
    // Waits, within the bound, until the requests seen so far satisfy `done`.
    bool wait_for(const std::function<bool(const std::vector<std::pair<std::string, std::string>>&)>& done,
                  std::chrono::milliseconds bound = 5s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, bound, [&] { return done(requests); });
    }
    bool wait_for_count(std::size_t n, std::chrono::milliseconds bound = 5s) {
        return wait_for([n](const auto& seen) { return seen.size() >= n; }, bound);
    }
    void answer_raw(std::optional<std::string> raw) {
        std::lock_guard lock(mutex);
        reply = std::move(raw);
    }
    void answer(const std::string& status, const std::string& body) {
        std::lock_guard lock(mutex);
        reply = fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                            body.size(), body);
    }
};

// A driver that hands out a watch picture and records its calls. It keeps the
// sessions it was offered or told to watch in as the media glue does, and hands a
// session's end to the client's rule as the media glue does. Like the engine, it
// serves a viewer only once it has been given a share (its picture, then its state),
// and refuses one it is handed before.
class Driver final : public cc::PeerConnectionDriver {
public:
    std::vector<std::string> calls;
    std::weak_ptr<cc::Client> client;
    std::map<Snowflake, Snowflake> sessions;  // session → the member watched in it
    std::vector<std::uint64_t> watched;       // the sessions the viewers asked to watch in, in order
    std::vector<std::uint64_t> refused;       // those it refused, having no share
    bool share_media = false;
    bool sharing = false;
    bool fail_to_take_share = false;  // throws as it is given a share
    void watch(const cc::ShareSession& s, const std::vector<m::IceServer>&) override {
        if (!sharing) {
            refused.push_back(s.session_id.value);
            if (auto c = client.lock()) c->refuse_p2p_watch(s.session_id);
            return;
        }
        watched.push_back(s.session_id.value);
    }
    void set_share_media(std::shared_ptr<cc::LocalShare> share) override {
        if (fail_to_take_share && share) throw std::runtime_error("the engine failed");
        share_media = share != nullptr;
    }
    void offer(const cc::ShareSession& s, const std::string&, const std::vector<m::IceServer>&) override {
        calls.push_back(fmt::format("offer {}", s.session_id.value));
        sessions[s.session_id] = s.sharer_id;
    }
    void answer(Snowflake s, const std::string&) override { calls.push_back(fmt::format("answer {}", s.value)); }
    void candidate(Snowflake s, const std::string&) override { calls.push_back(fmt::format("candidate {}", s.value)); }
    void end(Snowflake s, m::P2pEndReason reason, bool failed) override {
        calls.push_back(fmt::format("end {} {} {}", s.value, cc::p2p_end_reason_log_name(reason), failed));
        const auto node = sessions.extract(s);
        cc::p2p_session_ended(client.lock(), node.empty() ? std::nullopt : std::optional(node.mapped()), s, reason,
                              failed);
    }
    void forget_watch_session(Snowflake s) override { sessions.erase(s); }
    void share_update(const std::optional<cc::DirectShareState>& share, std::optional<m::P2pEndReason>) override {
        sharing = share && share_media;
    }
    std::shared_ptr<cc::FrameSource> register_watch(Snowflake user, bool with_sound) override {
        calls.push_back(fmt::format("register {}{}", user.value, with_sound ? " with sound" : ""));
        return std::make_shared<Picture>();
    }
    void set_user_volume(Snowflake user, float gain) override {
        calls.push_back(fmt::format("gain {} {}", user.value, gain));
    }
    void watching(Snowflake session, Snowflake user) override {
        calls.push_back(fmt::format("watching {} {}", session.value, user.value));
        sessions[session] = user;
    }

    class Picture final : public cc::FrameSource {
    public:
        bool direct() const override { return true; }
    };
};

// The service's answer to a renewal of the share in channel 20 of guild 10.
std::string renewal_answer(std::optional<m::StreamInfo> stream = std::nullopt) {
    m::P2pStreamResponse answer;
    answer.state.guild_id = Snowflake{10};
    answer.state.channel_id = Snowflake{20};
    answer.state.user_id = Snowflake{1};
    answer.state.stream = std::move(stream);
    answer.lease_secs = 60;
    return oru::json::to_text(answer);
}

struct P2pHarness : oru::test::ClientHarness {
    Recorder recorder;
    std::shared_ptr<Driver> driver = std::make_shared<Driver>();
    explicit P2pHarness(std::function<void(cc::ClientConfig&)> adjust = {}, cc::ClientHooks hooks = {})
        : ClientHarness(std::move(adjust), std::move(hooks)) {
        sign_in(recorder.server.url(""), "t", oru::test::test_user(1, "me"));
        driver->client = client;
        oru::test::on_client_strand(*client, [&] { return client->install_p2p_driver(driver); });
    }
    template <class A>
    auto wait(A awaitable) {
        return asio::co_spawn(client->executor(), std::move(awaitable), asio::use_future).get();
    }
    void add_session(std::uint64_t id, bool viewer, std::uint64_t sharer = 7) {
        oru::test::on_client_strand(*client, [&] {
            auto& media = oru::test::media_state(*client);
            media.share_sessions[Snowflake{id}] = cc::ShareSession{Snowflake{id},
                                                                   Snowflake{10},
                                                                   Snowflake{20},
                                                                   Snowflake{sharer},
                                                                   Snowflake{1},
                                                                   viewer,
                                                                   ++media.share_session_generations};
        });
    }
    // The refusals of the share still out or waiting, once they have had 5 s to go.
    std::size_t refusals_left_after_a_while() {
        const auto left = [&] {
            return on_strand([&] {
                const auto& media = oru::test::media_state(*client);
                return media.share_refusals_out.size() + media.share_refusals_queued.size();
            });
        };
        for (int i = 0; i < 250 && left() > 0; ++i) std::this_thread::sleep_for(20ms);
        return left();
    }
    bool has_session(std::uint64_t id) {
        return oru::test::on_client_strand(
            *client, [&] { return oru::test::media_state(*client).share_sessions.contains(Snowflake{id}); });
    }
    std::vector<cc::ClientEvent> drained;
    std::vector<cc::ClientEvent> events_of(cc::ClientEventKind kind) {
        while (auto e = events->try_receive()) drained.push_back(*e);
        std::vector<cc::ClientEvent> out;
        for (const auto& e : drained)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // A direct share held under a new generation, as its announce leaves it.
    std::uint64_t hold_direct_share(std::uint32_t max_viewers = 0) {
        return oru::test::on_client_strand(*client, [&] {
            auto& media = oru::test::media_state(*client);
            media.local_share = cc::DirectShareState{};
            media.local_share->guild_id = Snowflake{10};
            media.local_share->channel_id = Snowflake{20};
            media.local_share->max_viewers = max_viewers;
            driver->share_media = driver->sharing = true;
            return ++media.share_generation;
        });
    }
    // The service relays a watch of the user's share (guild 10, channel 20 unless named).
    void watch_signal(std::uint64_t session, std::uint64_t viewer, std::uint64_t guild = 10,
                      std::uint64_t channel = 20) {
        oru::test::on_client_strand(*client, [&] {
            cc::handle_p2p_signal(client, m::P2pSignal{Snowflake{session}, Snowflake{guild}, Snowflake{channel},
                                                       Snowflake{1}, Snowflake{viewer}, std::nullopt,
                                                       m::P2pSignalKind::watch, std::nullopt, std::nullopt});
        });
    }
    // The bodies of the signals sent for the session so far.
    std::vector<std::string> sent_for(std::uint64_t session) {
        std::vector<std::string> out;
        for (const auto& [line, body] : recorder.seen())
            if (line == fmt::format("POST /v1/voice/p2p/{} HTTP/1.1", session)) out.push_back(body);
        return out;
    }
    // From now on the service holds every answer back until `release` (or the harness's
    // end) lets them all go.
    void hold_answers() {
        std::lock_guard lock(recorder.mutex);
        recorder.while_answering = [held = held_answers] { held.wait(); };
    }
    void release_answers() {
        {
            std::lock_guard lock(recorder.mutex);
            recorder.while_answering = nullptr;
        }
        if (!answers_released.exchange(true)) answers_release.set_value();
    }
    ~P2pHarness() { release_answers(); }
    // A share of one place, taken by viewer 5 in session 9; the service then holds
    // every answer back.
    void full_share_holding_answers() {
        (void)hold_direct_share(1);
        watch_signal(9, 5);
        hold_answers();
    }
    // As many watches past the limit as the share has refusals out at once, from
    // session 1000 on (viewers from 5000 on).
    void fill_refusals_out() {
        for (std::uint64_t i = 0; i < cc::direct_share_refusals_at_once; ++i) watch_signal(1000 + i, 5000 + i);
    }
    bool no_refusal_waits() {
        return on_strand([&] { return oru::test::media_state(*client).share_refusals_queued.empty(); });
    }
    std::promise<void> answers_release;
    std::shared_future<void> held_answers = answers_release.get_future().share();
    std::atomic<bool> answers_released{false};
    // A signal of the service for a session of sharer `sharer` and viewer `viewer`.
    void signal(std::uint64_t session, std::uint64_t sharer, std::uint64_t viewer, m::P2pSignalKind kind,
                std::optional<std::string> data = std::nullopt, std::optional<m::P2pEndReason> reason = std::nullopt) {
        oru::test::on_client_strand(*client, [&] {
            cc::handle_p2p_signal(client,
                                  m::P2pSignal{Snowflake{session}, Snowflake{10}, Snowflake{20}, Snowflake{sharer},
                                               Snowflake{viewer}, std::nullopt, kind, std::move(data), reason});
        });
    }
    // The renewal loop of a generation, on the client's strand, waking every period.
    std::future<void> renew(std::uint64_t generation, std::chrono::milliseconds period) {
        return asio::co_spawn(client->executor(),
                              cc::renew_p2p_share(client, generation, Snowflake{20}, m::P2pShareRequest{}, period),
                              asio::use_future);
    }
};

// A capture for a direct share started through the voice session: it starts at once,
// at 1280 × 720 without sound, and never changes.
class StillShare final : public cc::LocalShare {
public:
    explicit StillShare(cc::CaptureSettings s, std::shared_ptr<std::atomic<int>> stops = nullptr)
        : settings_(std::move(s)), stops_(std::move(stops)) {}
    cc::ShareResult state() const override { return {1280, 720, false}; }
    cc::CaptureSettings settings() const override { return settings_; }
    bool source_lost() const override { return false; }
    asio::awaitable<std::expected<cc::ShareResult, std::string>> change(cc::CaptureSettings) override {
        co_return state();
    }
    asio::awaitable<void> stop() override {
        if (stops_) ++*stops_;
        co_return;
    }

private:
    cc::CaptureSettings settings_;
    std::shared_ptr<std::atomic<int>> stops_;
};

class StillMedia final : public cc::ShareMedia {
public:
    // How many times the shares it started were stopped.
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
    asio::awaitable<std::expected<std::shared_ptr<cc::LocalShare>, std::string>> start(cc::VoiceRoomHandle,
                                                                                       cc::CaptureSettings s) override {
        co_return std::make_shared<StillShare>(std::move(s), stops);
    }
    asio::awaitable<std::expected<std::shared_ptr<cc::FrameSource>, std::string>> watch(cc::VoiceRoomHandle,
                                                                                        std::string) override {
        co_return std::unexpected(std::string("no room streams here"));
    }
    std::vector<m::ShareSource> sources() override { return {}; }
    std::optional<std::string> snapshot(m::ShareSourceKind, std::string_view, std::uint32_t, std::uint32_t) override {
        return std::nullopt;
    }
};

// A service that holds the share's announce (PUT) and every other request until the
// test lets each kind go; it records the request lines and bodies.
struct HeldService {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::string> bodies;  // each request's body, beside its line
    bool announce_released = false;
    bool others_released = false;
    // How the announce is answered once released.
    std::string announce_status = "200 OK";
    std::string announce_body = renewal_answer();
    oru::test::RawServer server{[this](const std::string& head, const std::string& body) -> std::optional<std::string> {
        const auto line = head.substr(0, head.find("\r\n"));
        std::unique_lock lock(mutex);
        lines.push_back(line);
        bodies.push_back(body);
        changed.notify_all();
        const bool announce = line.starts_with("PUT ");
        changed.wait_for(lock, 10s, [&] { return announce ? announce_released : others_released; });
        if (!announce) return "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
        return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           announce_status, announce_body.size(), announce_body);
    }};
    // The bodies of the signals sent for one session so far.
    std::vector<std::string> signal_bodies(std::uint64_t session) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        const auto prefix = fmt::format("POST /v1/voice/p2p/{} ", session);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with(prefix)) out.push_back(bodies[i]);
        return out;
    }
    void release(bool announce) {
        std::lock_guard lock(mutex);
        (announce ? announce_released : others_released) = true;
        changed.notify_all();
    }
    // The signals (POST) seen so far, or those of one session.
    std::size_t signals(std::optional<std::uint64_t> session = std::nullopt) {
        std::lock_guard lock(mutex);
        const auto prefix = session ? fmt::format("POST /v1/voice/p2p/{} ", *session) : "POST /v1/voice/p2p/";
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const auto& l) { return l.starts_with(prefix); }));
    }
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool announced() {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(lines,
                                   [](const auto& l) { return l.starts_with("PUT /v1/channels/20/voice/p2p "); });
    }
};

TEST(P2pSignals, BodiesAndWhichSignalsEndTheirSession) {
    struct Case {
        m::P2pSignalKind kind;
        std::optional<std::string> data;
        std::optional<m::P2pEndReason> reason;
        std::string status;
        std::string body;
        bool kept;
    };
    const std::vector<Case> cases = {
        {m::P2pSignalKind::answer, "v=0", std::nullopt, "204 No Content", R"({"kind":"answer","data":"v=0"})", true},
        {m::P2pSignalKind::candidate, "{}", std::nullopt, "204 No Content", R"({"kind":"candidate","data":"{}"})",
         true},
        // An end or a failure takes the session out, also when the server refuses it.
        {m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::refused, "404 Not Found",
         R"({"kind":"end","reason":"refused"})", false},
        {m::P2pSignalKind::failed, std::nullopt, m::P2pEndReason::unreachable, "204 No Content",
         R"({"kind":"failed","reason":"unreachable"})", false},
    };
    std::uint64_t id = 9;
    for (const auto& c : cases) {
        P2pHarness h;
        h.add_session(id, false);
        h.recorder.answer(c.status, c.status.starts_with("404") ? R"({"code":40402,"message":"gone"})" : "");
        auto sent = h.wait(cc::send_p2p_signal(h.client, Snowflake{id}, c.kind, c.data, c.reason));
        EXPECT_EQ(sent.has_value(), c.status.starts_with("204")) << c.body;
        ASSERT_EQ(h.recorder.seen().size(), 1u);
        EXPECT_EQ(h.recorder.seen()[0].first, fmt::format("POST /v1/voice/p2p/{} HTTP/1.1", id));
        EXPECT_EQ(h.recorder.seen()[0].second, c.body);
        EXPECT_EQ(h.has_session(id), c.kept) << c.body;
        ++id;
    }
}

// What reaches the engine for a session: an answer only from a viewer the share serves,
// a candidate only for a session of ours, and no candidate longer than one can be. A
// session that ended, or one a member makes up, takes neither.
TEST(P2pSignals, AnswersAndCandidatesReachTheDriverOnlyForOurSessions) {
    P2pHarness h;
    (void)h.hold_direct_share();
    h.watch_signal(9, 5);
    h.watch_signal(10, 6);
    h.signal(10, 1, 6, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::unwatched);
    h.add_session(40, true, 7);  // we watch member 7 in it
    const std::string line = R"({"candidate":"c"})";
    struct Case {
        const char* name;
        std::uint64_t session, sharer, viewer;
        m::P2pSignalKind kind;
        std::string data;
        std::vector<std::string> calls;
    };
    using K = m::P2pSignalKind;
    const Case cases[] = {
        {"a served viewer's answer", 9, 1, 5, K::answer, "v=0", {"answer 9"}},
        {"a served viewer's candidate", 9, 1, 5, K::candidate, line, {"candidate 9"}},
        {"the watched sharer's candidate", 40, 7, 1, K::candidate, line, {"candidate 40"}},
        {"an answer in a session we watch in", 40, 7, 1, K::answer, "v=0", {}},
        {"an answer after the viewer's end", 10, 1, 6, K::answer, "v=0", {}},
        {"a candidate after the viewer's end", 10, 1, 6, K::candidate, line, {}},
        {"an answer in a made-up session", 77, 1, 8, K::answer, "v=0", {}},
        {"a candidate in a made-up session", 78, 8, 1, K::candidate, line, {}},
        {"a candidate of the longest length",
         9,
         1,
         5,
         K::candidate,
         std::string(cc::p2p_candidate_text_max, 'x'),
         {"candidate 9"}},
        {"a candidate past it", 9, 1, 5, K::candidate, std::string(cc::p2p_candidate_text_max + 1, 'x'), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.on_strand([&] { h.driver->calls.clear(); });
        h.signal(c.session, c.sharer, c.viewer, c.kind, c.data);
        EXPECT_EQ(h.on_strand([&] { return h.driver->calls; }), c.calls);
    }
}

TEST(P2pSignals, SignedOutNothingIsSentAndTheSessionStays) {
    P2pHarness h;
    h.add_session(9, true);
    h.wait(h.client->sign_out(std::nullopt, false, false));
    auto sent = h.wait(cc::send_p2p_signal(h.client, Snowflake{9}, m::P2pSignalKind::failed, std::nullopt,
                                           m::P2pEndReason::unreachable));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), m::ClientErrorKind::NotSignedIn);
    EXPECT_TRUE(h.has_session(9));
    EXPECT_TRUE(h.recorder.seen().empty());
}

// The user signs out while a failure report waits for a service that does not answer:
// the report ends with the session rather than wait out its time limit, and the session
// goes from the table. Signed in again, a failure of that session is reported anew
// (no marker of the old report is left to drop it).
TEST(P2pSignals, ASignOutEndsASignalStillOut) {
    P2pHarness h;
    h.add_session(9, false);
    h.recorder.answer_raw(std::nullopt);
    cc::report_p2p_failure(h.client, Snowflake{9});
    ASSERT_TRUE(h.recorder.wait_for_count(1));
    const auto asked = std::chrono::steady_clock::now();
    h.wait(h.client->sign_out(std::nullopt, false, false));
    for (int i = 0; i < 250 && h.has_session(9); ++i) std::this_thread::sleep_for(20ms);  // bounded
    EXPECT_FALSE(h.has_session(9)) << "the report still waits for its answer";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);

    h.recorder.answer("204 No Content", "");
    h.sign_in(h.recorder.server.url(""), "t", oru::test::test_user(1, "me"));
    h.add_session(9, false);
    cc::report_p2p_failure(h.client, Snowflake{9});
    EXPECT_TRUE(h.recorder.wait_for_count(2)) << "the new sign-in's report was dropped";
}

TEST(P2pWatch, AFailureOfAWatchedSessionEndsTheWatchFirst) {
    P2pHarness h;
    h.add_session(9, true, 7);
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::media_state(*h.client).voice.watched_streams[Snowflake{7}] = std::make_shared<Driver::Picture>();
    });
    cc::report_p2p_failure(h.client, Snowflake{9});
    ASSERT_TRUE(h.recorder.wait_for_count(1));
    ASSERT_EQ(h.recorder.seen().size(), 1u);
    EXPECT_EQ(h.recorder.seen()[0].second, R"({"kind":"failed","reason":"unreachable"})");
    EXPECT_FALSE(oru::test::on_client_strand(
        *h.client, [&] { return oru::test::media_state(*h.client).voice.watched_streams.contains(Snowflake{7}); }));
    const auto watching = h.events_of(cc::ClientEventKind::watching);
    const auto ended = h.events_of(cc::ClientEventKind::p2pWatchEnded);
    ASSERT_EQ(watching.size(), 1u);
    EXPECT_FALSE(std::get<m::UserFlag>(watching[0].payload).value);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(std::get<m::RawJson>(ended[0].payload).text, R"({"userId":"7","reason":"unreachable","failed":true})");
    // The ended watch is gone from the table once its failure went out.
    for (int i = 0; i < 250 && h.has_session(9); ++i) std::this_thread::sleep_for(20ms);  // bounded
    EXPECT_FALSE(h.has_session(9));
}

// The engine names only the failed session; the client finds whose watch it was, and
// a session the user shares in (or one it does not know) ends no watch of the member.
TEST(P2pWatch, AFailedSessionInWhichTheUserIsNoViewerEndsNoWatch) {
    struct Case {
        const char* what;
        bool session_known;
    };
    const Case cases[] = {{"the user shares in it", true}, {"a session the client does not know", false}};
    for (const auto& c : cases) {
        P2pHarness h;
        if (c.session_known) h.add_session(9, false, 7);
        oru::test::on_client_strand(*h.client, [&] {
            oru::test::media_state(*h.client).voice.watched_streams[Snowflake{7}] = std::make_shared<Driver::Picture>();
        });
        cc::report_p2p_failure(h.client, Snowflake{9});
        ASSERT_TRUE(h.recorder.wait_for_count(1)) << c.what;
        ASSERT_EQ(h.recorder.seen().size(), 1u) << c.what;
        EXPECT_EQ(h.recorder.seen()[0].second, R"({"kind":"failed","reason":"unreachable"})") << c.what;
        EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] {
            return oru::test::media_state(*h.client).voice.watched_streams.contains(Snowflake{7});
        })) << c.what;
        EXPECT_TRUE(h.events_of(cc::ClientEventKind::p2pWatchEnded).empty()) << c.what;
    }
}

TEST(P2pWatch, ARoomWatchOfTheMemberIsLeftAlone) {
    P2pHarness h;
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::media_state(*h.client).voice.watched_streams[Snowflake{7}] = std::make_shared<cc::FrameSource>();
    });
    h.on_strand([&] { cc::p2p_watch_ended(h.client, Snowflake{7}, Snowflake{9}, m::P2pEndReason::left, false); });
    EXPECT_TRUE(oru::test::on_client_strand(
        *h.client, [&] { return oru::test::media_state(*h.client).voice.watched_streams.contains(Snowflake{7}); }));
    EXPECT_TRUE(h.events_of(cc::ClientEventKind::p2pWatchEnded).empty());
}

TEST(P2pWatch, RequestFailuresUndoTheWatchEntry) {
    using Channel = std::optional<std::pair<Snowflake, Snowflake>>;
    struct Case {
        const char* name;
        Channel channel;
        std::string status, body;
        m::ClientErrorKind want;
    };
    const Channel in_voice = std::make_pair(Snowflake{10}, Snowflake{20});
    for (const auto& c : std::vector<Case>{
             {"not in voice", std::nullopt, "200 OK", "{}", m::ClientErrorKind::NotInVoice},
             {"refused", in_voice, "404 Not Found", R"({"code":40401,"message":"nothing shared"})",
              m::ClientErrorKind::Api},
             {"unreadable", in_voice, "200 OK", R"({"sessionId":"x"})", m::ClientErrorKind::Protocol},
         }) {
        P2pHarness h;
        h.recorder.answer(c.status, c.body);
        auto watched = h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, c.channel, false));
        ASSERT_FALSE(watched) << c.name;
        EXPECT_EQ(watched.error().kind(), c.want) << c.name;
        EXPECT_FALSE(oru::test::on_client_strand(*h.client, [&] {
            return oru::test::media_state(*h.client).voice.watched_streams.contains(Snowflake{5});
        })) << c.name;
        EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] {
            return oru::test::media_state(*h.client).share_sessions.empty();
        })) << c.name;
    }
    // Without a driver nothing starts.
    P2pHarness h;
    oru::test::on_client_strand(*h.client, [&] { return h.client->install_p2p_driver(nullptr); });
    auto none = h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false));
    ASSERT_FALSE(none);
    EXPECT_EQ(m::client_error_text(none.error()), "voice: direct streams are not available here");
    EXPECT_TRUE(h.recorder.seen().empty());
}

// The stream volume stored for the member is what a watch begins at: a change made
// before any watch reaches no engine, so the watch must read it.
TEST(P2pWatch, AWatchBeginsAtTheStreamVolumeStoredForTheMember) {
    P2pHarness h;
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    h.client->set_user_stream_volume(Snowflake{5}, 0.5F);
    h.client->set_user_voice_volume(Snowflake{5}, 0.25F);
    h.recorder.answer("200 OK", R"({"sessionId":"31","sharerId":"5","iceServers":[]})");
    ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false)));
    const auto calls = oru::test::on_client_strand(*h.client, [&] { return h.driver->calls; });
    const auto registered = std::find(calls.begin(), calls.end(), "register 5");
    ASSERT_NE(registered, calls.end());
    ASSERT_NE(registered + 1, calls.end());
    EXPECT_EQ(*(registered + 1), "gain 5 0.5");
}

TEST(P2pWatch, WatchingTheMemberAgainEndsTheOlderSessionQuietly) {
    P2pHarness h;
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    h.recorder.answer("200 OK", R"({"sessionId":"31","sharerId":"5","iceServers":[{"urls":["stun:s"]}]})");
    ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false)));
    h.recorder.answer("200 OK", R"({"sessionId":"32","sharerId":"5","iceServers":[]})");
    ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, true)));
    EXPECT_EQ(h.driver->calls,
              (std::vector<std::string>{"register 5", "gain 5 1", "watching 31 5", "register 5 with sound", "gain 5 1",
                                        "end 31 Unwatched false", "watching 32 5"}));
    auto sessions =
        oru::test::on_client_strand(*h.client, [&] { return oru::test::media_state(*h.client).share_sessions; });
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions.at(Snowflake{32}).as_viewer);
    // An empty list in the second reply kept the first one's servers.
    auto ice =
        oru::test::on_client_strand(*h.client, [&] { return oru::test::media_state(*h.client).p2p_ice_servers; });
    ASSERT_EQ(ice.size(), 1u);
    EXPECT_EQ(ice[0].urls, std::vector<std::string>{"stun:s"});
    EXPECT_EQ(h.recorder.seen()[0].second, R"({"userId":"5"})");
    EXPECT_EQ(h.recorder.seen()[0].first, "POST /v1/channels/20/voice/p2p/watch HTTP/1.1");
}

// The user watches a member again right after a stop, so the old session is still
// registered while its end is being sent, and the sharer offers before the service
// answers: the offer is taken. Once the service has answered, an offered session the
// watch does not run in ends in the driver, quietly; the one it runs in stays.
TEST(P2pWatch, AnOfferThatComesBeforeTheAnswerIsTakenAndKeptOnlyForTheWatchsSession) {
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    struct Case {
        std::uint64_t offered;
        std::vector<std::string> after_register;
    };
    for (const auto& c : {Case{32, {"watching 32 5"}}, Case{33, {"watching 32 5", "end 33 Unwatched false"}}}) {
        SCOPED_TRACE(c.offered);
        P2pHarness h;
        h.add_session(31, true, 5);  // the stopped watch's session, its end still out
        h.recorder.answer("200 OK", R"({"sessionId":"32","sharerId":"5","iceServers":[]})");
        h.recorder.while_answering = [&] {
            oru::test::on_client_strand(*h.client, [&] {
                cc::handle_p2p_signal(
                    h.client, m::P2pSignal{Snowflake{c.offered}, Snowflake{10}, Snowflake{20}, Snowflake{5},
                                           Snowflake{1}, std::nullopt, m::P2pSignalKind::offer, "v=0", std::nullopt});
            });
        };
        ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false)));
        h.recorder.while_answering = nullptr;
        std::vector<std::string> want{"register 5", "gain 5 1", fmt::format("offer {}", c.offered),
                                      "end 31 Unwatched false"};
        want.insert(want.end(), c.after_register.begin(), c.after_register.end());
        EXPECT_EQ(h.driver->calls, want);
        EXPECT_TRUE(h.has_session(32));
        // The record of the asked watch went with its answer: a later unknown offer
        // of the member is not taken.
        oru::test::on_client_strand(*h.client, [&] {
            cc::handle_p2p_signal(h.client,
                                  m::P2pSignal{Snowflake{34}, Snowflake{10}, Snowflake{20}, Snowflake{5}, Snowflake{1},
                                               std::nullopt, m::P2pSignalKind::offer, "v=0", std::nullopt});
        });
        EXPECT_EQ(h.driver->calls, want);
    }
}

// The sharer's session ends before the service's answer names it: the engine fails an
// early offer (the service hears "failed"), the gateway relays the sharer's end or
// failure of it, or the sharer refuses the watch at once with no offer at all. When the
// answer then names that session, the watch cannot run in it: the request fails and
// nothing stays watched or registered; a relayed end's reason reaches the page as it
// would for a watch that ran. An ended session the answer does not name leaves the
// watch alone.
TEST(P2pWatch, AnEarlyOfferedSessionThatFailedBeforeTheAnswerIsNotTheWatchsSession) {
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    enum class Ending { engine_fails, relayed };
    const struct Case {
        const char* what;
        std::uint64_t session;
        bool offered;
        Ending ending;
        m::P2pSignalKind kind;
        m::P2pEndReason reason;
        const char* told;  // the page's p2pWatchEnded, when the watch fails; none when empty
    } cases[] = {
        {"engine fails the early offer", 31, true, Ending::engine_fails, m::P2pSignalKind::failed,
         m::P2pEndReason::unreachable, R"({"userId":"5","reason":"unreachable","failed":true})"},
        {"engine fails another session", 33, true, Ending::engine_fails, m::P2pSignalKind::failed,
         m::P2pEndReason::unreachable, ""},
        {"relayed failure of the early offer", 31, true, Ending::relayed, m::P2pSignalKind::failed,
         m::P2pEndReason::unreachable, R"({"userId":"5","reason":"unreachable","failed":true})"},
        {"relayed end of the early offer", 31, true, Ending::relayed, m::P2pSignalKind::end,
         m::P2pEndReason::unreachable, R"({"userId":"5","reason":"unreachable","failed":false})"},
        {"sharer is full, no offer", 31, false, Ending::relayed, m::P2pSignalKind::end, m::P2pEndReason::full,
         R"({"userId":"5","reason":"full","failed":false})"},
        {"sharer refuses another session", 33, false, Ending::relayed, m::P2pSignalKind::end, m::P2pEndReason::refused,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        P2pHarness h;
        h.recorder.answer("200 OK", R"({"sessionId":"31","sharerId":"5","iceServers":[]})");
        std::atomic<bool> once{true};
        h.recorder.while_answering = [&] {
            if (!once.exchange(false)) return;
            oru::test::on_client_strand(*h.client, [&] {
                // Relayed as the service relays them: with the sharer as their sender.
                if (c.offered)
                    cc::handle_p2p_signal(h.client, m::P2pSignal{Snowflake{c.session}, Snowflake{10}, Snowflake{20},
                                                                 Snowflake{5}, Snowflake{1}, Snowflake{5},
                                                                 m::P2pSignalKind::offer, "v=0", std::nullopt});
                if (c.ending == Ending::engine_fails)
                    cc::report_p2p_failure(h.client, Snowflake{c.session});
                else
                    cc::handle_p2p_signal(h.client,
                                          m::P2pSignal{Snowflake{c.session}, Snowflake{10}, Snowflake{20}, Snowflake{5},
                                                       Snowflake{1}, Snowflake{5}, c.kind, std::nullopt, c.reason});
            });
            if (c.ending != Ending::engine_fails) return;
            // The failure reaches the service first.
            const auto reported = fmt::format("POST /v1/voice/p2p/{} HTTP/1.1", c.session);
            (void)h.recorder.wait_for([&](const auto& seen) {
                return std::ranges::any_of(seen, [&](const auto& r) { return r.first == reported; });
            });
        };
        auto watched = h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false));
        h.recorder.while_answering = nullptr;
        const auto [entry, registered] = oru::test::on_client_strand(*h.client, [&] {
            const auto& media = oru::test::media_state(*h.client);
            return std::pair{media.voice.watched_streams.contains(Snowflake{5}),
                             media.share_sessions.contains(Snowflake{31})};
        });
        std::vector<std::string> told;
        for (const auto& e : h.events_of(cc::ClientEventKind::p2pWatchEnded))
            told.push_back(std::get<m::RawJson>(e.payload).text);
        if (c.session == 31) {
            EXPECT_FALSE(watched) << "the watch was made on a session the sharer's side already ended";
            if (!watched) {
                EXPECT_EQ(m::client_error_text(watched.error()), fmt::format("voice: {}", cc::p2p_watch_failed_text));
            }
            EXPECT_FALSE(entry);
            EXPECT_FALSE(registered);
            EXPECT_EQ(std::ranges::count(h.driver->calls, "watching 31 5"), 0);
            EXPECT_EQ(told,
                      std::string_view(c.told).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.told});
            // The sharer's side has ended the session already: it is not ended at the
            // service once more as the user's unwatch.
            std::this_thread::sleep_for(100ms);
            for (const auto& [line, body] : h.recorder.seen())
                EXPECT_NE(body, R"({"kind":"end","reason":"unwatched"})") << line;
        } else {
            ASSERT_TRUE(watched) << m::client_error_text(watched.error());
            EXPECT_TRUE(entry);
            EXPECT_TRUE(registered);
            EXPECT_EQ(std::ranges::count(h.driver->calls, "watching 31 5"), 1);
            EXPECT_TRUE(told.empty());
        }
    }
}

// A request whose task was dropped while the service was asked leaves its record, and
// the sessions offered to it were handed to the driver: the next request of the member
// ends them there before it takes the record's place.
TEST(P2pWatch, ARecordLeftByAnUnfinishedRequestHasItsOfferedSessionsEnded) {
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    P2pHarness h;
    auto left_picture = std::make_shared<Driver::Picture>();
    oru::test::on_client_strand(*h.client, [&] {
        oru::test::media_state(*h.client).direct_watches_asked[Snowflake{5}] =
            std::make_shared<cc::AskedDirectWatch>(cc::AskedDirectWatch{left_picture, {Snowflake{33}}, {}, false});
    });
    h.recorder.answer("200 OK", R"({"sessionId":"32","sharerId":"5","iceServers":[]})");
    ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false)));
    EXPECT_EQ(h.driver->calls,
              (std::vector<std::string>{"register 5", "gain 5 1", "end 33 Unwatched false", "watching 32 5"}));
}

// The watch's entry goes (the user stops watching, the stream ends, the voice session
// is left) or is replaced by a newer watch while the service is being asked: the
// session the service made is ended there and never registered, and only this
// watch's own entry is taken out, also when the service refuses the older watch.
TEST(P2pWatch, AWatchWhoseEntryWentWhileTheServiceWasAskedIsEndedThereAndNotRegistered) {
    struct Case {
        const char* name;
        bool replaced;
        bool refused;
    };
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    for (const auto& c : {Case{"stopped", false, false}, Case{"replaced by a newer watch", true, false},
                          Case{"replaced, then refused", true, true}}) {
        P2pHarness h;
        if (c.refused)
            h.recorder.answer("403 Forbidden", R"({"code":50013,"message":"Missing Permissions"})");
        else
            h.recorder.answer("200 OK", R"({"sessionId":"31","sharerId":"5","iceServers":[]})");
        auto newer = std::make_shared<Driver::Picture>();
        std::atomic<bool> once{true};
        h.recorder.while_answering = [&] {
            if (!once.exchange(false)) return;
            oru::test::on_client_strand(*h.client, [&] {
                auto& watched = oru::test::media_state(*h.client).voice.watched_streams;
                if (c.replaced) {
                    watched[Snowflake{5}] = newer;
                } else {
                    watched.erase(Snowflake{5});
                }
            });
        };
        auto watched = h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false));
        ASSERT_FALSE(watched) << c.name;
        if (c.refused)
            EXPECT_EQ(watched.error().kind(), m::ClientErrorKind::Api) << c.name;
        else
            EXPECT_EQ(m::client_error_text(watched.error()), fmt::format("voice: {}", cc::p2p_watch_stopped_text))
                << c.name;
        EXPECT_TRUE(oru::test::on_client_strand(*h.client, [&] {
            return oru::test::media_state(*h.client).share_sessions.empty();
        })) << c.name;
        EXPECT_EQ(h.driver->calls, (std::vector<std::string>{"register 5", "gain 5 1"})) << c.name;
        const auto entry = oru::test::on_client_strand(*h.client, [&] {
            const auto& map = oru::test::media_state(*h.client).voice.watched_streams;
            auto it = map.find(Snowflake{5});
            return it == map.end() ? nullptr : it->second;
        });
        EXPECT_EQ(entry, c.replaced ? newer : nullptr) << c.name;
        if (c.refused) {
            // No session was made: nothing is ended at the service.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(h.recorder.seen().size(), 1u) << c.name;
        } else {
            ASSERT_TRUE(h.recorder.wait_for_count(2)) << c.name;
            ASSERT_EQ(h.recorder.seen().size(), 2u) << c.name;
            EXPECT_EQ(h.recorder.seen()[1].first, "POST /v1/voice/p2p/31 HTTP/1.1") << c.name;
            EXPECT_EQ(h.recorder.seen()[1].second, R"({"kind":"end","reason":"unwatched"})") << c.name;
        }
        h.recorder.while_answering = nullptr;
    }
}

// A viewer session fails whose watch entry is already gone, so no watch ends with it:
// the page still hears that the member is not watched, unless a room watch of the
// member goes on.
TEST(P2pWatch, AFailedViewerSessionWithoutItsWatchTellsThePageTheWatchEnded) {
    for (const bool room_watch : {false, true}) {
        P2pHarness h;
        h.add_session(9, true, 7);
        if (room_watch)
            oru::test::on_client_strand(*h.client, [&] {
                oru::test::media_state(*h.client).voice.watched_streams[Snowflake{7}] =
                    std::make_shared<cc::FrameSource>();
            });
        cc::report_p2p_failure(h.client, Snowflake{9});
        ASSERT_TRUE(h.recorder.wait_for_count(1)) << room_watch;
        ASSERT_EQ(h.recorder.seen().size(), 1u) << room_watch;
        EXPECT_EQ(h.recorder.seen()[0].second, R"({"kind":"failed","reason":"unreachable"})") << room_watch;
        const auto watching = h.events_of(cc::ClientEventKind::watching);
        EXPECT_TRUE(h.events_of(cc::ClientEventKind::p2pWatchEnded).empty()) << room_watch;
        if (room_watch) {
            EXPECT_TRUE(watching.empty());
            continue;
        }
        ASSERT_EQ(watching.size(), 1u);
        EXPECT_EQ(std::get<m::UserFlag>(watching[0].payload).user_id, Snowflake{7});
        EXPECT_FALSE(std::get<m::UserFlag>(watching[0].payload).value);
    }
}

// The user stopped watching member 7 and watches again: the old session 31 is still
// registered while its end goes out when the engine reports it failed. Its failure is
// reported, but the new watch, still being asked for, keeps its picture and is made.
TEST(P2pWatch, AnOldSessionFailingWhileTheMemberIsWatchedAgainLeavesTheNewWatch) {
    P2pHarness h;
    h.add_session(31, true, 7);
    h.recorder.answer("200 OK", R"({"sessionId":"32","sharerId":"7","iceServers":[]})");
    std::atomic<bool> once{true};
    h.recorder.while_answering = [&] {
        if (!once.exchange(false)) return;
        h.on_strand([&] { cc::report_p2p_failure(h.client, Snowflake{31}); });
        (void)h.recorder.wait_for([](const auto& seen) {
            return std::ranges::any_of(seen, [](const auto& r) { return r.first == "POST /v1/voice/p2p/31 HTTP/1.1"; });
        });
    };
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    auto watched = h.wait(cc::request_p2p_watch(h.client, Snowflake{7}, in_voice, false));
    h.recorder.while_answering = nullptr;
    ASSERT_TRUE(watched) << m::client_error_text(watched.error());
    const auto seen = h.recorder.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, "POST /v1/voice/p2p/31 HTTP/1.1");
    EXPECT_EQ(seen[1].second, R"({"kind":"failed","reason":"unreachable"})");
    const auto [entry, sessions] = h.on_strand([&] {
        const auto& media = oru::test::media_state(*h.client);
        return std::pair{media.voice.watched_streams.contains(Snowflake{7}), media.share_sessions};
    });
    EXPECT_TRUE(entry);
    EXPECT_TRUE(sessions.contains(Snowflake{32}));
    EXPECT_FALSE(sessions.contains(Snowflake{31}));
    EXPECT_TRUE(h.events_of(cc::ClientEventKind::watching).empty());
    EXPECT_TRUE(h.events_of(cc::ClientEventKind::p2pWatchEnded).empty());
    EXPECT_EQ(std::ranges::count(h.driver->calls, "watching 32 7"), 1);
}

// The user stopped watching member 5 and watches again while the old session 31's end
// is still on its way to the service, and the sharer's late offer for 31 arrives: before
// the re-watch (the member is not watched then) or while the service is asked. The old
// session is not taken up again, so its later end leaves the new watch (session 32)
// running, and nothing ends that at the service.
TEST(P2pWatch, ALateOfferOfAStoppedSessionIsNotTakenAndItsEndLeavesTheNewWatch) {
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    const struct Case {
        const char* what;
        bool offer_while_asked;
        bool end_while_asked;  // else the old session's end lands first, its relayed end later
    } cases[] = {
        {"offer and end while the re-watch is asked for", true, true},
        {"offer before the re-watch, end once it runs", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        P2pHarness h;
        h.add_session(31, true, 5);  // stopped: no watch entry, its end still out
        const auto signal = [&](m::P2pSignalKind kind, std::optional<std::string> data,
                                std::optional<m::P2pEndReason> reason) {
            h.on_strand([&] {
                cc::handle_p2p_signal(h.client, m::P2pSignal{Snowflake{31}, Snowflake{10}, Snowflake{20}, Snowflake{5},
                                                             Snowflake{1}, std::nullopt, kind, data, reason});
            });
        };
        if (!c.offer_while_asked) {
            signal(m::P2pSignalKind::offer, "v=0", std::nullopt);
            h.on_strand([&] { oru::test::media_state(*h.client).share_sessions.erase(Snowflake{31}); });
        }
        h.recorder.answer("200 OK", R"({"sessionId":"32","sharerId":"5","iceServers":[]})");
        std::atomic<bool> once{true};
        h.recorder.while_answering = [&] {
            if (!once.exchange(false)) return;
            if (c.offer_while_asked) signal(m::P2pSignalKind::offer, "v=0", std::nullopt);
            if (c.end_while_asked) signal(m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::stopped);
        };
        auto watched = h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false));
        h.recorder.while_answering = nullptr;
        ASSERT_TRUE(watched) << m::client_error_text(watched.error());
        if (!c.end_while_asked) signal(m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::stopped);
        EXPECT_EQ(std::ranges::count(h.driver->calls, "offer 31"), 0);
        const auto [entry, registered] = h.on_strand([&] {
            const auto& media = oru::test::media_state(*h.client);
            return std::pair{media.voice.watched_streams.contains(Snowflake{5}),
                             media.share_sessions.contains(Snowflake{32})};
        });
        EXPECT_TRUE(entry);
        EXPECT_TRUE(registered);
        EXPECT_TRUE(h.events_of(cc::ClientEventKind::watching).empty());
        EXPECT_TRUE(h.events_of(cc::ClientEventKind::p2pWatchEnded).empty());
        // Only the watch request went out: no end of the new session.
        EXPECT_FALSE(h.recorder.wait_for_count(2, 300ms));
        ASSERT_EQ(h.recorder.seen().size(), 1u);
        EXPECT_EQ(h.recorder.seen()[0].first, "POST /v1/channels/20/voice/p2p/watch HTTP/1.1");
    }
}

// A member repeating an offer for a session that is not the user's (one that ended, or
// never was a watch here) gets one line in the log, and no offer reaches the engine.
TEST(P2pWatch, RepeatedOffersForASessionThatIsNotOursWriteOneLine) {
    oru::base::reset_log_limits();
    oru::test::LogCapture log("client_core::p2p", std::nullopt, oru::test::LogCapture::Form::message);
    P2pHarness h;
    for (int i = 0; i < 100; ++i)
        h.on_strand([&] {
            cc::handle_p2p_signal(h.client,
                                  m::P2pSignal{Snowflake{31}, Snowflake{10}, Snowflake{20}, Snowflake{5}, Snowflake{1},
                                               std::nullopt, m::P2pSignalKind::offer, "v=0", std::nullopt});
        });
    EXPECT_EQ(log.count("p2p 31: an offer for a session that is not ours was ignored"), 1u);
    EXPECT_EQ(std::ranges::count(h.driver->calls, "offer 31"), 0);
}

// A voice backend that counts the times the service is sent the watched list.
class ListCounter final : public cc::VoiceBackend {
public:
    int lists = 0;  // on the client's strand
    void sync_watched_streams(const cc::ClientPtr&) override { ++lists; }
};

// A failed viewer session has the service sent the watched list once, and only when the
// member's stream left it: a direct watch that ends here, or a session whose watch
// entry had already gone; a room watch of the member leaves the list as it was.
TEST(P2pWatch, AFailedWatchedSessionSendsTheWatchedListOnceWhenItChanged) {
    enum class Entry { direct, none, room };
    const struct Case {
        const char* name;
        Entry entry;
        int lists;
    } cases[] = {
        {"the direct watch ends here", Entry::direct, 1},
        {"the watch entry had gone", Entry::none, 1},
        {"a room watch of the member goes on", Entry::room, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto counter = std::make_shared<ListCounter>();
        cc::ClientHooks hooks;
        hooks.voice_backend = counter;
        P2pHarness h({}, hooks);
        h.add_session(9, true, 7);
        h.on_strand([&] {
            auto& watched = oru::test::media_state(*h.client).voice.watched_streams;
            if (c.entry == Entry::direct) watched[Snowflake{7}] = std::make_shared<Driver::Picture>();
            if (c.entry == Entry::room) watched[Snowflake{7}] = std::make_shared<cc::FrameSource>();
        });
        cc::report_p2p_failure(h.client, Snowflake{9});
        // The list is asked for before the failure is sent.
        ASSERT_TRUE(h.recorder.wait_for_count(1));
        EXPECT_EQ(h.recorder.seen()[0].first, "POST /v1/voice/p2p/9 HTTP/1.1");
        EXPECT_EQ(h.on_strand([&] { return counter->lists; }), c.lists);
    }
}

// The engine reports the failure of watched session 9 a second time while the first
// report is still being sent (it fails every offer it cannot answer): the page, the
// watched list and the service hear of the failure once.
TEST(P2pWatch, ASecondFailureOfASessionWhileTheFirstIsSentIsReportedNoMore) {
    auto counter = std::make_shared<ListCounter>();
    cc::ClientHooks hooks;
    hooks.voice_backend = counter;
    P2pHarness h({}, hooks);
    h.add_session(9, true, 7);
    h.on_strand([&] {
        oru::test::media_state(*h.client).voice.watched_streams[Snowflake{7}] = std::make_shared<Driver::Picture>();
    });
    std::atomic<bool> once{true};
    h.recorder.while_answering = [&] {
        if (!once.exchange(false)) return;
        h.on_strand([&] { cc::report_p2p_failure(h.client, Snowflake{9}); });
        h.on_strand([] {});  // the second report has run up to its request, if it sends one
    };
    cc::report_p2p_failure(h.client, Snowflake{9});
    ASSERT_TRUE(h.recorder.wait_for_count(1));
    for (int i = 0; i < 250 && h.has_session(9); ++i) std::this_thread::sleep_for(20ms);  // bounded
    EXPECT_FALSE(h.has_session(9));
    EXPECT_FALSE(h.recorder.wait_for_count(2, 300ms));
    h.recorder.while_answering = nullptr;
    EXPECT_EQ(h.recorder.seen().size(), 1u);
    EXPECT_EQ(h.on_strand([&] { return counter->lists; }), 1);
    EXPECT_EQ(h.events_of(cc::ClientEventKind::watching).size(), 1u);
    EXPECT_EQ(h.events_of(cc::ClientEventKind::p2pWatchEnded).size(), 1u);
}

TEST(P2pRenewal, RenewsWhileTheGenerationHoldsAndARefusalExpiresTheShare) {
    P2pHarness h;
    const auto generation = h.hold_direct_share();
    h.recorder.answer("200 OK", renewal_answer());
    auto loop = h.renew(generation, 30ms);
    ASSERT_TRUE(h.recorder.wait_for_count(2));
    ASSERT_GE(h.recorder.seen().size(), 2u);
    EXPECT_EQ(h.recorder.seen()[0].first, "PUT /v1/channels/20/voice/p2p HTTP/1.1");
    EXPECT_EQ(h.recorder.seen()[0].second, R"({"audio":false})");
    // A refusal stops the share ("expired") and the loop.
    h.recorder.answer("403 Forbidden", R"({"code":50013,"message":"Missing Permissions"})");
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(oru::test::on_client_strand(
        *h.client, [&] { return oru::test::media_state(*h.client).local_share.has_value(); }));
    const auto shares = h.events_of(cc::ClientEventKind::p2pShare);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_NE(std::get<m::RawJson>(shares[0].payload).text.find(R"("ended":"expired")"), std::string::npos);

    // A loop of an older generation ends at its first wake-up without a request.
    const auto before = h.recorder.seen().size();
    auto stale = h.renew(generation, 10ms);
    ASSERT_EQ(stale.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(h.recorder.seen().size(), before);
}

// A renewal whose answer comes after the share was announced anew (its size
// changed) is the old share's: a refusal does not end the new share, and a success
// does not keep the old loop renewing beside the new one's.
TEST(P2pRenewal, AnAnswerThatArrivesAfterANewAnnouncementLeavesTheNewShareAlone) {
    struct Case {
        const char* status;
        std::string body;
    } cases[] = {
        {"403 Forbidden", R"({"code":50013,"message":"Missing Permissions"})"},
        {"200 OK", ""},
    };
    cases[1].body = renewal_answer();
    for (const auto& c : cases) {
        P2pHarness h;
        const auto generation = oru::test::on_client_strand(
            *h.client, [&] { return ++oru::test::media_state(*h.client).share_generation; });
        auto set_share = [&](std::uint32_t width) {
            oru::test::media_state(*h.client).local_share = cc::DirectShareState{};
            oru::test::media_state(*h.client).local_share->width = width;
        };
        oru::test::on_client_strand(*h.client, [&] { return set_share(1280); });
        h.recorder.answer(c.status, c.body);
        // The update's new announcement lands while the renewal's request is out.
        h.recorder.while_answering = [&] {
            oru::test::on_client_strand(*h.client, [&] {
                ++oru::test::media_state(*h.client).share_generation;
                set_share(1920);
            });
        };
        auto loop = h.renew(generation, 20ms);
        ASSERT_EQ(loop.wait_for(5s), std::future_status::ready) << c.status << ": the old loop goes on renewing";
        EXPECT_EQ(h.recorder.seen().size(), 1u) << c.status;
        const auto width = oru::test::on_client_strand(*h.client, [&] {
            const auto& share = oru::test::media_state(*h.client).local_share;
            return share ? share->width : std::nullopt;
        });
        EXPECT_EQ(width, std::optional<std::uint32_t>(1920)) << c.status << ": the new share was ended";
        EXPECT_TRUE(h.events_of(cc::ClientEventKind::p2pShare).empty()) << c.status;
        h.recorder.while_answering = nullptr;
    }
}

// A renewal that cannot reach the service, or gets no answer in time, is tried again at
// the next cycle: the share runs on, and the loop still ends it at a later refusal.
TEST(P2pRenewal, ANetworkFailureOrATimeOutIsTriedAgain) {
    struct Case {
        const char* what;
        std::optional<std::string> reply;
        m::ClientErrorKind kind;
    } cases[] = {
        {"the service hangs up", std::string(oru::test::RawServer::hang_up), m::ClientErrorKind::Network},
        {"the service says nothing", std::nullopt, m::ClientErrorKind::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        P2pHarness h([](cc::ClientConfig& config) { config.request_timeout = 150ms; });
        const auto generation = h.hold_direct_share();
        h.recorder.answer_raw(c.reply);
        // The failure is the kind the case is about.
        auto once = h.wait([&]() -> asio::awaitable<std::expected<m::P2pStreamResponse, m::ClientError>> {
            auto rest = h.client->session_rest_handle();
            const Snowflake channel{20};
            co_return co_await cc::set_p2p_share(std::move(*rest), channel, m::P2pShareRequest{});
        }());
        ASSERT_FALSE(once);
        ASSERT_EQ(once.error().kind(), c.kind) << m::client_error_text(once.error());
        const auto before = h.recorder.seen().size();
        auto loop = h.renew(generation, 20ms);
        ASSERT_TRUE(h.recorder.wait_for_count(before + 3));
        ASSERT_GE(h.recorder.seen().size(), before + 3);
        EXPECT_NE(loop.wait_for(0s), std::future_status::ready);
        EXPECT_TRUE(oru::test::on_client_strand(
            *h.client, [&] { return oru::test::media_state(*h.client).local_share.has_value(); }));
        EXPECT_TRUE(h.events_of(cc::ClientEventKind::p2pShare).empty());
        h.recorder.answer("403 Forbidden", R"({"code":50013,"message":"Missing Permissions"})");
        ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(oru::test::on_client_strand(
            *h.client, [&] { return oru::test::media_state(*h.client).local_share.has_value(); }));
    }
}

// While no state has shown the announced share yet, a renewal's answer names the start
// time a state must show.
TEST(P2pRenewal, ARenewalsAnswerNamesTheStartTheCarryWaitLooksFor) {
    P2pHarness h;
    const auto generation = oru::test::on_client_strand(*h.client, [&] {
        auto& media = oru::test::media_state(*h.client);
        media.local_share = cc::DirectShareState{};
        media.local_share->guild_id = Snowflake{10};
        media.local_share->channel_id = Snowflake{20};
        media.share_not_yet_carried = cc::UncarriedDirectShare{++media.share_generation, 5000};
        return media.share_generation;
    });
    h.recorder.answer("200 OK", renewal_answer(m::StreamInfo{m::StreamMode::p2p, false, false, 1280, 720, 7000}));
    auto loop = h.renew(generation, 20ms);
    std::optional<std::uint64_t> since;
    for (int i = 0; i < 250; ++i) {  // bounded
        since = oru::test::on_client_strand(*h.client, [&] {
            const auto& waiting = oru::test::media_state(*h.client).share_not_yet_carried;
            return waiting ? waiting->since : std::nullopt;
        });
        if (since != std::optional<std::uint64_t>(5000)) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(since, std::optional<std::uint64_t>(7000));
    oru::test::on_client_strand(*h.client, [&] { ++oru::test::media_state(*h.client).share_generation; });
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
}

// Signing out ends the loop: one that was waiting, and one whose generation still holds
// when it finds nobody signed in, end without a request.
TEST(P2pRenewal, SigningOutEndsTheLoopWithoutARequest) {
    P2pHarness h;
    const auto generation = h.hold_direct_share();
    h.recorder.answer("200 OK", renewal_answer());
    auto waiting = h.renew(generation, 100ms);
    h.wait(h.client->sign_out(std::nullopt, false, false));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    const auto held =
        oru::test::on_client_strand(*h.client, [&] { return oru::test::media_state(*h.client).share_generation; });
    auto signed_out = h.renew(held, 10ms);
    ASSERT_EQ(signed_out.wait_for(5s), std::future_status::ready);
    for (const auto& [line, body] : h.recorder.seen()) EXPECT_FALSE(line.starts_with("PUT ")) << line;
}

// A companion share outlives the voice session but not the sign-in: a sign-out ends
// it, and its loop ends without a request, though another account signs in before the
// loop's next wake-up.
TEST(P2pRenewal, ACompanionShareEndsWithTheSignInItWasAnnouncedIn) {
    P2pHarness h;
    const auto generation = oru::test::on_client_strand(*h.client, [&] {
        auto& media = oru::test::media_state(*h.client);
        media.local_share = cc::DirectShareState{};
        media.local_share->companion = true;
        return ++media.share_generation;
    });
    h.recorder.answer("200 OK", renewal_answer());
    auto renewing = h.renew(generation, 300ms);
    h.wait(h.client->sign_out(std::nullopt, false, false));
    h.sign_in(h.recorder.server.url(""), "other-token", oru::test::test_user(2, "other"));
    ASSERT_EQ(renewing.wait_for(5s), std::future_status::ready) << "the loop renews under the new sign-in";
    for (const auto& [line, body] : h.recorder.seen()) EXPECT_FALSE(line.starts_with("PUT ")) << line;
    EXPECT_FALSE(oru::test::on_client_strand(
        *h.client, [&] { return oru::test::media_state(*h.client).local_share.has_value(); }));
    const auto shares = h.events_of(cc::ClientEventKind::p2pShare);
    ASSERT_FALSE(shares.empty());
    EXPECT_EQ(std::get<m::RawJson>(shares.back().payload).text, R"({"share":null,"ended":"left"})");
}

// Stop withdraws the share while a renewal is out; should the service take the renewal
// after the withdrawal, it holds the share again and the room shows it live: the
// client withdraws it once more, unless it shares again. (A share being announced
// meanwhile: DirectShareAnnounce, through the real announce.)
TEST(P2pRenewal, ARenewalTakenAfterTheStopIsWithdrawnAgain) {
    const m::StreamInfo live{m::StreamMode::p2p, false, false, 1280, 720, 7000};
    struct Case {
        const char* what;
        std::optional<m::StreamInfo> answered;
        bool shares_again;
        bool withdrawn;
    } cases[] = {
        {"the service holds the share again", live, false, true},
        {"the service holds no share", std::nullopt, false, false},
        {"a new share is running", live, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        P2pHarness h;
        const auto generation = h.hold_direct_share();
        h.recorder.answer("200 OK", renewal_answer(c.answered));
        std::atomic<bool> stopped = false;
        h.recorder.while_answering = [&] {
            if (stopped.exchange(true)) return;
            oru::test::on_client_strand(*h.client, [&] {
                h.client->stop_local_share(std::nullopt);
                auto& media = oru::test::media_state(*h.client);
                if (c.shares_again) {
                    media.local_share = cc::DirectShareState{};
                    ++media.share_generation;
                }
            });
        };
        auto loop = h.renew(generation, 20ms);
        ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
        std::vector<std::string> lines;
        for (const auto& [line, body] : h.recorder.seen()) lines.push_back(line);
        std::vector<std::string> want{"PUT /v1/channels/20/voice/p2p HTTP/1.1"};
        if (c.withdrawn) want.push_back("DELETE /v1/channels/20/voice/p2p HTTP/1.1");
        EXPECT_EQ(lines, want);
        h.recorder.while_answering = nullptr;
    }
}

// A sign-out while a renewal is out, whose answer is late or never comes, or between
// renewals of a companion share: the loop ends with the session rather than at the
// request's time limit, and the share is withdrawn in the ended session's name before
// the logout ends that name.
TEST(P2pRenewal, ASignOutWithdrawsTheShareBeforeItsLogoutAndCutsARenewalOutShort) {
    enum class Renewal { never_answered, answered_late, none_out };
    const struct Case {
        const char* what;
        Renewal renewal;
    } cases[] = {
        {"never answered", Renewal::never_answered},
        {"answered late", Renewal::answered_late},
        {"a companion share between renewals", Renewal::none_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        P2pHarness h;
        const auto soon = [](const auto& condition) {
            for (int i = 0; i < 250 && !condition(); ++i) std::this_thread::sleep_for(20ms);  // bounded
            return condition();
        };
        std::mutex mutex;
        std::vector<std::string> lines;  // request line and bearer
        std::atomic<bool> put = false;
        oru::test::RawServer service{[&](const std::string& head, const std::string&) -> std::optional<std::string> {
            const auto auth = head.find("authorization: ") + 15;
            {
                std::lock_guard lock(mutex);
                lines.push_back(head.substr(0, head.find(" HTTP/")) + " [" +
                                head.substr(auth, head.find("\r\n", auth) - auth) + "]");
            }
            if (!head.starts_with("PUT ")) return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
            put = true;
            if (c.renewal == Renewal::never_answered) return std::nullopt;
            std::this_thread::sleep_for(600ms);
            const auto body = renewal_answer(m::StreamInfo{m::StreamMode::p2p, false, false, 1280, 720, 7000});
            return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                               body.size(), body);
        }};
        h.sign_in(service.url(""), "old-token", oru::test::test_user(1, "me"));
        const auto generation = h.hold_direct_share();
        if (c.renewal == Renewal::none_out)
            h.on_strand([&] { oru::test::media_state(*h.client).local_share->companion = true; });
        auto loop = h.renew(generation, c.renewal == Renewal::none_out ? 2000ms : 20ms);
        if (c.renewal != Renewal::none_out) {
            ASSERT_TRUE(soon([&] { return put.load(); })) << "no renewal went out";
        }
        h.wait(h.client->sign_out(std::nullopt, false, true));
        ASSERT_EQ(loop.wait_for(c.renewal == Renewal::none_out ? 3s : 300ms), std::future_status::ready)
            << "the renewal outlived its session";
        // Nothing more goes out once the sign-out is done.
        std::this_thread::sleep_for(c.renewal == Renewal::answered_late ? 700ms : 100ms);
        std::lock_guard lock(mutex);
        std::vector<std::string> want;
        if (c.renewal != Renewal::none_out) want.push_back("PUT /v1/channels/20/voice/p2p [Bearer old-token]");
        want.push_back("DELETE /v1/channels/20/voice/p2p [Bearer old-token]");
        want.push_back("POST /v1/auth/logout [Bearer old-token]");
        EXPECT_EQ(lines, want);
    }
}

// The service ends one viewer's session with the user's direct share, the viewer
// having left the channel: that session's peer connection and place go, the other
// viewer keeps watching, the share goes on, and nothing is sent back for a session the
// service itself has ended.
TEST(P2pShareSessions, TheServicesEndOfAViewersSessionLeavesTheShareAndTheOtherViewers) {
    P2pHarness h;
    const auto generation = h.hold_direct_share();
    const auto tell = [&](std::uint64_t session, std::uint64_t viewer, m::P2pSignalKind kind,
                          std::optional<m::P2pEndReason> reason) {
        oru::test::on_client_strand(*h.client, [&] {
            cc::handle_p2p_signal(h.client, m::P2pSignal{Snowflake{session}, Snowflake{10}, Snowflake{20}, Snowflake{1},
                                                         Snowflake{viewer}, std::nullopt, kind, std::nullopt, reason});
        });
    };
    tell(9, 5, m::P2pSignalKind::watch, std::nullopt);
    tell(10, 6, m::P2pSignalKind::watch, std::nullopt);
    ASSERT_TRUE(h.has_session(9));
    ASSERT_TRUE(h.has_session(10));

    tell(9, 5, m::P2pSignalKind::end, m::P2pEndReason::left);
    EXPECT_EQ(h.driver->calls, std::vector<std::string>{"end 9 Left false"});
    EXPECT_FALSE(h.has_session(9));
    EXPECT_TRUE(h.has_session(10)) << "another viewer's session ended with it";
    const auto sharing = oru::test::on_client_strand(*h.client, [&] {
        const auto& media = oru::test::media_state(*h.client);
        return media.local_share.has_value() && media.share_generation == generation;
    });
    EXPECT_TRUE(sharing) << "a viewer's leaving ended the share";
    EXPECT_TRUE(h.recorder.seen().empty());
    EXPECT_TRUE(h.events_of(cc::ClientEventKind::p2pShare).empty()) << "the page heard of a share end";
}

// A viewer holds one session of the user's direct share: a new watch of theirs (a
// re-watch, or a member sending watch after watch) ends their earlier session, and the
// new one is taken up. Other viewers' sessions stay, and a repeated watch of the same
// session ends nothing.
TEST(P2pShareSessions, ANewWatchOfAViewerReplacesTheirEarlierSession) {
    P2pHarness h;
    (void)h.hold_direct_share();
    const auto tell = [&](std::uint64_t session, std::uint64_t viewer, m::P2pSignalKind kind,
                          std::optional<m::P2pEndReason> reason) {
        oru::test::on_client_strand(*h.client, [&] {
            cc::handle_p2p_signal(h.client,
                                  m::P2pSignal{Snowflake{session}, Snowflake{10}, Snowflake{20}, Snowflake{1},
                                               Snowflake{viewer}, Snowflake{viewer}, kind, std::nullopt, reason});
        });
    };
    tell(9, 5, m::P2pSignalKind::watch, std::nullopt);
    tell(10, 6, m::P2pSignalKind::watch, std::nullopt);
    tell(11, 5, m::P2pSignalKind::watch, std::nullopt);
    EXPECT_FALSE(h.has_session(9)) << "the viewer's earlier session stayed";
    EXPECT_TRUE(h.has_session(10)) << "another viewer's session was replaced";
    EXPECT_TRUE(h.has_session(11));
    EXPECT_EQ(h.driver->calls, std::vector<std::string>{"end 9 Replaced false"});
    tell(11, 5, m::P2pSignalKind::watch, std::nullopt);
    tell(12, 5, m::P2pSignalKind::watch, std::nullopt);
    EXPECT_EQ(h.driver->calls, (std::vector<std::string>{"end 9 Replaced false", "end 11 Replaced false"}));
    EXPECT_EQ(h.driver->watched, (std::vector<std::uint64_t>{9, 10, 11, 11, 12}));
    // The viewer's own end of a replaced session, coming late, leaves the current one.
    tell(11, 5, m::P2pSignalKind::end, m::P2pEndReason::unwatched);
    EXPECT_TRUE(h.has_session(12)) << "a late end of the replaced session ended the re-watch";
    EXPECT_TRUE(h.has_session(10));
    EXPECT_TRUE(h.recorder.seen().empty()) << "the service was sent something for a replacement";
}

// Each viewer of the direct share holds a peer connection and an encoder: the share
// serves at most the viewers the service announced it with, and never more than the
// ceiling (also when the service names no limit or a huge one). A watch past the limit
// is told the share is full and gets no session.
TEST(P2pShareSessions, WatchesPastTheSharesViewerLimitAreRefusedAsFull) {
    struct Case {
        std::uint32_t max_viewers;
        std::size_t watches;
        std::size_t taken;
    };
    const auto ceiling = cc::direct_share_viewer_ceiling;
    const Case cases[] = {{3, 5, 3}, {0, ceiling + 4, ceiling}, {100000, ceiling + 2, ceiling}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_viewers);
        P2pHarness h;
        (void)h.hold_direct_share(c.max_viewers);
        for (std::size_t i = 0; i < c.watches; ++i) h.watch_signal(1000 + i, 5000 + i);
        EXPECT_EQ(h.driver->watched.size(), c.taken);
        for (std::size_t i = 0; i < c.watches; ++i) EXPECT_EQ(h.has_session(1000 + i), i < c.taken) << i;
        ASSERT_TRUE(h.recorder.wait_for_count(c.watches - c.taken));
        for (std::size_t i = c.taken; i < c.watches; ++i)
            EXPECT_EQ(h.sent_for(1000 + i), std::vector<std::string>{R"({"kind":"end","reason":"full"})"}) << i;
        EXPECT_EQ(h.recorder.seen().size(), c.watches - c.taken) << "a session that was taken was refused";
    }
}

// A full share still takes a viewer's re-watch (it replaces their place) and a repeated
// watch of a session it serves; a viewer who leaves frees a place for the next one.
TEST(P2pShareSessions, ALeavingViewerFreesAPlaceOfAFullShare) {
    P2pHarness h;
    (void)h.hold_direct_share(2);
    h.watch_signal(9, 5);
    h.watch_signal(10, 6);
    h.watch_signal(10, 6);  // repeated
    h.watch_signal(11, 5);  // viewer 5 watches again
    EXPECT_EQ(h.driver->watched, (std::vector<std::uint64_t>{9, 10, 10, 11}));
    EXPECT_TRUE(h.has_session(11));
    h.watch_signal(12, 7);
    EXPECT_FALSE(h.has_session(12));
    ASSERT_TRUE(h.recorder.wait_for_count(1));
    EXPECT_EQ(h.sent_for(12), std::vector<std::string>{R"({"kind":"end","reason":"full"})"});
    oru::test::on_client_strand(*h.client, [&] {
        cc::handle_p2p_signal(h.client,
                              m::P2pSignal{Snowflake{10}, Snowflake{10}, Snowflake{20}, Snowflake{1}, Snowflake{6},
                                           std::nullopt, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::left});
    });
    h.watch_signal(13, 7);
    EXPECT_TRUE(h.has_session(13));
    EXPECT_EQ(h.driver->watched.back(), 13u);
    EXPECT_TRUE(h.sent_for(13).empty());
}

// The share is offered only in the channel it runs in: a watch named for another guild
// or channel is refused and opens no session, whatever the service relays.
TEST(P2pShareSessions, AWatchForAnotherChannelThanTheSharesIsRefused) {
    struct Case {
        std::uint64_t guild, channel;
        bool taken;
    };
    const Case cases[] = {{10, 20, true}, {999, 20, false}, {10, 998, false}, {999, 998, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{}", c.guild, c.channel));
        P2pHarness h;
        (void)h.hold_direct_share();
        h.watch_signal(77, 5, c.guild, c.channel);
        EXPECT_EQ(h.has_session(77), c.taken);
        EXPECT_EQ(h.driver->watched.size(), c.taken ? 1u : 0u);
        if (c.taken) continue;
        ASSERT_TRUE(h.recorder.wait_for_count(1));
        EXPECT_EQ(h.sent_for(77), std::vector<std::string>{R"({"kind":"end","reason":"refused"})"});
    }
}

// A session the share serves, named again for another channel, is no new watch: the
// viewer keeps it (nothing ends it at the service or in the driver) and it keeps its
// place, so doubled watches do not get past the limit.
TEST(P2pShareSessions, AServedSessionNamedForAnotherChannelKeepsItsViewerAndItsPlace) {
    P2pHarness h;
    (void)h.hold_direct_share(2);
    h.watch_signal(9, 5);
    h.watch_signal(10, 6);
    h.watch_signal(9, 5, 999, 998);
    h.watch_signal(10, 6, 10, 998);
    h.watch_signal(11, 7);  // a third viewer: the share is full
    ASSERT_TRUE(h.recorder.wait_for_count(1));
    std::this_thread::sleep_for(100ms);  // room for a wrongly sent refusal's answer
    EXPECT_TRUE(h.has_session(9));
    EXPECT_TRUE(h.has_session(10));
    EXPECT_TRUE(h.sent_for(9).empty()) << "the real viewer's session was ended at the service";
    EXPECT_TRUE(h.sent_for(10).empty());
    EXPECT_EQ(h.sent_for(11), std::vector<std::string>{R"({"kind":"end","reason":"full"})"});
    EXPECT_FALSE(h.has_session(11));
    EXPECT_EQ(h.driver->watched, (std::vector<std::uint64_t>{9, 10}));
    EXPECT_TRUE(h.driver->calls.empty());
}

// A session refused as full is named again once a place is free, while the service
// still holds the refusal: it is not taken (the refusal would end it there while the
// driver served it) nor refused again. Named again after the refusal's answer, it is a
// new watch and is taken.
TEST(P2pShareSessions, ASessionNamedAgainWhileItsRefusalIsOutIsNotTaken) {
    const auto full = std::vector<std::string>{R"({"kind":"end","reason":"full"})"};
    P2pHarness h;
    h.full_share_holding_answers();
    h.watch_signal(20, 7);
    ASSERT_TRUE(h.recorder.wait_for_count(1));
    h.signal(9, 1, 5, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::left);
    h.watch_signal(20, 7);
    EXPECT_FALSE(h.has_session(20)) << "taken while its refusal is out";
    EXPECT_EQ(h.on_strand([&] { return h.driver->watched; }), std::vector<std::uint64_t>{9});
    h.release_answers();
    EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
    EXPECT_EQ(h.sent_for(20), full);
    h.watch_signal(20, 7);
    EXPECT_TRUE(h.has_session(20));
    h.watch_signal(21, 8);  // so the share is full again
    EXPECT_FALSE(h.has_session(21));
    ASSERT_TRUE(h.recorder.wait_for_count(2));
    EXPECT_EQ(h.sent_for(20), full) << "the session taken after the answer was refused";
}

// Session 1000 is refused under one share and named again under the next while that
// refusal is still out: past the new share's limit or within it, it is not taken, and
// the new share's own refusal follows once the first one's answer has come (the first
// may fail there, its share being gone). One refusal of a session is out at a time.
TEST(P2pShareSessions, ASessionStillRefusedUnderAnEarlierShareIsRefusedByTheNextOneAfterThatAnswer) {
    struct Case {
        const char* name;
        bool new_share_full;
        std::string second;
    };
    const Case cases[] = {{"past the limit", true, R"({"kind":"end","reason":"full"})"},
                          {"within the limit", false, R"({"kind":"end","reason":"refused"})"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        P2pHarness h;
        h.full_share_holding_answers();
        h.watch_signal(1000, 5000);
        ASSERT_TRUE(h.recorder.wait_for_count(1));
        h.on_strand([&] {
            h.client->stop_local_share(std::nullopt);
            oru::test::media_state(*h.client).share_sessions.erase(Snowflake{9});
        });
        (void)h.hold_direct_share(1);
        if (c.new_share_full) h.watch_signal(3000, 7000);
        h.watch_signal(1000, 5000);
        EXPECT_FALSE(h.has_session(1000));
        EXPECT_FALSE(h.recorder.wait_for_count(2, 200ms)) << "two refusals of one session were out at once";
        h.release_answers();
        ASSERT_TRUE(h.recorder.wait_for_count(2)) << "the new share's refusal was never sent";
        EXPECT_EQ(h.sent_for(1000), (std::vector<std::string>{R"({"kind":"end","reason":"full"})", c.second}));
        EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
        EXPECT_EQ(h.driver->watched,
                  c.new_share_full ? (std::vector<std::uint64_t>{9, 3000}) : (std::vector<std::uint64_t>{9}));
    }
}

// A served session named again for another member is no watch of that member's: the
// session keeps its viewer (whose signals it takes), that member's own session is not
// replaced, and nothing is refused, served or ended.
TEST(P2pShareSessions, AServedSessionNamedForAnotherViewerKeepsItsViewer) {
    P2pHarness h;
    (void)h.hold_direct_share();
    h.watch_signal(9, 5);
    h.watch_signal(10, 6);
    const auto before = h.on_strand([&] { return oru::test::media_state(*h.client).share_sessions; });
    h.watch_signal(9, 6);
    EXPECT_EQ(h.on_strand([&] { return oru::test::media_state(*h.client).share_sessions; }), before);
    EXPECT_EQ(h.driver->watched, (std::vector<std::uint64_t>{9, 10}));
    EXPECT_TRUE(h.driver->calls.empty()) << "a session was ended in the driver";
    EXPECT_FALSE(h.recorder.wait_for_count(1, 200ms)) << "the real viewer's session was refused at the service";
}

// Watches that come while no driver is installed are refused through the share's
// bound too: while the service holds the answers, no more than the bound are out, no
// session is kept for them, and in the end each is refused once.
TEST(P2pShareSessions, WatchesWithoutADriverAreRefusedUnderTheBound) {
    P2pHarness h;
    (void)h.hold_direct_share();
    h.on_strand([&] { h.client->install_p2p_driver(nullptr); });
    h.hold_answers();
    constexpr std::uint64_t watches = 40;
    for (std::uint64_t i = 0; i < watches; ++i) h.watch_signal(1000 + i, 5000 + i);
    EXPECT_FALSE(h.recorder.wait_for_count(cc::direct_share_refusals_at_once + 1, 300ms));
    EXPECT_EQ(h.recorder.seen().size(), cc::direct_share_refusals_at_once);
    EXPECT_TRUE(h.on_strand([&] { return oru::test::media_state(*h.client).share_sessions.empty(); }));
    h.release_answers();
    ASSERT_TRUE(h.recorder.wait_for_count(watches));
    for (const std::uint64_t session : {1000, 1016, 1039}) {
        SCOPED_TRACE(session);
        EXPECT_EQ(h.sent_for(session), std::vector<std::string>{R"({"kind":"end","reason":"refused"})"});
    }
    EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
    EXPECT_EQ(h.recorder.seen().size(), watches);
}

// The engine refuses a viewer it cannot serve from a thread of its own: the viewer's
// place is free at once, and the refusal waits its turn behind the share's refusals
// already out, then is sent once.
TEST(P2pShareSessions, AViewerTheEngineRefusesFreesItsPlaceAndWaitsForTheBound) {
    P2pHarness h;
    h.full_share_holding_answers();
    h.fill_refusals_out();
    h.client->refuse_p2p_watch(Snowflake{9});
    h.on_strand([] {});  // the refusal has reached the strand
    EXPECT_FALSE(h.has_session(9)) << "the refused viewer still holds its place";
    EXPECT_FALSE(h.recorder.wait_for_count(cc::direct_share_refusals_at_once + 1, 300ms));
    h.watch_signal(30, 8);
    EXPECT_TRUE(h.has_session(30)) << "the place of the refused viewer was not free";
    h.release_answers();
    ASSERT_TRUE(h.recorder.wait_for_count(cc::direct_share_refusals_at_once + 1));
    EXPECT_EQ(h.sent_for(9), std::vector<std::string>{R"({"kind":"end","reason":"refused"})"});
    EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
    EXPECT_EQ(h.recorder.seen().size(), cc::direct_share_refusals_at_once + 1);
    EXPECT_TRUE(h.has_session(30));
}

// A viewer of the share whose session failed frees its place at once, though the
// service has not answered the failure report yet.
TEST(P2pShareSessions, AFailedViewerFreesItsPlaceWhileItsReportIsOut) {
    P2pHarness h;
    (void)h.hold_direct_share(1);
    h.watch_signal(9, 5);
    h.recorder.answer_raw(std::nullopt);  // the service stays silent
    oru::test::on_client_strand(*h.client, [&] { cc::report_p2p_failure(h.client, Snowflake{9}); });
    ASSERT_TRUE(h.recorder.wait_for_count(1));
    EXPECT_EQ(h.sent_for(9), std::vector<std::string>{R"({"kind":"failed","reason":"unreachable"})"});
    EXPECT_FALSE(h.has_session(9));
    h.watch_signal(10, 6);
    EXPECT_TRUE(h.has_session(10)) << "the failed viewer still held the place";
}

// The service holds the failure report of viewer session 9 back and meanwhile names 9
// again for a new watch, which fails too: that record goes at once and its failure is
// reported as well, so the share's one place is free for the next viewer.
TEST(P2pShareSessions, ASessionNamedAgainWhileItsFailureIsReportedFailsAgainAndFreesItsPlace) {
    P2pHarness h;
    (void)h.hold_direct_share(1);
    h.watch_signal(9, 5);
    h.hold_answers();
    h.on_strand([&] { cc::report_p2p_failure(h.client, Snowflake{9}); });
    ASSERT_TRUE(h.recorder.wait_for_count(1));
    h.watch_signal(9, 5);
    ASSERT_TRUE(h.has_session(9));
    h.on_strand([&] { cc::report_p2p_failure(h.client, Snowflake{9}); });
    h.on_strand([] {});  // the second report has run up to its request
    EXPECT_FALSE(h.has_session(9)) << "the second failure left its record";
    EXPECT_TRUE(h.recorder.wait_for_count(2)) << "the second failure was not reported";
    h.release_answers();
    const auto failed = std::vector<std::string>(2, R"({"kind":"failed","reason":"unreachable"})");
    EXPECT_EQ(h.sent_for(9), failed);
    h.watch_signal(10, 6);
    EXPECT_TRUE(h.has_session(10)) << "the share's place is still held";
    EXPECT_EQ(h.driver->watched, (std::vector<std::uint64_t>{9, 9, 10}));
}

// The user stops watching member 5 and watches again while the end of session 31 is
// still with the service, which names 31 again for the new watch: the old end's answer
// leaves the new watch's record, and the sharer's offer for it is taken.
TEST(P2pWatch, TheAnswerToAnOldEndLeavesARewatchInTheSameSession) {
    P2pHarness h;
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    h.recorder.answer("200 OK", R"({"sessionId":"31","sharerId":"5","iceServers":[]})");
    ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false)));
    h.hold_answers();
    auto ended = asio::co_spawn(
        h.client->executor(),
        cc::send_p2p_signal(h.client, Snowflake{31}, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::unwatched),
        asio::use_future);
    ASSERT_TRUE(h.recorder.wait_for_count(2));
    {
        // Only the end is held: the re-watch is answered at once.
        std::lock_guard lock(h.recorder.mutex);
        h.recorder.while_answering = nullptr;
    }
    ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false)));
    h.release_answers();
    EXPECT_TRUE(ended.get());
    EXPECT_TRUE(h.has_session(31)) << "the old end's answer took out the re-watch's record";
    h.signal(31, 5, 1, m::P2pSignalKind::offer, "v=0");
    EXPECT_EQ(std::ranges::count(h.on_strand([&] { return h.driver->calls; }), "offer 31"), 1);
}

// A watch of the user's share named in a session in which the user watches is no viewer
// of the share, in the share's channel or another: the viewer record stays as it was,
// the driver serves nothing and nothing is sent, so the user's watch is not ended.
TEST(P2pShareSessions, AWatchInASessionTheUserWatchesInIsIgnored) {
    for (const std::uint64_t channel : {20, 998}) {
        SCOPED_TRACE(channel);
        P2pHarness h;
        (void)h.hold_direct_share();
        h.add_session(40, true, 7);
        const auto before =
            h.on_strand([&] { return oru::test::media_state(*h.client).share_sessions.at(Snowflake{40}); });
        h.watch_signal(40, 5, 10, channel);
        const auto after = h.on_strand([&] { return oru::test::media_state(*h.client).share_sessions; });
        ASSERT_TRUE(after.contains(Snowflake{40}));
        EXPECT_EQ(after.at(Snowflake{40}), before);
        EXPECT_TRUE(h.driver->watched.empty());
        EXPECT_FALSE(h.recorder.wait_for_count(1, 200ms)) << "our own session was refused at the service";
    }
}

// Watches past the limit arrive faster than the service answers their refusals: each
// session is refused once, and no more refusals than the bound are out at a time. The
// rest wait their turn and are sent as the answers come, so every viewer hears "full".
TEST(P2pShareSessions, RefusalsOfAFullShareAreBoundedWhileTheServiceHoldsThemBack) {
    P2pHarness h;
    h.full_share_holding_answers();
    for (std::uint64_t i = 0; i < 100; ++i) h.watch_signal(1000 + i, 5000 + i);
    for (int i = 0; i < 10; ++i) h.watch_signal(1000, 5000);  // the same watch again
    for (int i = 0; i < 10; ++i) h.watch_signal(1099, 5099);  // and one still waiting
    h.on_strand([] {});
    EXPECT_FALSE(h.recorder.wait_for_count(cc::direct_share_refusals_at_once + 1, 300ms));
    EXPECT_EQ(h.recorder.seen().size(), cc::direct_share_refusals_at_once);
    h.release_answers();
    ASSERT_TRUE(h.recorder.wait_for_count(100));
    for (const std::uint64_t session : {1000, 1015, 1016, 1099}) {
        SCOPED_TRACE(session);
        EXPECT_EQ(h.sent_for(session), std::vector<std::string>{R"({"kind":"end","reason":"full"})"});
    }
    EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
    EXPECT_EQ(h.recorder.seen().size(), 100u);
    EXPECT_EQ(h.driver->watched, std::vector<std::uint64_t>{9});
}

// The refusals waiting for a place are bounded too: past the bound the oldest waiting
// one is dropped. A waiting session that the share takes once a place frees, or that
// the service ends meanwhile, is not refused when its turn comes: the refusal would end
// the viewer just taken.
TEST(P2pShareSessions, AWaitingRefusalIsBoundedAndSparesASessionTakenMeanwhile) {
    P2pHarness h;
    h.full_share_holding_answers();
    const std::uint64_t out = cc::direct_share_refusals_at_once;
    const std::uint64_t waiting = cc::direct_share_refusals_queued + 1;  // one too many
    h.fill_refusals_out();
    for (std::uint64_t i = 0; i < waiting; ++i) h.watch_signal(2000 + i, 6000 + i);
    h.signal(9, 1, 5, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::unwatched);
    h.watch_signal(2001, 6001);  // now it has a place
    h.signal(2002, 1, 6002, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::unwatched);
    EXPECT_EQ(h.on_strand([&] { return h.driver->watched; }), (std::vector<std::uint64_t>{9, 2001}));
    h.release_answers();
    const std::size_t refused = out + waiting - 3;  // 2000 dropped, 2001 taken, 2002 ended
    ASSERT_TRUE(h.recorder.wait_for_count(refused));
    EXPECT_EQ(h.sent_for(2000 + waiting - 1), std::vector<std::string>{R"({"kind":"end","reason":"full"})"});
    EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
    EXPECT_EQ(h.recorder.seen().size(), refused);
    for (const std::uint64_t session : {2000, 2001, 2002}) {
        SCOPED_TRACE(session);
        EXPECT_TRUE(h.sent_for(session).empty());
    }
    EXPECT_TRUE(h.has_session(2001));
}

// The bound is the share's: a share started while the refusals of an earlier one are
// still out refuses its own viewers past its limit at once. The earlier share's waiting
// refusals go when it ends and are never sent (the service ended its sessions with it).
TEST(P2pShareSessions, ANewShareRefusesAtOnceWhileAnEarlierSharesRefusalsAreOut) {
    P2pHarness h;
    h.full_share_holding_answers();
    h.fill_refusals_out();
    h.watch_signal(2000, 6000);  // waits for a place
    EXPECT_FALSE(h.no_refusal_waits());
    h.on_strand([&] {
        h.client->stop_local_share(std::nullopt);
        oru::test::media_state(*h.client).share_sessions.erase(Snowflake{9});  // the share's viewers go with it
    });
    EXPECT_TRUE(h.no_refusal_waits()) << "the ended share's waiting refusal was kept";
    (void)h.hold_direct_share(1);
    h.watch_signal(3000, 7000);
    h.watch_signal(3001, 7001);  // past the new share's limit
    ASSERT_TRUE(h.recorder.wait_for_count(cc::direct_share_refusals_at_once + 1, 2s))
        << "the new share's viewer past its limit heard nothing";
    EXPECT_EQ(h.sent_for(3001), std::vector<std::string>{R"({"kind":"end","reason":"full"})"});
    h.release_answers();
    EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
    EXPECT_TRUE(h.sent_for(2000).empty());
    EXPECT_EQ(h.recorder.seen().size(), cc::direct_share_refusals_at_once + 1);
    EXPECT_EQ(h.driver->watched, (std::vector<std::uint64_t>{9, 3000}));
}

// The share is announced anew with another size while its refusals are out and one
// waits for a place: it is the same share. The waiting refusal is sent once a place
// frees, and those out keep their places, so a watch past the limit after the update
// waits as well.
TEST(P2pShareSessions, AShareAnnouncedAnewKeepsItsRefusals) {
    const auto full = std::vector<std::string>{R"({"kind":"end","reason":"full"})"};
    P2pHarness h;
    h.full_share_holding_answers();
    h.fill_refusals_out();
    h.watch_signal(2000, 6000);
    h.on_strand([&] { ++oru::test::media_state(*h.client).share_generation; });  // as the update's announce does
    h.watch_signal(2001, 6001);
    EXPECT_FALSE(h.recorder.wait_for_count(cc::direct_share_refusals_at_once + 1, 200ms))
        << "more refusals of the share out than its bound";
    h.release_answers();
    ASSERT_TRUE(h.recorder.wait_for_count(cc::direct_share_refusals_at_once + 2))
        << "a refusal waiting when the share was updated was dropped";
    EXPECT_EQ(h.sent_for(2000), full);
    EXPECT_EQ(h.sent_for(2001), full);
    EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
    EXPECT_EQ(h.recorder.seen().size(), cc::direct_share_refusals_at_once + 2);
}

// The user signs out while the share's refusals are out and one waits: the sign-out
// ends those out while it takes the session apart (here, while it leaves voice), and
// none of the waiting ones is started then. Signed in again, none of them is sent.
TEST(P2pShareSessions, ASignOutStartsNoWaitingRefusal) {
    oru::base::reset_log_limits();
    oru::test::LogCapture log("client_core::p2p", spdlog::level::debug, oru::test::LogCapture::Form::message);
    cc::ClientHooks hooks;
    // The leave lasts until the refusals out have ended with the session.
    hooks.leave_voice_channel = [](cc::ClientPtr client) -> asio::awaitable<void> {
        for (int i = 0; i < 250 && !oru::test::media_state(*client).share_refusals_out.empty(); ++i) {
            asio::steady_timer tick(co_await asio::this_coro::executor, 20ms);
            co_await tick.async_wait(asio::use_awaitable);
        }
    };
    {
        P2pHarness h({}, hooks);
        h.full_share_holding_answers();
        h.fill_refusals_out();
        h.watch_signal(2000, 6000);
        ASSERT_TRUE(h.recorder.wait_for_count(cc::direct_share_refusals_at_once));
        h.wait(h.client->sign_out(std::nullopt, false, false));
        EXPECT_TRUE(h.on_strand([&] { return oru::test::media_state(*h.client).share_refusals_out.empty(); }));
        EXPECT_TRUE(h.no_refusal_waits());
        h.release_answers();
        h.sign_in(h.recorder.server.url(""), "t", oru::test::test_user(1, "me"));
        (void)h.hold_direct_share(1);
        h.watch_signal(9, 5);
        h.watch_signal(3000, 7000);  // refused by the new sign-in's share
        ASSERT_TRUE(h.recorder.wait_for([](const auto& seen) {
            return std::ranges::any_of(seen,
                                       [](const auto& r) { return r.first.starts_with("POST /v1/voice/p2p/3000 "); });
        }));
        EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
        EXPECT_TRUE(h.sent_for(2000).empty());
    }
    EXPECT_EQ(log.count("p2p 2000: refusing"), 0u) << "a waiting refusal was started after the sign-out";
}

// A waiting refusal is the session's it was made in. While the sign-out takes the
// session apart (here, during its leave) none starts: neither that of a watch relayed
// meanwhile, which no session would carry, nor one left from before the sign-out once
// a session begun meanwhile is there to carry it in another sign-in's name.
TEST(P2pShareSessions, NoWaitingRefusalStartsWhileTheSignOutTakesTheSessionApart) {
    struct Case {
        const char* name;
        std::function<void(P2pHarness&, const cc::ClientPtr&)> during_leave;
    };
    const std::vector<Case> cases = {
        {"a watch refused during the leave",
         [](P2pHarness&, const cc::ClientPtr& client) {
             cc::handle_p2p_signal(
                 client, m::P2pSignal{Snowflake{2001}, Snowflake{10}, Snowflake{20}, Snowflake{1}, Snowflake{6001},
                                      std::nullopt, m::P2pSignalKind::watch, std::nullopt, std::nullopt});
         }},
        {"a session begun during the leave",
         [](P2pHarness& h, const cc::ClientPtr& client) {
             client->begin_session(h.recorder.server.url(""), "t2", oru::test::test_user(1, "me"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oru::base::reset_log_limits();
        oru::test::LogCapture log("client_core::p2p", spdlog::level::debug, oru::test::LogCapture::Form::message);
        auto during = std::make_shared<std::function<void(const cc::ClientPtr&)>>();
        cc::ClientHooks hooks;
        // The leave acts, then lasts until the refusals out when the session was taken
        // have ended with it.
        hooks.leave_voice_channel = [during](cc::ClientPtr client) -> asio::awaitable<void> {
            if (auto act = std::exchange(*during, nullptr)) act(client);
            const auto earlier_out = [&] {
                return std::ranges::any_of(oru::test::media_state(*client).share_refusals_out, [](const auto& out) {
                    return out.first.value >= 1000 && out.first.value < 1000 + cc::direct_share_refusals_at_once;
                });
            };
            for (int i = 0; i < 250 && earlier_out(); ++i) {
                asio::steady_timer tick(co_await asio::this_coro::executor, 20ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
        };
        {
            P2pHarness h({}, hooks);
            *during = [&](const cc::ClientPtr& client) { c.during_leave(h, client); };
            h.full_share_holding_answers();
            h.fill_refusals_out();
            h.watch_signal(2000, 6000);  // waits for a place
            EXPECT_TRUE(h.recorder.wait_for_count(cc::direct_share_refusals_at_once));
            h.wait(h.client->sign_out(std::nullopt, false, false));
            EXPECT_FALSE(h.recorder.wait_for(
                [](const auto& seen) {
                    return std::ranges::any_of(seen, [](const auto& r) {
                        return r.first.starts_with("POST /v1/voice/p2p/2000 ") ||
                               r.first.starts_with("POST /v1/voice/p2p/2001 ");
                    });
                },
                300ms))
                << "a waiting refusal was sent after the sign-out";
        }
        EXPECT_EQ(log.count("p2p 2000: refusing") + log.count("p2p 2001: refusing"), 0u)
            << "a waiting refusal was started after the sign-out";
    }
}

// A direct share started through the voice session in a connected call of channel 20
// of guild 10, its announce sent to `service`. At its end it lets every held request go
// and leaves the room (an empty stand-in) before the client ends: a close spawned while
// the runtime ends would never run.
struct AnnouncingShare {
    static cc::ClientHooks with_voice(const std::shared_ptr<cc::VoiceSession>& voice) {
        cc::ClientHooks hooks;
        hooks.voice_backend = voice;
        return hooks;
    }
    // `after_a_room_share`: a share through the room runs first, and the direct one replaces it.
    explicit AnnouncingShare(HeldService& held, bool after_a_room_share = false)
        : service(held), h({}, with_voice(voice)) {
        voice->set_share(std::make_shared<cc::VoiceShare>(*voice, media));
        h.sign_in(service.server.url(""), "t", oru::test::test_user(1, "me"));
        h.on_strand([&] {
            auto& state = oru::test::session_state(*voice);
            state.channel = cc::GuildChannel{Snowflake{10}, Snowflake{20}};
            state.connection_state = m::VoiceConnectionState::connected;
            state.voice_room = std::make_shared<cc::VoiceRoom>();
        });
        m::ShareSettings settings;
        settings.source_id = "7";
        settings.fps = 30;
        if (after_a_room_share) {
            auto room_share = asio::co_spawn(
                h.client->executor(), voice->share()->share_screen_in_voice(h.client, settings, m::StreamMode::server),
                asio::use_future);
            EXPECT_TRUE(room_share.get()) << "the room share did not start";
        }
        started = asio::co_spawn(h.client->executor(),
                                 voice->share()->share_screen_in_voice(h.client, settings, m::StreamMode::p2p),
                                 asio::use_future);
    }
    ~AnnouncingShare() {
        service.release(true);
        service.release(false);
        h.on_strand([&] { oru::test::session_state(*voice).voice_room.reset(); });
    }
    AnnouncingShare(const AnnouncingShare&) = delete;
    AnnouncingShare& operator=(const AnnouncingShare&) = delete;

    HeldService& service;
    std::shared_ptr<cc::VoiceSession> voice = std::make_shared<cc::VoiceSession>(cc::VoiceRoomConnector{});
    std::shared_ptr<StillMedia> media = std::make_shared<StillMedia>();
    P2pHarness h;
    std::future<std::expected<cc::ShareResult, m::ClientError>> started;
};

// A new share's first watches come before the service has answered its announce. Those
// past the viewers it serves are refused, so many out at once and the rest waiting: the
// answer neither drops the waiting ones nor hands those out to an earlier share, so a
// watch refused after the answer waits behind them.
TEST(P2pShareSessions, TheFirstRefusalsOfANewShareOutlastItsAnnouncesAnswer) {
    HeldService service;
    AnnouncingShare share(service);
    auto& h = share.h;
    auto& started = share.started;
    ASSERT_TRUE(service.wait_for([&] { return service.announced(); })) << "the share was not announced";
    for (std::uint64_t i = 0; i < cc::direct_share_viewer_ceiling; ++i) h.watch_signal(100 + i, 500 + i);
    h.fill_refusals_out();
    h.watch_signal(2000, 6000);  // these two wait for a place
    h.watch_signal(2001, 6001);
    ASSERT_TRUE(service.wait_for([&] { return service.signals() == cc::direct_share_refusals_at_once; }));
    service.release(true);
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    const auto result = started.get();
    ASSERT_TRUE(result) << m::client_error_text(result.error());
    h.watch_signal(3000, 7000);  // past the limit once the share is known
    EXPECT_FALSE(service.wait_for([&] { return service.signals() > cc::direct_share_refusals_at_once; }, 300ms))
        << "more refusals of the share out than its bound";
    service.release(false);
    const std::size_t refused = cc::direct_share_refusals_at_once + 3;
    EXPECT_TRUE(service.wait_for([&] { return service.signals() >= refused; }))
        << "a refusal waiting when the announce was answered was dropped";
    for (const std::uint64_t session : {2000, 2001, 3000}) {
        SCOPED_TRACE(session);
        EXPECT_EQ(service.signals(session), 1u);
    }
    EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
    EXPECT_EQ(service.signals(), refused);
    EXPECT_EQ(h.on_strand([&] { return h.driver->watched.size(); }), cc::direct_share_viewer_ceiling);
}

// The service relays a new share's first watches before it answers the share's
// announce, while the driver has no share to serve them. They wait, and go to the driver
// once it has the share, under what the answer makes known (the share's channel, its
// viewer limit); when the announce fails, each is refused once.
TEST(P2pShareSessions, WatchesRelayedBeforeTheAnnouncesAnswerWaitForTheShare) {
    struct Watch {
        std::uint64_t session;
        std::uint64_t viewer;
        std::uint64_t channel = 20;
    };
    struct Case {
        const char* name;
        bool announced;
        std::uint32_t max_viewers;
        std::vector<Watch> watches;
        std::vector<std::uint64_t> served;
        std::map<std::uint64_t, std::string> refused;  // session → the refusal's reason
        std::vector<Watch> ended = {};                 // sessions the service ends before its answer
        std::uint64_t churn = 0;  // watches the service ends at once, one after another, before its answer
        std::vector<std::uint64_t> refused_at_once = {};  // refused before the answer
    };
    // As many watches for another channel as the share could serve, then one for its own.
    std::vector<Watch> foreign_first;
    std::map<std::uint64_t, std::string> foreign_refused;
    std::vector<std::uint64_t> foreign_sessions;
    for (std::uint64_t i = 0; i < cc::direct_share_viewer_ceiling; ++i) {
        foreign_first.push_back({200 + i, 600 + i, 21});
        foreign_refused[200 + i] = "refused";
        foreign_sessions.push_back(200 + i);
    }
    foreign_first.push_back({100, 500});
    const std::vector<Case> cases = {
        {"served in the order they came", true, 0, {{100, 500}, {101, 501}}, {100, 101}, {}},
        {"a session named twice is served once", true, 0, {{100, 500}, {100, 500}}, {100}, {}},
        {"a viewer's re-watch replaces its waiting session", true, 0, {{100, 500}, {102, 500}}, {102}, {}},
        {"another channel than the announced one is refused at once",
         true,
         0,
         {{100, 500, 21}, {101, 501}},
         {101},
         {{100, "refused"}},
         {},
         0,
         {100}},
        {"watches for another channel take no place meanwhile",
         true,
         0,
         foreign_first,
         {100},
         foreign_refused,
         {},
         0,
         foreign_sessions},
        {"the announce fails after a watch for another channel",
         false,
         0,
         {{100, 500, 21}},
         {},
         {{100, "refused"}},
         {},
         0,
         {100}},
        {"past the limit the answer names", true, 1, {{100, 500}, {101, 501}}, {100}, {{101, "full"}}},
        {"the announce fails", false, 0, {{100, 500}, {101, 501}}, {}, {{100, "refused"}, {101, "refused"}}},
        {"a session the service ended meanwhile", true, 0, {{100, 500}, {101, 501}}, {101}, {}, {{100, 500}}},
        {"watches ended meanwhile, one after another, keep no place", true, 0, {{100, 500}}, {100}, {}, {}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldService service;
        service.release(false);  // only the announce is held
        if (c.announced) {
            m::P2pStreamResponse answer;
            answer.state.guild_id = Snowflake{10};
            answer.state.channel_id = Snowflake{20};
            answer.state.user_id = Snowflake{1};
            answer.max_viewers = c.max_viewers;
            service.announce_body = oru::json::to_text(answer);
        } else {
            service.announce_status = "403 Forbidden";
            service.announce_body = R"({"code":50013,"message":"Missing Permissions"})";
        }
        AnnouncingShare share(service);
        auto& h = share.h;
        auto& started = share.started;
        ASSERT_TRUE(service.wait_for([&] { return service.announced(); })) << "the share was not announced";
        for (const auto& w : c.watches) h.watch_signal(w.session, w.viewer, 10, w.channel);
        for (const auto& w : c.ended)
            h.signal(w.session, 1, w.viewer, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::unwatched);
        for (std::uint64_t i = 0; i < c.churn; ++i) {
            h.watch_signal(2000 + i, 3000 + i, 10, 20);
            h.signal(2000 + i, 1, 3000 + i, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::unwatched);
        }
        for (const auto session : c.refused_at_once)
            EXPECT_TRUE(service.wait_for([&] { return service.signals(session) == 1; })) << session;
        EXPECT_LE(h.on_strand([&] {
            const auto& held = oru::test::media_state(*h.client).share_watches_held;
            return held ? held->watches.size() : std::size_t{0};
        }),
                  c.watches.size() + 1)
            << "the viewers waiting for the share are at most those still watching";
        EXPECT_TRUE(h.on_strand([&] { return h.driver->watched.empty() && h.driver->refused.empty(); }))
            << "a viewer was handed to the driver before it had the share";
        service.release(true);
        ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(started.get().has_value(), c.announced);
        EXPECT_EQ(h.on_strand([&] { return h.driver->watched; }), c.served);
        EXPECT_TRUE(h.on_strand([&] { return h.driver->refused; }).empty())
            << "the driver was handed a viewer it had no share for";
        EXPECT_EQ(h.refusals_left_after_a_while(), 0u);
        for (const auto& w : c.watches) {
            SCOPED_TRACE(w.session);
            const auto sent = service.signal_bodies(w.session);
            const auto refused = c.refused.find(w.session);
            if (refused == c.refused.end()) {
                EXPECT_TRUE(sent.empty());
                continue;
            }
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_NE(sent[0].find(fmt::format(R"("reason":"{}")", refused->second)), std::string::npos) << sent[0];
            EXPECT_FALSE(h.has_session(w.session));
        }
        for (const auto session : c.served) EXPECT_TRUE(h.has_session(session)) << session;
    }
}

// However a new share's announce ends, the watches it held are settled: here the driver
// fails as it is given the share. The held viewer is refused once, and a later watch is
// not held for a share that never came. Nothing of the share is left: not its record,
// nor its capture, nor its lease at the service.
TEST(P2pShareSessions, AnAnnounceLeftByAnExceptionRefusesTheWatchesItHeld) {
    HeldService service;
    service.release(false);  // only the announce is held
    m::P2pStreamResponse answer;
    answer.state.guild_id = Snowflake{10};
    answer.state.channel_id = Snowflake{20};
    answer.state.user_id = Snowflake{1};
    service.announce_body = oru::json::to_text(answer);
    AnnouncingShare share(service);
    auto& h = share.h;
    h.on_strand([&] { h.driver->fail_to_take_share = true; });
    ASSERT_TRUE(service.wait_for([&] { return service.announced(); })) << "the share was not announced";
    h.watch_signal(100, 500);
    service.release(true);
    ASSERT_EQ(share.started.wait_for(10s), std::future_status::ready);
    EXPECT_THROW((void)share.started.get(), std::runtime_error);
    ASSERT_TRUE(service.wait_for([&] { return service.signals(100) == 1; })) << "the held viewer heard nothing";
    EXPECT_NE(service.signal_bodies(100)[0].find(R"("reason":"refused")"), std::string::npos);
    EXPECT_FALSE(h.on_strand([&] { return oru::test::media_state(*h.client).share_watches_held.has_value(); }));
    EXPECT_FALSE(h.on_strand([&] { return oru::test::media_state(*h.client).local_share.has_value(); }))
        << "the share the driver never took is still recorded";
    EXPECT_EQ(share.media->stops->load(), 1) << "the capture was not stopped once";
    EXPECT_TRUE(service.wait_for([&] {
        std::lock_guard lock(service.mutex);
        return std::ranges::count(service.lines, std::string("DELETE /v1/channels/20/voice/p2p HTTP/1.1")) == 1;
    })) << "the service still holds the share";
    h.watch_signal(101, 501);
    EXPECT_EQ(h.on_strand([&] { return h.driver->refused; }), std::vector<std::uint64_t>{101})
        << "a later watch was held for the share that never came";
}

// A direct share that replaced a running one and whose announce then ends in an
// exception leaves nothing shared: the page hears that the earlier share ended.
TEST(P2pShareSessions, AnAnnounceLeftByAnExceptionTellsThePageTheReplacedShareEnded) {
    HeldService service;
    service.release(false);
    m::P2pStreamResponse answer;
    answer.state.guild_id = Snowflake{10};
    answer.state.channel_id = Snowflake{20};
    answer.state.user_id = Snowflake{1};
    service.announce_body = oru::json::to_text(answer);
    AnnouncingShare share(service, true);
    auto& h = share.h;
    h.on_strand([&] { h.driver->fail_to_take_share = true; });
    ASSERT_TRUE(service.wait_for([&] { return service.announced(); })) << "the share was not announced";
    service.release(true);
    ASSERT_EQ(share.started.wait_for(10s), std::future_status::ready);
    EXPECT_THROW((void)share.started.get(), std::runtime_error);
    EXPECT_EQ(share.media->stops->load(), 2) << "the room share and the direct capture are not both stopped";
    const auto states = h.events_of(cc::ClientEventKind::shareState);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(std::get<m::ShareState>(states[0].payload).sharing);
    EXPECT_EQ(std::get<m::ShareState>(states[1].payload), m::ShareState{}) << "the page still shows the room share";
}

// The sharer offered session 50 before the service answered our watch, and a watch of
// our own share then names 50: it is our session, not a viewer of the share, in the
// share's channel or another. Nothing is refused or served, and the watch registers in 50.
TEST(P2pShareSessions, AWatchInASessionOfferedToOurWatchIsIgnored) {
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    for (const std::uint64_t channel : {20, 998}) {
        SCOPED_TRACE(channel);
        P2pHarness h;
        (void)h.hold_direct_share();
        h.recorder.answer("200 OK", R"({"sessionId":"50","sharerId":"5","iceServers":[]})");
        h.recorder.while_answering = [&] {
            h.signal(50, 5, 1, m::P2pSignalKind::offer, "v=0");
            h.watch_signal(50, 9, 10, channel);
        };
        ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false)));
        h.recorder.while_answering = nullptr;
        const auto record =
            h.on_strand([&] { return oru::test::media_state(*h.client).share_sessions.at(Snowflake{50}); });
        EXPECT_TRUE(record.as_viewer);
        EXPECT_EQ(record.sharer_id, Snowflake{5});
        EXPECT_TRUE(h.on_strand([&] { return h.driver->watched; }).empty());
        EXPECT_FALSE(h.recorder.wait_for_count(2, 200ms)) << "our own session was refused at the service";
        EXPECT_TRUE(h.sent_for(50).empty());
    }
}

// While the service has not answered our watch of member 5, the sharer sends a
// candidate (it may come before its offer), then offers session after session and ends
// others: so many of each are kept, no more. The session the service then names runs
// the watch; the other offered ones end in the driver.
TEST(P2pWatch, ASharerOfferingManySessionsBeforeTheAnswerHasABoundedNumberTaken) {
    P2pHarness h;
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    h.recorder.answer("200 OK", R"({"sessionId":"100","sharerId":"5","iceServers":[]})");
    std::pair<std::size_t, std::size_t> held{};
    h.recorder.while_answering = [&] {
        h.signal(100, 5, 1, m::P2pSignalKind::candidate, R"({"candidate":"c"})");
        for (std::uint64_t i = 0; i < 50; ++i) {
            h.signal(100 + i, 5, 1, m::P2pSignalKind::offer, "v=0");
            h.signal(300 + i, 5, 1, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::stopped);
        }
        held = oru::test::on_client_strand(*h.client, [&] {
            const auto& asked = oru::test::media_state(*h.client).direct_watches_asked.at(Snowflake{5});
            return std::make_pair(asked->offered.size(), asked->ended.size());
        });
    };
    ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false)));
    h.recorder.while_answering = nullptr;
    EXPECT_EQ(held.first, cc::direct_watch_early_offers);
    EXPECT_EQ(held.second, cc::direct_watch_early_offers);
    const auto calls = h.on_strand([&] { return h.driver->calls; });
    const auto count = [&](const std::string& prefix) {
        return std::ranges::count_if(calls, [&](const std::string& c) { return c.starts_with(prefix); });
    };
    EXPECT_EQ(count("candidate 100"), 1);
    EXPECT_EQ(count("offer "), static_cast<std::ptrdiff_t>(cc::direct_watch_early_offers));
    EXPECT_EQ(count("offer 100"), 1);
    EXPECT_EQ(count("offer 149"), 0);
    for (std::uint64_t id = 101; id < 100 + cc::direct_watch_early_offers; ++id)
        EXPECT_EQ(count(fmt::format("end {} Unwatched false", id)), 1) << id;
    EXPECT_EQ(count("end 100 "), 0);
    EXPECT_TRUE(h.has_session(100));
}

// The ends of other sessions fill their bound before the sharer offers session 100
// early and ends it; the service then names 100: the watch must not begin in it.
TEST(P2pWatch, TheEndOfAnEarlyOfferedSessionIsKeptPastTheBoundOfOtherEnds) {
    P2pHarness h;
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    h.recorder.answer("200 OK", R"({"sessionId":"100","sharerId":"5","iceServers":[]})");
    h.recorder.while_answering = [&] {
        for (std::uint64_t i = 0; i < cc::direct_watch_early_offers; ++i)
            h.signal(300 + i, 5, 1, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::stopped);
        h.signal(100, 5, 1, m::P2pSignalKind::offer, "v=0");
        h.signal(100, 5, 1, m::P2pSignalKind::end, std::nullopt, m::P2pEndReason::stopped);
    };
    const auto watched = h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false));
    h.recorder.while_answering = nullptr;
    EXPECT_FALSE(watched.has_value()) << "the watch began in a session the sharer had ended";
    EXPECT_FALSE(h.has_session(100));
    EXPECT_FALSE(
        h.on_strand([&] { return oru::test::media_state(*h.client).voice.watched_streams.contains(Snowflake{5}); }));
}

// The service names the same session again for a re-watch of the member: the wait
// for the sharer's offer is the new watch's own, and the first watch's timer ends
// nothing of it. Without an offer the new watch still ends once its own wait is over.
TEST(P2pWatch, ARewatchInTheSameSessionWaitsForItsOwnOffer) {
    P2pHarness h;
    const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
    h.recorder.answer("200 OK", R"({"sessionId":"31","sharerId":"5","iceServers":[]})");
    ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false, 400ms)));
    std::this_thread::sleep_for(250ms);
    const auto again = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false, 400ms)));
    h.recorder.answer_raw("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    std::this_thread::sleep_until(again + 300ms);  // the first watch's wait is long over
    EXPECT_TRUE(h.events_of(cc::ClientEventKind::p2pWatchEnded).empty()) << "the first watch's timer ended the second";
    EXPECT_TRUE(h.has_session(31));
    for (int i = 0; i < 100 && h.events_of(cc::ClientEventKind::p2pWatchEnded).empty(); ++i)
        std::this_thread::sleep_for(20ms);  // bounded
    EXPECT_EQ(h.events_of(cc::ClientEventKind::p2pWatchEnded).size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - again, 400ms);
}

// A registered watch whose sharer never offers does not show "watching" for good: once
// the wait is over it ends as unreachable (the page's failed watch), the driver lets go
// of the session and the service hears of the failure. A sharer who offers in time, or
// offered before the service's answer, keeps the watch.
TEST(P2pWatch, AWatchWithoutTheSharersOfferEndsOnceTheWaitIsOver) {
    enum class Offer { never, in_time, before_the_answer };
    for (const auto offer : {Offer::never, Offer::in_time, Offer::before_the_answer}) {
        SCOPED_TRACE(static_cast<int>(offer));
        P2pHarness h;
        const auto in_voice = std::make_optional(std::make_pair(Snowflake{10}, Snowflake{20}));
        const auto offer_31 = [&] {
            oru::test::on_client_strand(*h.client, [&] {
                cc::handle_p2p_signal(
                    h.client, m::P2pSignal{Snowflake{31}, Snowflake{10}, Snowflake{20}, Snowflake{5}, Snowflake{1},
                                           std::nullopt, m::P2pSignalKind::offer, "v=0", std::nullopt});
            });
        };
        h.recorder.answer("200 OK", R"({"sessionId":"31","sharerId":"5","iceServers":[]})");
        if (offer == Offer::before_the_answer) h.recorder.while_answering = offer_31;
        ASSERT_TRUE(h.wait(cc::request_p2p_watch(h.client, Snowflake{5}, in_voice, false, 100ms)));
        h.recorder.while_answering = nullptr;
        h.recorder.answer_raw("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        if (offer == Offer::in_time) offer_31();
        if (offer == Offer::never) {
            ASSERT_TRUE(h.recorder.wait_for_count(2));
            EXPECT_EQ(h.sent_for(31), std::vector<std::string>{R"({"kind":"failed","reason":"unreachable"})"});
            for (int i = 0; i < 250 && h.has_session(31); ++i) std::this_thread::sleep_for(20ms);  // bounded
            EXPECT_FALSE(h.has_session(31));
            const auto calls = oru::test::on_client_strand(*h.client, [&] { return h.driver->calls; });
            EXPECT_EQ(calls.back(), "end 31 Unreachable true");
            EXPECT_FALSE(oru::test::on_client_strand(*h.client, [&] {
                return oru::test::media_state(*h.client).voice.watched_streams.contains(Snowflake{5});
            }));
            const auto ended = h.events_of(cc::ClientEventKind::p2pWatchEnded);
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(std::get<m::RawJson>(ended[0].payload).text,
                      R"({"userId":"5","reason":"unreachable","failed":true})");
            continue;
        }
        std::this_thread::sleep_for(300ms);  // well past the wait
        EXPECT_TRUE(h.has_session(31));
        EXPECT_TRUE(h.sent_for(31).empty());
        EXPECT_TRUE(h.events_of(cc::ClientEventKind::p2pWatchEnded).empty());
        EXPECT_TRUE(oru::test::on_client_strand(
            *h.client, [&] { return oru::test::media_state(*h.client).voice.watched_streams.contains(Snowflake{5}); }));
    }
}

// Whether the announced share is already shown is read from this device's own record in
// the share's channel: the account's other desktop, or the connection a rejoin replaced,
// may be listed ahead of it, and what they show is not this share.
TEST(P2pCarryWait, TheSharesStateIsThisConnectionsRecord) {
    struct Record {
        std::optional<std::uint64_t> connection;  // 90: the other desktop's
        bool streams;                             // the share, started as answered
    };
    const struct Case {
        const char* what;
        std::optional<std::uint64_t> current;  // 76 was this device's before
        std::vector<Record> listed;
        bool shown;
    } cases[] = {
        {"behind the other desktop's record", 77, {{90, false}, {77, true}}, true},
        {"no connection known, behind the other desktop's record", std::nullopt, {{90, false}, {{}, true}}, true},
        {"behind the replaced connection's record", 77, {{76, false}, {77, true}}, true},
        {"the replaced connection's record shows it, the current one's does not", 77, {{76, true}, {77, false}}, false},
        {"only the other desktop's record shows it", 77, {{90, true}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        P2pHarness h;
        const auto waiting = oru::test::on_client_strand(*h.client, [&] {
            auto& media = oru::test::media_state(*h.client);
            media.session.own_connection_ids = {76};
            if (c.current) media.session.record_connection_id(Snowflake{*c.current});
            h.client->with_store([&](cc::Store& store) {
                auto& records = store.guilds[Snowflake{10}].voice_states;
                for (const auto& r : c.listed) {
                    m::VoiceState v;
                    v.guild_id = Snowflake{10};
                    v.channel_id = Snowflake{20};
                    v.user_id = Snowflake{1};
                    if (r.connection) v.connection_id = Snowflake{*r.connection};
                    if (r.streams) v.stream = m::StreamInfo{m::StreamMode::p2p, false, false, 1280, 720, 5000};
                    records.push_back(v);
                }
                return 0;
            });
            media.local_share = cc::DirectShareState{};
            media.local_share->guild_id = Snowflake{10};
            media.local_share->channel_id = Snowflake{20};
            ++media.share_generation;
            m::VoiceState answered =
                h.client->with_store([](cc::Store& store) { return store.guilds[Snowflake{10}].voice_states.back(); });
            answered.stream = m::StreamInfo{m::StreamMode::p2p, false, false, 1280, 720, 5000};
            cc::await_direct_share_carried(*h.client, answered, 10s);
            return media.share_not_yet_carried.has_value();
        });
        EXPECT_EQ(waiting, !c.shown);
    }
}

// Only this connection's state ends the running direct share: the account's other
// desktop leaving, moving or sitting in the share's channel, or the late removal of the
// connection a rejoin replaced, leaves it running. Before the connection is known, a
// state naming none is taken as this device's.
TEST(P2pCarryWait, OnlyThisConnectionsStateEndsTheShare) {
    const struct Case {
        const char* what;
        std::optional<std::uint64_t> current;  // 76 was this device's before
        std::optional<std::uint64_t> connection;
        std::optional<std::uint64_t> channel;  // the share runs in 20
        bool ended;
    } cases[] = {
        {"the other desktop leaves voice", 77, 90, std::nullopt, false},
        {"the other desktop in another channel", 77, 90, 30, false},
        {"the other desktop in the share's channel without a stream", 77, 90, 20, false},
        {"the replaced connection leaves", 77, 76, std::nullopt, false},
        {"this connection leaves", 77, 77, std::nullopt, true},
        {"a state naming no connection leaves", 77, std::nullopt, std::nullopt, true},
        {"a state naming no connection in the share's channel without a stream", 77, std::nullopt, 20, true},
        {"this connection in the share's channel without a stream", 77, 77, 20, true},
        {"no connection known, the other desktop leaves", std::nullopt, 90, std::nullopt, false},
        {"no connection known, a state naming none leaves", std::nullopt, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        P2pHarness h;
        const auto running = oru::test::on_client_strand(*h.client, [&] {
            auto& media = oru::test::media_state(*h.client);
            media.session.own_connection_ids = {76};
            if (c.current) media.session.record_connection_id(Snowflake{*c.current});
            media.local_share = cc::DirectShareState{};
            media.local_share->guild_id = Snowflake{10};
            media.local_share->channel_id = Snowflake{20};
            ++media.share_generation;
            media.share_not_yet_carried.reset();
            m::VoiceState v;
            v.guild_id = Snowflake{10};
            if (c.channel) v.channel_id = Snowflake{*c.channel};
            v.user_id = Snowflake{1};
            if (c.connection) v.connection_id = Snowflake{*c.connection};
            cc::end_direct_share_not_carried(*h.client, v);
            return media.local_share.has_value();
        });
        EXPECT_EQ(running, !c.ended);
    }
}

// The wait for the state that shows an announced share is bounded: a share whose
// carrying state never comes is then ended by the next state without it, not kept for
// ever. A later announce's wait is not cut short by an earlier one's bound.
TEST(P2pCarryWait, TheWaitForTheSharesStateRunsOut) {
    P2pHarness h;
    m::VoiceState answered;
    answered.guild_id = Snowflake{10};
    answered.channel_id = Snowflake{20};
    answered.user_id = Snowflake{1};
    answered.stream = m::StreamInfo{m::StreamMode::p2p, false, false, 1280, 720, 5000};
    const auto announce = [&](std::chrono::milliseconds bound) {
        return oru::test::on_client_strand(*h.client, [&] {
            auto& media = oru::test::media_state(*h.client);
            media.local_share = cc::DirectShareState{};
            media.local_share->guild_id = Snowflake{10};
            media.local_share->channel_id = Snowflake{20};
            ++media.share_generation;
            cc::await_direct_share_carried(*h.client, answered, bound);
            return media.share_generation;
        });
    };
    const auto armed = [&] {
        return oru::test::on_client_strand(*h.client, [&] {
            const auto& waiting = oru::test::media_state(*h.client).share_not_yet_carried;
            return waiting ? std::optional(waiting->generation) : std::nullopt;
        });
    };
    // The user's desktop state in the share's channel with no stream.
    m::VoiceState cleared = answered;
    cleared.stream.reset();
    const auto cleared_ends_the_share = [&] {
        return oru::test::on_client_strand(*h.client, [&] {
            cc::end_direct_share_not_carried(*h.client, cleared);
            return !oru::test::media_state(*h.client).local_share.has_value();
        });
    };
    const auto first = announce(40ms);
    EXPECT_EQ(armed(), first);
    const auto second = announce(10s);
    // A timer of the runtime set now to run out after the first bound does so after the
    // first bound's own; the turn of the strand it ends with comes after that bound's end.
    h.wait([]() -> asio::awaitable<void> {
        asio::steady_timer after(co_await asio::this_coro::executor, 80ms);
        co_await after.async_wait(asio::use_awaitable);
    }());
    EXPECT_EQ(armed(), second) << "an earlier announce's bound ended a later wait";
    EXPECT_FALSE(cleared_ends_the_share());
    (void)announce(30ms);
    for (int i = 0; i < 250 && armed(); ++i) std::this_thread::sleep_for(10ms);  // bounded
    EXPECT_EQ(armed(), std::nullopt);
    EXPECT_TRUE(cleared_ends_the_share());
}

}  // namespace
