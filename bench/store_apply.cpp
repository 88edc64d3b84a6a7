// Applying a stream of already-decoded gateway events to the in-memory store, for a
// small account (one guild of 200 members, 20 channels) and a big one (200 guilds,
// 100,000 members, one guild of 50,000, 20 channels each), with the same mix of
// events: messages, presences, member updates, joins and leaves, voice states, user,
// channel and read-state updates, and the rarer typing, reactions, role and guild
// changes. Next to each, the same events kept in plain hash maps by id (the copy any
// store must make of them) as the reference of the run. Prints the medians of the
// repetitions, run interleaved, in events per second on one core, and then the
// mean time of an event of each kind in both.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "oru/client_core/store.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/gateway/dispatch.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/json/document.hpp"
#include "oru/json/value.hpp"

#include "account.hpp"
#include "medians.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using m::Snowflake;
using namespace oru::bench::account;

namespace {

constexpr std::size_t events_per_pass = 100000;

void BM_Store(benchmark::State& state) {
    const Account& a = accounts[state.range(0)];
    cc::Store base = make_store(a);
    warm(base);
    std::uint64_t first_message = 1u << 30;
    for (auto _ : state) {
        state.PauseTiming();
        cc::Store store = base;
        warm(store);  // a copied store indexes its own member lists on first use
        const auto events = make_events(a, events_per_pass, first_message);
        first_message += events_per_pass;
        state.ResumeTiming();
        for (const auto& e : events) {
            store.apply_event(e);
            // The dispatch path takes the read states each event changed.
            benchmark::DoNotOptimize(store.take_changed_read_states());
        }
        state.PauseTiming();
        { cc::Store gone = std::move(store); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events_per_pass));
}

// The reference: the same events copied into hash maps by id, messages into a
// bounded list per channel, and each message's author into its guild's users by id
// (the copy the store's rules keep of every author it sees). No other rules, only
// the copies and lookups.
struct PlainMaps {
    std::unordered_map<std::uint64_t, std::deque<m::Message>> messages;
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, m::User>> authors;  // by guild id
    std::unordered_map<std::uint64_t, m::GuildMember> members;                              // by guild id ^ user id
    std::unordered_map<std::uint64_t, m::PresenceUpdate> presences;
    std::unordered_map<std::uint64_t, m::VoiceState> voice;
    std::unordered_map<std::uint64_t, m::ReadState> read_states;
    std::unordered_map<std::uint64_t, m::Channel> channels;

    void apply(const m::Event& e) {
        std::visit(
            [&](const auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, m::Message>) {
                    if (p.author) {
                        auto& users = authors[guild_of(p.channel_id.value)];
                        auto [it, fresh] = users.try_emplace(p.author->id.value, *p.author);
                        if (!fresh && !(it->second == *p.author)) it->second = *p.author;
                    }
                    auto& list = messages[p.channel_id.value];
                    auto pos =
                        std::find_if(list.rbegin(), list.rend(), [&](const m::Message& x) { return x.id == p.id; });
                    if (pos != list.rend()) {
                        *pos = p;
                    } else {
                        list.push_back(p);
                        if (list.size() > 200) list.pop_front();
                    }
                } else if constexpr (std::is_same_v<T, m::MessageDelete>) {
                    auto& list = messages[p.channel_id.value];
                    std::erase_if(list, [&](const m::Message& x) { return x.id == p.id; });
                } else if constexpr (std::is_same_v<T, m::PresenceUpdate>) {
                    presences[p.user_id.value] = p;
                } else if constexpr (std::is_same_v<T, m::Member>) {
                    members[p.guild_id.value ^ (p.user_id.value << 20)].member = p;
                } else if constexpr (std::is_same_v<T, m::GuildMember>) {
                    members[p.member.guild_id.value ^ (p.user.id.value << 20)] = p;
                } else if constexpr (std::is_same_v<T, m::GuildMemberRemove>) {
                    members.erase(p.guild_id.value ^ (p.user_id.value << 20));
                } else if constexpr (std::is_same_v<T, m::VoiceState>) {
                    voice[p.user_id.value] = p;
                } else if constexpr (std::is_same_v<T, m::User>) {
                    members[first_guild ^ (p.id.value << 20)].user = p;
                } else if constexpr (std::is_same_v<T, m::ReadState>) {
                    read_states[p.channel_id.value] = p;
                } else if constexpr (std::is_same_v<T, m::Channel>) {
                    channels[p.id.value] = p;
                }
            },
            e);
    }
};

PlainMaps make_maps(const Account& a) {
    PlainMaps maps;
    for (int gi = 0; gi < a.guilds; ++gi) {
        const std::uint64_t guild = first_guild + static_cast<std::uint64_t>(gi);
        for (int i = 0; i < members_of(a, gi); ++i)
            maps.members.emplace(guild ^ (member_id(gi, i) << 20), guild_member(member_id(gi, i), guild));
    }
    return maps;
}

void BM_Reference(benchmark::State& state) {
    const Account& a = accounts[state.range(0)];
    const PlainMaps base = make_maps(a);
    std::uint64_t first_message = 1u << 30;
    for (auto _ : state) {
        state.PauseTiming();
        PlainMaps maps = base;
        const auto events = make_events(a, events_per_pass, first_message);
        first_message += events_per_pass;
        state.ResumeTiming();
        for (const auto& e : events) maps.apply(e);
        benchmark::DoNotOptimize(maps.members.size());
        state.PauseTiming();
        { PlainMaps gone = std::move(maps); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events_per_pass));
}

// The writing reference: a plain recursive writer of a value tree, with no record
// tables, no field rules and no UTF-8 checks, only the escapes JSON needs. Fed the
// snapshot's own text read back into a tree, it writes the same members and values
// (an object's keys in ascending order instead of the record's).
void plain_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void plain_write(std::string& out, const oru::json::Value& v) {
    using Kind = oru::json::Value::Kind;
    char buf[32];
    switch (v.kind()) {
        case Kind::null: out.append("null"); break;
        case Kind::boolean: out.append(v.as_bool() ? "true" : "false"); break;
        case Kind::u64: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_u64()).ptr); break;
        case Kind::i64: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_i64()).ptr); break;
        case Kind::f64: out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_f64()).ptr); break;
        case Kind::string: plain_string(out, v.as_string()); break;
        case Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                plain_write(out, item);
            }
            out.push_back(']');
            break;
        }
        case Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& member : v.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                plain_string(out, member.key);
                out.push_back(':');
                plain_write(out, member.value);
            }
            out.push_back('}');
            break;
        }
    }
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Per event kind, the mean time of one event in the store beside the reference's,
// for both accounts: where what is left above the reference lies. Each event is
// timed on its own, so the clock's own cost is in every figure alike; the store and
// the reference take their passes apart, as in the runs above. Medians of 3 passes.
void print_per_kind() {
    using clock = std::chrono::steady_clock;
    constexpr int passes = 3;
    constexpr std::size_t kinds = std::variant_size_v<m::Event>;
    struct Means {
        std::vector<std::vector<double>> store = std::vector<std::vector<double>>(kinds);
        std::vector<std::vector<double>> reference = std::vector<std::vector<double>>(kinds);
        std::vector<std::size_t> count = std::vector<std::size_t>(kinds);
    };
    Means of[2];
    for (int ai = 0; ai < 2; ++ai) {
        const Account& a = accounts[ai];
        cc::Store base = make_store(a);
        warm(base);
        const PlainMaps maps_base = make_maps(a);
        std::uint64_t first_message = 1u << 30;
        for (int pass = 0; pass < passes; ++pass) {
            const auto events = make_events(a, events_per_pass, first_message);
            first_message += events_per_pass;
            std::vector<double> store_ns(kinds), reference_ns(kinds);
            std::vector<std::size_t> count(kinds);
            {
                cc::Store store = base;
                warm(store);
                for (const auto& e : events) {
                    const auto start = clock::now();
                    store.apply_event(e);
                    benchmark::DoNotOptimize(store.take_changed_read_states());
                    store_ns[e.index()] += std::chrono::duration<double, std::nano>(clock::now() - start).count();
                    ++count[e.index()];
                }
            }
            {
                PlainMaps maps = maps_base;
                for (const auto& e : events) {
                    const auto start = clock::now();
                    maps.apply(e);
                    benchmark::DoNotOptimize(maps.members.size());
                    reference_ns[e.index()] += std::chrono::duration<double, std::nano>(clock::now() - start).count();
                }
            }
            for (std::size_t k = 0; k < kinds; ++k) {
                if (count[k] == 0) continue;
                of[ai].store[k].push_back(store_ns[k] / static_cast<double>(count[k]));
                of[ai].reference[k].push_back(reference_ns[k] / static_cast<double>(count[k]));
                of[ai].count[k] = count[k];
            }
        }
    }
    std::printf("\nper event kind, mean ns an event (medians of %d passes)\n", passes);
    std::printf("  %-22s %9s %12s %12s %12s %12s %9s\n", "kind", "per 100k", "small store", "reference", "big store",
                "reference", "big/small");
    for (std::size_t k = 0; k < kinds; ++k) {
        if (of[1].count[k] == 0 || of[0].count[k] == 0) continue;
        const double small = median_of(of[0].store[k]);
        const double big = median_of(of[1].store[k]);
        std::printf("  %-22s %9zu %12.0f %12.0f %12.0f %12.0f %9.2f\n",
                    std::string(oru::codec::event_name(static_cast<m::EventKind>(k))).c_str(), of[1].count[k], small,
                    median_of(of[0].reference[k]), big, median_of(of[1].reference[k]), small > 0 ? big / small : 0.0);
    }
}

}  // namespace

BENCHMARK(BM_Store)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Reference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    // The store's and the reference's repetitions, for both accounts, interleaved.
    oru::bench::MedianReporter reporter;
    oru::bench::run_interleaved(argc, argv, reporter);
    std::printf("\nmedian events/s          store   reference (plain maps)   store/reference\n");
    double store_of[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const std::string arg = std::to_string(i);
        const double store = reporter.medians["BM_Store/" + arg];
        const double reference = reporter.medians["BM_Reference/" + arg];
        store_of[i] = store;
        std::printf("  %-6s account  %12.0f  %12.0f             %6.2f\n", accounts[i].name, store, reference,
                    reference > 0 ? store / reference : 0.0);
    }
    if (store_of[1] > 0) std::printf("  small / big: %.2fx (goal: at most 1.5x)\n", store_of[0] / store_of[1]);
    print_per_kind();
    // What the page is sent after a ready: the snapshot's size, the member lists' part
    // of it, and the time to copy it out of the store and write it, beside the plain
    // writer writing the same values (medians of 5, interleaved).
    for (const Account& a : accounts) {
        const cc::Store store = make_store(a);
        std::vector<double> copy_ms, write_ms, plain_ms;
        std::string text, plain;
        m::ClientSnapshot snapshot;
        oru::json::Value tree;
        const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        for (int round = 0; round < 5; ++round) {
            snapshot = m::ClientSnapshot{};  // the last round's goes before the clock starts
            const auto start = std::chrono::steady_clock::now();
            store.fill_snapshot(snapshot);
            const auto filled = std::chrono::steady_clock::now();
            text = std::string{};  // a fresh text each time, as the page's is
            oru::json::Writer writer(text);
            oru::codec::client_snapshot_to_json(writer, snapshot);
            const auto written = std::chrono::steady_clock::now();
            copy_ms.push_back(ms(filled - start));
            write_ms.push_back(ms(written - filled));
            if (round == 0) tree = oru::json::Value::parse(text).value();
            plain = std::string{};
            const auto plain_start = std::chrono::steady_clock::now();
            plain_write(plain, tree);
            plain_ms.push_back(ms(std::chrono::steady_clock::now() - plain_start));
        }
        std::size_t member_bytes = 0;
        for (const auto& g : snapshot.guilds) member_bytes += oru::json::to_text(g.members).size();
        // A guild fetched after a ready is read from such a text.
        const std::string first_guild_text = oru::json::to_text(snapshot.guilds.front());
        const auto read_start = std::chrono::steady_clock::now();
        const bool read_back = oru::json::from_text<m::GuildSnapshot>(first_guild_text).has_value();
        const auto read_end = std::chrono::steady_clock::now();
        std::printf(
            "  %-6s account snapshot: %.1f MB, members %.1f MB; copy %.1f ms, write %.1f ms "
            "(plain writer, %.1f MB of the same values: %.1f ms); its largest guild (%.1f MB) read in %.1f ms%s\n",
            a.name, static_cast<double>(text.size()) / 1e6, static_cast<double>(member_bytes) / 1e6, median_of(copy_ms),
            median_of(write_ms), static_cast<double>(plain.size()) / 1e6, median_of(plain_ms),
            static_cast<double>(first_guild_text.size()) / 1e6, ms(read_end - read_start),
            read_back ? "" : " (unreadable)");
    }
    benchmark::Shutdown();
    return 0;
}
