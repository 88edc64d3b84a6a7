// Applying a stream of already-decoded gateway events to the in-memory store, for a
// small account (one guild of 200 members, 20 channels) and a big one (200 guilds,
// 100,000 members, one guild of 50,000, 20 channels each), with the same mix of
// events: messages, presences, member updates, joins and leaves, voice states, user,
// channel and read-state updates. Next to each, the same events kept in plain hash
// maps by id (the copy any store must make of them) as the reference of the run.
// Prints the medians of the repetitions in events per second on one core.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "oru/client_core/store.hpp"
#include "oru/codec/account/user.hpp"
#include "oru/codec/shell/snapshot.hpp"
#include "oru/json/document.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using m::Snowflake;

namespace {

constexpr std::uint64_t me_id = 1;
constexpr std::uint64_t first_guild = 1000;
constexpr int channels_per_guild = 20;
constexpr std::size_t events_per_pass = 100000;

struct Account {
    const char* name;
    int guilds;
    int big_members;    // members of the first guild
    int other_members;  // members of each other guild
};

constexpr Account accounts[] = {{"small", 1, 200, 0}, {"big", 200, 50000, 251}};

std::uint64_t channel_id(int guild, int channel) {
    return 1'000'000u + static_cast<std::uint64_t>(guild) * 100u + static_cast<std::uint64_t>(channel);
}
std::uint64_t member_id(int guild, int member) {
    // The first guild's members come first; every other guild has its own range.
    return 10u + (guild == 0 ? 0u : 50'000u + static_cast<std::uint64_t>(guild - 1) * 251u) +
           static_cast<std::uint64_t>(member);
}
int members_of(const Account& a, int guild) { return guild == 0 ? a.big_members : a.other_members; }

m::User user(std::uint64_t id) {
    m::User u;
    u.id = Snowflake{id};
    u.username = "user" + std::to_string(id);
    u.display_name = "User " + std::to_string(id);
    u.avatar = "0123456789abcdef";
    return u;
}

m::GuildMember guild_member(std::uint64_t user_id, std::uint64_t guild_id) {
    m::GuildMember gm;
    gm.user = user(user_id);
    gm.member.user_id = gm.user.id;
    gm.member.guild_id = Snowflake{guild_id};
    return gm;
}

cc::Store make_store(const Account& a) {
    cc::Store store(200);
    store.me = user(me_id);
    for (int gi = 0; gi < a.guilds; ++gi) {
        m::GuildSnapshot g;
        g.guild.id = Snowflake{first_guild + static_cast<std::uint64_t>(gi)};
        g.guild.owner_id = Snowflake{me_id};
        m::Role everyone;
        everyone.id = g.guild.id;
        everyone.guild_id = g.guild.id;
        everyone.permissions = m::Permissions::of(m::Permission::VIEW_CHANNEL);
        g.roles.push_back(everyone);
        for (int c = 0; c < channels_per_guild; ++c) {
            m::Channel ch;
            ch.id = Snowflake{channel_id(gi, c)};
            ch.guild_id = g.guild.id;
            ch.name = "channel";
            ch.position = c;
            g.channels.push_back(ch);
            m::ReadState rs;
            rs.channel_id = ch.id;
            g.read_states.push_back(rs);
        }
        g.members.push_back(guild_member(me_id, g.guild.id.value));
        for (int i = 0; i < members_of(a, gi); ++i)
            g.members.push_back(guild_member(member_id(gi, i), g.guild.id.value));
        store.put_guild(std::move(g));
    }
    // The channels the user opened: every channel of the first guild, one of each other.
    for (int gi = 0; gi < a.guilds; ++gi)
        for (int c = 0; c < (gi == 0 ? channels_per_guild : 1); ++c)
            store.ensure_channel_cache(Snowflake{channel_id(gi, c)});
    for (int i = 0; i < 200; ++i) {
        m::Relationship r;
        r.user = user(member_id(0, i));
        r.kind = m::RelationshipKind::friend_;
        r.presence = m::PresenceUpdate{};
        r.presence->user_id = r.user.id;
        store.relationships.push_back(r);
    }
    store.take_changed_read_states();
    return store;
}

// A deterministic stream in blocks of 100: 70 message creates, 10 presences, 8
// member updates, a message edit and a delete, 4 voice-state updates, a member's
// leave and join again, a user update, a read-state update and a channel update.
// Half the guild-bound events go to the first guild, the rest spread over the others.
std::vector<m::Event> make_events(const Account& a, std::size_t count, std::uint64_t first_message) {
    std::vector<m::Event> events;
    events.reserve(count);
    std::uint64_t next_message = first_message;
    std::uint64_t version = 1;
    std::uint64_t leaver = 0;
    Snowflake last_message{}, last_channel{};
    for (std::size_t i = 0; i < count; ++i) {
        const int gi = (a.guilds == 1 || i % 2 == 0) ? 0 : 1 + static_cast<int>((i / 2) % (a.guilds - 1));
        const std::uint64_t guild = first_guild + static_cast<std::uint64_t>(gi);
        const std::uint64_t author = member_id(gi, static_cast<int>((i * 7919) % members_of(a, gi)));
        const int opened = gi == 0 ? channels_per_guild : 1;
        const Snowflake channel{channel_id(gi, static_cast<int>((i * 31) % opened))};
        const std::size_t slot = i % 100;
        if (slot < 70) {
            m::Message msg;
            msg.id = Snowflake{++next_message};
            msg.channel_id = channel;
            msg.author_id = Snowflake{author};
            msg.author = user(author);
            msg.content = "a message of ordinary length, with a few words in it";
            if (i % 3 == 0) msg.reactions.push_back(m::Reaction{m::UnicodeEmoji{"👍"}, 2, false});
            if (i % 5 == 0) {
                m::Attachment att;
                att.id = Snowflake{next_message + 7};
                att.filename = "photo.jpg";
                att.size_bytes = 123456;
                att.url = "/v1/attachments/1/photo.jpg";
                msg.attachments.push_back(att);
            }
            last_message = msg.id;
            last_channel = msg.channel_id;
            events.push_back(m::make_event<m::EventKind::messageCreate>(std::move(msg)));
        } else if (slot < 80) {
            m::PresenceUpdate p;
            p.user_id = Snowflake{member_id(0, static_cast<int>(i % 200))};
            p.status = m::PresenceStatus::online;
            p.version = ++version;
            events.push_back(m::make_event<m::EventKind::presenceUpdate>(p));
        } else if (slot < 88) {
            m::Member member;
            member.user_id = Snowflake{author};
            member.guild_id = Snowflake{guild};
            member.nick = "nick" + std::to_string(i);
            events.push_back(m::make_event<m::EventKind::guildMemberUpdate>(member));
        } else if (slot == 88) {
            m::Message msg;
            msg.id = last_message;
            msg.channel_id = last_channel;
            msg.author_id = Snowflake{author};
            msg.content = "edited";
            events.push_back(m::make_event<m::EventKind::messageUpdate>(std::move(msg)));
        } else if (slot == 89) {
            events.push_back(m::make_event<m::EventKind::messageDelete>(m::MessageDelete{last_message, last_channel}));
        } else if (slot < 94) {
            m::VoiceState v;
            v.guild_id = Snowflake{guild};
            v.user_id = Snowflake{author};
            if (slot % 2 == 0) v.channel_id = Snowflake{channel_id(gi, channels_per_guild - 1)};
            events.push_back(m::make_event<m::EventKind::voiceStateUpdate>(v));
        } else if (slot == 94) {
            // A member of the first guild leaves from wherever it is listed, and joins
            // again at the end of the list.
            leaver = member_id(0, static_cast<int>((i * 104729) % a.big_members));
            events.push_back(m::make_event<m::EventKind::guildMemberRemove>(
                m::GuildMemberRemove{Snowflake{first_guild}, Snowflake{leaver}}));
        } else if (slot == 95) {
            events.push_back(m::make_event<m::EventKind::guildMemberAdd>(guild_member(leaver, first_guild)));
        } else if (slot == 96) {
            m::User u = user(author);
            u.display_name = "Renamed " + std::to_string(i);
            events.push_back(m::make_event<m::EventKind::userUpdate>(u));
        } else if (slot == 97) {
            m::ReadState rs;
            rs.channel_id = channel;
            rs.last_read_message_id = last_message;
            rs.last_message_id = last_message;
            events.push_back(m::make_event<m::EventKind::readStateUpdate>(rs));
        } else {
            m::Channel ch;
            ch.id = channel;
            ch.guild_id = Snowflake{guild};
            ch.name = "channel";
            ch.position = static_cast<std::int32_t>(channel.value % 100);
            ch.topic = "topic " + std::to_string(i);
            events.push_back(m::make_event<m::EventKind::channelUpdate>(ch));
        }
    }
    return events;
}

// Gives every guild's member list its index, as the first events of a session do.
void warm(cc::Store& store) {
    for (const auto& [id, g] : std::map(store.guilds.begin(), store.guilds.end())) {
        m::Member nobody;
        nobody.user_id = Snowflake{999'999'999};
        nobody.guild_id = id;
        store.apply_event(m::make_event<m::EventKind::guildMemberUpdate>(nobody));
    }
}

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
// bounded list per channel. No rules, only the copies and lookups.
struct PlainMaps {
    std::unordered_map<std::uint64_t, std::deque<m::Message>> messages;
    std::unordered_map<std::uint64_t, m::GuildMember> members;  // by guild id ^ user id
    std::unordered_map<std::uint64_t, m::PresenceUpdate> presences;
    std::unordered_map<std::uint64_t, m::VoiceState> voice;
    std::unordered_map<std::uint64_t, m::ReadState> read_states;
    std::unordered_map<std::uint64_t, m::Channel> channels;

    void apply(const m::Event& e) {
        std::visit(
            [&](const auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, m::Message>) {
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

// Keeps the median of each benchmark's repetitions, for the summary at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;  // run name -> events per second
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) medians[run.run_name.function_name + "/" + run.run_name.args] = it->second;
        }
    }
};

}  // namespace

BENCHMARK(BM_Store)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Reference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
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
    // What the page is sent after a ready: the snapshot's size, the member lists' part
    // of it, and the time to copy it out of the store and write it.
    for (const Account& a : accounts) {
        const cc::Store store = make_store(a);
        const auto start = std::chrono::steady_clock::now();
        m::ClientSnapshot snapshot;
        store.fill_snapshot(snapshot);
        const auto filled = std::chrono::steady_clock::now();
        std::string text;
        oru::json::Writer writer(text);
        oru::codec::client_snapshot_to_json(writer, snapshot);
        const auto written = std::chrono::steady_clock::now();
        std::size_t member_bytes = 0;
        for (const auto& g : snapshot.guilds) member_bytes += oru::json::to_text(g.members).size();
        const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
        // A guild fetched after a ready is read from such a text.
        const std::string first_guild_text = oru::json::to_text(snapshot.guilds.front());
        const auto read_start = std::chrono::steady_clock::now();
        const bool read_back = oru::json::from_text<m::GuildSnapshot>(first_guild_text).has_value();
        const auto read_end = std::chrono::steady_clock::now();
        std::printf(
            "  %-6s account snapshot: %.1f MB, members %.1f MB; copy %.1f ms, write %.1f ms; "
            "its largest guild (%.1f MB) read in %.1f ms%s\n",
            a.name, static_cast<double>(text.size()) / 1e6, static_cast<double>(member_bytes) / 1e6, ms(filled - start),
            ms(written - filled), static_cast<double>(first_guild_text.size()) / 1e6, ms(read_end - read_start),
            read_back ? "" : " (unreadable)");
    }
    benchmark::Shutdown();
    return 0;
}
