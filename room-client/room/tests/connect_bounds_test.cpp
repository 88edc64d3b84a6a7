// The room's connect against a signalling server of our own that answers each join
// with more participants than the client builds: every attempt ends at once, and the
// connect fails with an error that names the bound instead of at the join's time limit.

#include "oru/room/room/room.hpp"

#include "../../signal_client/tests/hostile_signal_server.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../../base/tests/resident_memory.hpp"
#include "oru/base/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <malloc.h>
#include <functional>

namespace oru::room::room {
namespace {

namespace asio = boost::asio;
using signal_client::testing::HostileSignalServer;
using signal_client::testing::join_answer;
using signal_client::testing::join_record;

// Room::connect's result, and how long it took.
struct ConnectOutcome {
    std::expected<Room::Connected, RoomError> result;
    std::chrono::milliseconds took;
};

ConnectOutcome connect_room(const HostileSignalServer& server, const RoomConnectOptions& options) {
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    auto joined =
        oru::test::run(io, [&]() -> asio::awaitable<std::optional<std::expected<Room::Connected, RoomError>>> {
            auto connecting =
                Room::connect(server.url(), "token", options, webrtc_binding::PeerConnectionFactory{nullptr});
            auto result = co_await std::move(connecting);
            co_return std::move(result);
        }());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return {std::move(*joined), took};
}

TEST(RoomConnectBounds, AJoinAnswerOverTheParticipantBoundFailsTheConnectAtOnceNamingTheBound) {
    HostileSignalServer server({join_answer(proto::max_listed_participants + 1)});
    RoomConnectOptions options;
    // The two-connection path opens no peer connection before the join, so no media
    // library is needed to reach the answer.
    options.single_pc_mode = false;
    auto [joined, took] = connect_room(server, options);
    ASSERT_FALSE(joined);
    const auto text = joined.error().text();
    std::printf(
        "[figure] a join answer of %zu participants: the room's connect failed after %lld ms and %d "
        "attempts: %s\n",
        proto::max_listed_participants + 1, static_cast<long long>(took.count()), server.upgrades(), text.c_str());
    // At once: four attempts with their back-off, each refused as soon as the answer is
    // read (2 s under the thread sanitizer on a loaded machine), not a wait for a timeout.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_NE(text.find("failed to decode messages from server: "), std::string::npos) << text;
    EXPECT_NE(text.find("more than the 10000 elements accepted"), std::string::npos) << text;
    EXPECT_EQ(static_cast<std::uint64_t>(server.upgrades()), join_attempts(options.join_retries));
}

// What of a join answer the engine bounds itself: the joining participant's own
// record, which the room keeps as long as the others'. Each refusal ends every attempt
// at once with the bound it passed, before any connection is made (there is no media
// library here to make one).
TEST(RoomConnectBounds, AJoinAnswerOverTheEngineBoundsFailsTheConnectAtOnceNamingTheBound) {
    const struct {
        const char* name;
        std::function<void(proto::JoinResponse&)> fill;
        std::string error;
    } cases[] = {
        {"its own record's metadata", [](auto& j) { j.participant->metadata.assign(70000, 'm'); },
         "participant self has 70000 bytes of metadata, more than the 65536 accepted"},
        {"its own record's tracks",
         [](auto& j) {
             j.participant->tracks.resize(40);
             j.participant->data_tracks.resize(25);
         },
         "participant self has 65 tracks, more than the 64 accepted"},
        {"its own track's name", [](auto& j) { j.participant->tracks.push_back({.name = std::string(1500000, 'n')}); },
         "participant self has a track with 1500000 bytes of name, more than the 1024 accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto join = join_record(2);
        c.fill(join);
        HostileSignalServer server({join_answer(std::move(join))});
        RoomConnectOptions options;
        options.single_pc_mode = false;
        auto [joined, took] = connect_room(server, options);
        ASSERT_FALSE(joined);
        const auto text = joined.error().text();
        std::printf("[figure] a join answer over the bound of %s: the connect failed after %lld ms and %d attempts\n",
                    c.name, static_cast<long long>(took.count()), server.upgrades());
        EXPECT_EQ(text, "engine: internal error: " + c.error);
        // At once: the four attempts each waited out a 5 s join timeout before; a sanitizer
        // takes seconds to decode the largest answers four times.
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(static_cast<std::uint64_t>(server.upgrades()), join_attempts(options.join_retries));
        EXPECT_LT(text.size(), 200u) << "no text of the server's is quoted whole";
    }
}

// What a room's connect to a server that sends `answer` raises the process's peak by,
// in MiB, with the engine's debug lines at `level`; the connect must fail for want of
// its own record, just after the debug line and before any connection is made (there
// is no media library here to make one).
double join_peak_mib(const proto::Bytes& answer, spdlog::level::level_enum level) {
    auto log = base::logger("rtc_engine::rtc_session");
    const auto was = log->level();
    log->set_level(level);
    HostileSignalServer server({answer});
    RoomConnectOptions options;
    options.single_pc_mode = false;
    options.join_retries = 0;
    // What earlier connects freed stays resident, and a text made from it would not
    // raise the peak: freed memory goes back first, and every large block is mapped
    // afresh.
    ::malloc_trim(0);
    ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
    oru::test::reset_resident_peak();
    const double before = oru::test::resident_mib("VmHWM");
    auto [joined, took] = connect_room(server, options);
    const double peak = oru::test::resident_mib("VmHWM");
    log->set_level(was);
    EXPECT_FALSE(joined);
    if (!joined) {
        EXPECT_NE(joined.error().text().find("Join response missing participant info"), std::string::npos)
            << "the join never came past its debug line: " << joined.error().text();
    }
    return peak - before;
}

// A large join answer with debug lines off: its text form, many times its size, is
// never made. Only the process's peak says whether it was, beside the same join with
// the debug line on in the same process, which makes it.
TEST(RoomConnectBounds, ALargeJoinAnswerIsNotMadeIntoTextWithoutADebugLine) {
    if (oru::test::resident_mib("VmHWM") < 0) GTEST_SKIP() << "no resident figures in a sanitized build";
    // A control character prints as an escape of six bytes.
    auto join = join_record(0);
    join.room->metadata.assign(512 << 10, '\x1f');
    join.participant.reset();
    const auto answer = join_answer(std::move(join));
    const double answer_mib = static_cast<double>(answer.size()) / (1 << 20);
    // The first connect of the process touches code, stacks and arenas the others reuse.
    (void)join_peak_mib(answer, spdlog::level::info);
    const double quiet = join_peak_mib(answer, spdlog::level::info);
    const double shown = join_peak_mib(answer, spdlog::level::debug);
    std::printf("[figure] a join answer of %.2f MiB: the peak rose %.1f MiB with debug lines off, %.1f MiB on\n",
                answer_mib, quiet, shown);
    // The text is six times the answer's size and grows to it, so the debug line shows
    // in the peak (3.8-3.9 MiB measured alone, 6.3-6.7 MiB after the suite's others)...
    const double text = shown - quiet;
    EXPECT_GT(text, 4 * answer_mib) << "MiB with debug lines off " << quiet << ", on " << shown;
    // ...and without it the join takes less than a text: the answer read, decoded and
    // kept (1.3-1.5 MiB alone, 2.0 MiB in the suite; 5.3 MiB with a text made and let
    // go).
    EXPECT_LT(quiet, text) << "MiB with debug lines off " << quiet << ", on " << shown;
}

// A join answer whose own record is missing, or names no valid participant sid, gives
// the room nothing to name the local participant by: every attempt is refused, and the
// connect ends without a room.
TEST(RoomConnectBounds, AJoinAnswerWithoutAValidLocalSidEndsWithoutARoom) {
    const struct {
        const char* name;
        std::optional<std::string> sid;
    } cases[] = {{"no record", std::nullopt},
                 {"an empty sid", ""},
                 {"the bare prefix", "PA"},
                 {"another prefix", "XX_self"},
                 {"a lower-case prefix", "pa_self"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto join = join_record(1);
        if (c.sid)
            join.participant->sid = *c.sid;
        else
            join.participant.reset();
        HostileSignalServer server({join_answer(std::move(join))});
        RoomConnectOptions options;
        options.single_pc_mode = false;
        options.join_retries = 0;
        auto [joined, took] = connect_room(server, options);
        ASSERT_FALSE(joined) << "a room was built";
        EXPECT_EQ(joined.error().text(), "engine: internal error: Join response missing participant info");
        EXPECT_EQ(server.upgrades(), 1);
    }
}
}  // namespace
}  // namespace oru::room::room
