// Gateway frames as JSON text, decoded and applied to the client's store, next to the
// decoding alone: events per second on one core. Then the same path for the small and
// the big account of the apply benches (the big one: 200 guilds, 100,000 members, one
// guild of 50,000), fed their stream of events as the gateway sends it; prints the
// medians of both and how much slower the big account is.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "oru/base/clock.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/credentials.hpp"
#include "oru/client_core/gateway/connection.hpp"
#include "oru/client_core/gateway/supervisor.hpp"
#include "oru/codec/gateway/dispatch.hpp"
#include "oru/codec/gateway/events.hpp"
#include "oru/codec/gateway/frames.hpp"
#include "oru/json/writer.hpp"

#include "account.hpp"
#include "medians.hpp"

namespace cc = oru::client_core;
namespace gw = oru::client_core::gateway;
namespace m = oru::model;

namespace {

// A mix of message creates, reactions and typing, with rising sequence numbers.
std::vector<std::string> frames(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto seq = i + 1;
        const auto id = 1'000'000 + i;
        switch (i % 3) {
            case 0:
                out.push_back(fmt::format(
                    R"({{"op":"dispatch","d":{{"seq":{},"event":{{"t":"messageCreate","d":{{"id":"{}","channelId":"200","authorId":"2","content":"hello there {}","attachments":[],"mentions":[]}}}}}}}})",
                    seq, id, i));
                break;
            case 1:
                out.push_back(fmt::format(
                    R"({{"op":"dispatch","d":{{"seq":{},"event":{{"t":"messageReactionAdd","d":{{"channelId":"200","messageId":"{}","userId":"2","emoji":{{"id":null,"name":"x"}}}}}}}}}})",
                    seq, id - 1));
                break;
            default:
                out.push_back(fmt::format(
                    R"({{"op":"dispatch","d":{{"seq":{},"event":{{"t":"typingStart","d":{{"channelId":"200","userId":"2"}}}}}}}})",
                    seq));
        }
    }
    return out;
}

void decode_only(benchmark::State& state) {
    const auto input = frames(3000);
    for (auto _ : state) {
        for (const auto& text : input) {
            auto frame = gw::read_gateway_message(text);
            benchmark::DoNotOptimize(frame);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(decode_only);

// Reference: the same frames read as a value tree first, then the dispatch's event
// read from the tree.
void decode_through_tree(benchmark::State& state) {
    const auto input = frames(3000);
    for (auto _ : state) {
        for (const auto& text : input) {
            auto frame = oru::codec::read_gateway_frame(text);
            auto& d = std::get<oru::json::Value>(frame->payload);
            auto raw = oru::json::Codec<oru::codec::RawEvent>::read(std::move(*d.find("event")));
            auto event = oru::codec::decode_event(std::move(*raw));
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(decode_through_tree);

// A client in a folder of its own under /tmp (removed by the caller), its credentials
// in memory.
cc::ClientPtr bench_client(boost::asio::io_context& io, std::filesystem::path& data) {
    char tmpl[] = "/tmp/oru-bench-XXXXXX";
    data = ::mkdtemp(tmpl);
    return cc::Client::create(cc::client_config_in("Oru", data, std::make_shared<cc::MemoryCredentialStore>()),
                              io.get_executor())
        .value();
}

// With `subscribed`, the events also go to one subscriber, as in a running shell (its
// events bridge), which takes them after every round.
void decode_and_apply_with(benchmark::State& state, bool subscribed) {
    boost::asio::io_context io;
    std::filesystem::path data;
    auto client = bench_client(io, data);
    m::User me;
    me.id = m::Snowflake{1};
    me.username = "me";
    client->begin_session("http://127.0.0.1:1", "t", me);
    const auto generation = client->generation_counter();
    client->with_store([](cc::Store& s) { s.ensure_channel_cache(m::Snowflake{200}); });
    const auto input = frames(3000);
    oru::base::ManualClock clock;
    std::uint64_t undecodable = 0;
    std::optional<cc::EventReceiver> events;
    if (subscribed) events = client->subscribe_events();
    std::uint64_t received = 0;
    for (auto _ : state) {
        gw::SessionState session;  // fresh sequence numbers every round
        gw::Connection conn(session, clock, gw::Timings{}, [] { return 0.5; });
        for (const auto& text : input) {
            auto step = conn.on_text(text);
            for (auto& action : step.actions)
                if (auto* apply = std::get_if<gw::ApplyEvent>(&action))
                    gw::apply_dispatch(*client, generation, std::move(apply->event));
            conn.reuse(std::move(step));  // as the gateway's driver does
        }
        undecodable += session.undecodable_frames;
        if (events)
            while (events->try_receive()) ++received;
    }
    if (subscribed) state.counters["received"] = static_cast<double>(received);
    // Must stay 0: a frame that did not decode would make the path look faster than it is.
    state.counters["undecodable"] = static_cast<double>(undecodable);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    std::filesystem::remove_all(data);
}
void decode_and_apply(benchmark::State& state) { decode_and_apply_with(state, false); }
BENCHMARK(decode_and_apply);

void decode_and_apply_to_a_subscriber(benchmark::State& state) { decode_and_apply_with(state, true); }
BENCHMARK(decode_and_apply_to_a_subscriber);

// A ready naming `state.range(0)` guilds, half of whose snapshots follow it, assembled
// and asked for the missing ones: guilds per second, which stays flat from a small
// account to a big one when nothing in the assembly scans all the guilds per guild.
void ready_assembly(benchmark::State& state) {
    const auto guilds = static_cast<std::size_t>(state.range(0));
    std::string list;
    for (std::size_t i = 0; i < guilds; ++i)
        list += fmt::format(R"({}{{"id":"{}","name":"g","ownerId":"1","plan":"free"}})", i == 0 ? "" : ",", 1000 + i);
    const std::string ready =
        R"({"op":"ready","d":{"sessionId":"s","user":{"id":"1","username":"me"},"guilds":[)" + list + "]}}";
    std::vector<m::Event> snapshots;
    for (std::size_t i = 0; i < guilds; i += 2) {
        m::GuildSnapshot s;
        s.guild.id = m::Snowflake{1000 + i};
        snapshots.push_back(m::make_event<m::EventKind::guildCreate>(std::move(s)));
    }
    oru::base::ManualClock clock;
    std::size_t missing = 0;
    for (auto _ : state) {
        gw::SessionState session;
        gw::Connection conn(session, clock, gw::Timings{}, [] { return 0.5; });
        (void)conn.on_first_text(R"({"op":"hello","d":{"heartbeatIntervalMs":60000}})");
        (void)conn.on_text(ready);
        state.PauseTiming();
        auto pending = *conn.pending_ready();
        auto events = snapshots;
        state.ResumeTiming();
        for (auto& event : events) (void)pending.add(std::move(event));
        missing = pending.missing_ids().size();
        benchmark::DoNotOptimize(missing);
    }
    // Must be half the guilds: the ready was read and the snapshots counted.
    state.counters["missing"] = static_cast<double>(missing);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * guilds));
}
BENCHMARK(ready_assembly)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

namespace acc = oru::bench::account;

constexpr std::size_t account_frames_per_round = 50000;

// The account's stream of events as dispatch frames, numbered from 1.
std::vector<std::string> account_frames(const acc::Account& a, std::uint64_t first_message) {
    std::vector<std::string> out;
    out.reserve(account_frames_per_round);
    std::uint64_t seq = 0;
    for (const auto& event : acc::make_events(a, account_frames_per_round, first_message)) {
        std::string text = fmt::format(R"({{"op":"dispatch","d":{{"seq":{},"event":)", ++seq);
        oru::json::Writer writer(text);
        if (!oru::codec::event_to_json(writer, event)) return {};
        text += "}}";
        out.push_back(std::move(text));
    }
    return out;
}

// The client holds the account (its member lists indexed, as after the first events
// of a session); every round takes a fresh stream with new message ids.
void decode_and_apply_account(benchmark::State& state) {
    const acc::Account& a = acc::accounts[state.range(0)];
    boost::asio::io_context io;
    std::filesystem::path data;
    auto client = bench_client(io, data);
    client->begin_session("http://127.0.0.1:1", "t", acc::user(acc::me_id));
    const auto generation = client->generation_counter();
    client->with_store([&](cc::Store& s) {
        acc::fill(s, a);
        acc::warm(s);
    });
    oru::base::ManualClock clock;
    std::uint64_t first_message = 1u << 30;
    std::uint64_t frames_in = 0, applied = 0, undecodable = 0, bytes_in = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto input = account_frames(a, first_message);
        first_message += account_frames_per_round;
        gw::SessionState session;
        gw::Connection conn(session, clock, gw::Timings{}, [] { return 0.5; });
        state.ResumeTiming();
        // On the client's strand, where the gateway's driver applies them (voice
        // states look at the client's calls, which only that strand may).
        bool done = false;
        boost::asio::post(client->executor(), [&] {
            for (const auto& text : input) {
                auto step = conn.on_text(text);
                for (auto& action : step.actions)
                    if (auto* apply = std::get_if<gw::ApplyEvent>(&action)) {
                        if (!std::holds_alternative<m::UnknownEvent>(apply->event)) ++applied;
                        gw::apply_dispatch(*client, generation, std::move(apply->event));
                    }
                conn.reuse(std::move(step));
            }
            done = true;
        });
        // Only until the round is done: the session's own tasks (its gateway, which
        // has no server here) stay queued.
        while (!done) io.run_one();
        frames_in += input.size();
        for (const auto& text : input) bytes_in += text.size();
        undecodable += session.undecodable_frames;
    }
    // A frame the client did not take as a known event would make the path look faster.
    if (applied != frames_in || frames_in == 0)
        state.SkipWithError(
            fmt::format("{} of {} frames applied as known events ({} undecodable)", applied, frames_in, undecodable)
                .c_str());
    // Both accounts' frames should be of about one size: the big one is not to pay for
    // longer text.
    if (frames_in > 0) state.counters["bytes/frame"] = static_cast<double>(bytes_in) / static_cast<double>(frames_in);
    state.SetItemsProcessed(static_cast<std::int64_t>(frames_in));
    std::filesystem::remove_all(data);
}
BENCHMARK(decode_and_apply_account)->Arg(0)->Arg(1)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // The small and the big account's repetitions interleaved.
    oru::bench::MedianReporter reporter;
    oru::bench::run_interleaved(argc, argv, reporter);
    const double small = reporter.medians["decode_and_apply_account/0"];
    const double big = reporter.medians["decode_and_apply_account/1"];
    if (small > 0 && big > 0) {
        std::printf("\nmedian events/s, frames decoded and applied through the client\n");
        std::printf("  small account %12.0f\n  big account   %12.0f\n", small, big);
        std::printf("  small / big: %.2fx (goal: at most 1.5x)\n", small / big);
    }
    benchmark::Shutdown();
    return 0;
}
