// Applying a stream of already-decoded gateway events to the in-memory store: message
// creates with reactions and attachments, member updates and presence updates, in a
// guild of 20 opened channels. Reports events per second on one core.

#include <benchmark/benchmark.h>

#include <vector>

#include "oru/client_core/store.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;
using m::Snowflake;

namespace {

constexpr std::uint64_t guild_id = 1000;
constexpr std::uint64_t me_id = 1;
constexpr int channels = 20;
constexpr int members = 200;

m::User user(std::uint64_t id) {
    m::User u;
    u.id = Snowflake{id};
    u.username = "user" + std::to_string(id);
    u.display_name = "User " + std::to_string(id);
    u.avatar = "0123456789abcdef";
    return u;
}

cc::Store make_store() {
    cc::Store store(200);
    store.me = user(me_id);
    m::GuildSnapshot g;
    g.guild.id = Snowflake{guild_id};
    g.guild.owner_id = Snowflake{me_id};
    m::Role everyone;
    everyone.id = g.guild.id;
    everyone.guild_id = g.guild.id;
    everyone.permissions = m::Permissions::of(m::Permission::VIEW_CHANNEL);
    g.roles.push_back(everyone);
    for (int c = 0; c < channels; ++c) {
        m::Channel ch;
        ch.id = Snowflake{2000u + static_cast<std::uint64_t>(c)};
        ch.guild_id = g.guild.id;
        ch.name = "channel";
        ch.position = c;
        g.channels.push_back(ch);
    }
    for (int i = 0; i < members; ++i) {
        m::GuildMember gm;
        gm.user = user(10u + static_cast<std::uint64_t>(i));
        gm.member.user_id = gm.user.id;
        gm.member.guild_id = g.guild.id;
        g.members.push_back(gm);
    }
    store.put_guild(g);
    for (int c = 0; c < channels; ++c) store.ensure_channel_cache(Snowflake{2000u + static_cast<std::uint64_t>(c)});
    for (int i = 0; i < members; ++i) {
        m::Relationship r;
        r.user = user(10u + static_cast<std::uint64_t>(i));
        r.kind = m::RelationshipKind::friend_;
        r.presence = m::PresenceUpdate{};
        r.presence->user_id = r.user.id;
        store.relationships.push_back(r);
    }
    return store;
}

// 8 message creates, 1 member update and 1 presence update in every 10 events.
std::vector<m::Event> make_events(std::size_t count) {
    std::vector<m::Event> events;
    events.reserve(count);
    std::uint64_t next_message = 1u << 30;
    std::uint64_t version = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t author = 10 + (i * 7919) % members;
        switch (i % 10) {
            case 8: {
                m::Member member;
                member.user_id = Snowflake{author};
                member.guild_id = Snowflake{guild_id};
                member.nick = "nick";
                events.push_back(m::make_event<m::EventKind::guildMemberUpdate>(member));
                break;
            }
            case 9: {
                m::PresenceUpdate p;
                p.user_id = Snowflake{author};
                p.status = m::PresenceStatus::online;
                p.version = ++version;
                events.push_back(m::make_event<m::EventKind::presenceUpdate>(p));
                break;
            }
            default: {
                m::Message msg;
                msg.id = Snowflake{++next_message};
                msg.channel_id = Snowflake{2000u + (i * 31) % channels};
                msg.author_id = Snowflake{author};
                msg.author = user(author);
                msg.content = "a message of ordinary length, with a few words in it";
                if (i % 3 == 0) msg.reactions.push_back(m::Reaction{m::UnicodeEmoji{"👍"}, 2, false});
                if (i % 5 == 0) {
                    m::Attachment a;
                    a.id = Snowflake{next_message + 7};
                    a.filename = "photo.jpg";
                    a.size_bytes = 123456;
                    a.url = "/v1/attachments/1/photo.jpg";
                    msg.attachments.push_back(a);
                }
                events.push_back(m::make_event<m::EventKind::messageCreate>(std::move(msg)));
                break;
            }
        }
    }
    return events;
}

void BM_ApplyEvents(benchmark::State& state) {
    const auto events = make_events(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = make_store();
        state.ResumeTiming();
        for (const auto& e : events) {
            store.apply_event(e);
            benchmark::DoNotOptimize(store.read_states.changed.size());
        }
        store.take_changed_read_states();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_ApplyEvents)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
