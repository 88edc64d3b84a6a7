// Reading full records from JSON text: a page of 100 messages, a guild snapshot of
// about 1 MB, a stream of 1000 dispatched gateway events and a ready payload,
// generated here. In the same run and interleaved with ours: simdjson's DOM parser
// followed by a walk of its tree into the same structs (the peer), its DOM parse
// alone, and the floor of building the same structs without reading anything (a
// copy of the result: allocate, copy, free).

#include "oru/codec/gateway/dispatch.hpp"
#include "oru/codec/gateway/ready.hpp"
#include "oru/codec/guild/guild.hpp"
#include "oru/codec/message/message.hpp"
#include "oru/json/document.hpp"

#include "json_walk.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace {

namespace m = oru::model;

// One generator with a fixed seed feeds every input below, so the texts repeat from run to run as
// long as they are first asked for in the same order. Each draw moves the state on: a new rng()
// call in one builder changes every text built after it.
std::mt19937_64 rng(42);

// Joins n random words with single spaces; n of 0 gives no text. The vocabulary holds two-byte
// UTF-8 letters, quotes and a line break on purpose of variety: quotes and breaks have to be
// escaped in JSON, so reading such a string takes more than copying one run of bytes.
std::string words(int n) {
    static const char* vocabulary[] = {"hello",   "the",        "voice",       "channel", "is",    "open",
                                       "tonight", "we",         "ship",        "release", "notes", "üben",
                                       "café",    "\"quoted\"", "line\nbreak", "ok"};
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        // The vocabulary has 16 entries, so the remainder is the low four bits of the draw and
        // each entry is equally likely.
        s += vocabulary[rng() % std::size(vocabulary)];
    }
    return s;
}

// The shift leaves 62 bits and the OR sets bit 60, so a value lies between 2^60
// (1152921504606846976) and 2^62 - 1 (4611686018427387903). Both ends have 19 decimal digits,
// which keeps the length of a written id constant. Uniqueness is left to chance and not checked.
m::Snowflake id() { return m::Snowflake{(rng() >> 2) | (std::uint64_t{1} << 60)}; }

// The index fixes the shape and the names, not the identity: two calls with the same i give the
// same username but different ids, and a new bio where there is one. user(0) has a bio, badges and
// the velmora tier but no display name; user(1) has a display name and the free tier, without bio
// or badges.
m::User user(int i) {
    m::User u;
    u.id = id();
    u.username = "user" + std::to_string(i);
    if (i % 2) u.display_name = "Display " + std::to_string(i);
    u.avatar = "avatars/" + std::to_string(u.id.value) + ".webp";
    if (i % 5 == 0) u.bio = words(12);
    u.tier = i % 3 ? m::TierId::free : m::TierId::velmora;
    if (i % 7 == 0) u.badges = {m::BadgeId::founder, m::BadgeId::earlySupporter};
    return u;
}

// The optional parts come at strides of 3, 4, 5, 9 and 10, so records differ in shape and a reader
// cannot settle into one pattern. Message 0 carries all of them, message 1 none.
std::string message_page() {
    std::vector<m::Message> page;
    for (int i = 0; i < 100; ++i) {
        m::Message msg;
        msg.id = id();
        msg.channel_id = m::Snowflake{1234567890123};
        msg.author = user(i % 17);
        // Has to follow the line above: the id is drawn inside user(), and the message must name
        // the same author twice.
        msg.author_id = msg.author->id;
        // Between 8 and 47 words, since the remainder runs from 0 to 39.
        msg.content = words(8 + static_cast<int>(rng() % 40));
        msg.nonce = "01HX" + std::to_string(rng() % 100000000);
        if (i % 9 == 0) msg.edited_at = 1767225600000 + i;
        if (i % 4 == 0) {
            m::Attachment a;
            a.id = id();
            a.filename = "photo" + std::to_string(i) + ".jpg";
            a.content_type = "image/jpeg";
            a.size_bytes = 123456;
            a.width = 1920;
            a.height = 1080;
            a.url = "https://cdn.example/attachments/" + std::to_string(a.id.value);
            a.placeholder = "1QcSHQRnh493V4dIh4eXh1h4kJUI";
            msg.attachments.push_back(a);
        }
        if (i % 3 == 0) msg.mentions = {id(), id()};
        // One reaction of each emoji form, so that both alternatives of the variant are written
        // and read.
        if (i % 5 == 0) {
            msg.reactions.emplace_back(m::EmojiRef(std::in_place_type<m::UnicodeEmoji>, "👍"), 3, true);
            msg.reactions.emplace_back(m::EmojiRef(std::in_place_type<m::CustomEmojiRef>, id(), "party"), 1, false);
        }
        // Multiples of ten are also multiples of five, so every message with a reply has reactions
        // as well.
        if (i % 10 == 0) {
            m::MessageReply r;
            r.message_id = id();
            r.author_id = id();
            r.snippet = words(6);
            msg.reply = r;
        }
        page.push_back(std::move(msg));
    }
    return oru::json::to_text(page);
}

// Builds 150 channels and 40 roles first, then adds members with their presences until the written
// text is large enough. The roles must exist before the member loop, which picks its role ids from
// them.
std::string guild_snapshot() {
    m::GuildSnapshot s;
    s.guild.id = id();
    s.guild.name = "A guild";
    s.guild.owner_id = id();
    s.guild.plan = m::PlanId::community;
    s.guild.description = words(20);
    for (int i = 0; i < 150; ++i) {
        m::Channel c;
        c.id = id();
        c.guild_id = s.guild.id;
        c.kind = i % 5 == 0 ? m::ChannelKind::voice : m::ChannelKind::text;
        c.name = "channel-" + std::to_string(i);
        c.position = i;
        c.topic = words(10);
        c.permission_overwrites.push_back({m::RoleTarget{s.guild.id}, m::Permissions{768}, m::Permissions{0}});
        s.channels.push_back(c);
        // One read state for each channel, under the same channel id, with a count that runs from
        // 0 to 149.
        s.read_states.push_back({c.id, id(), id(), static_cast<std::uint32_t>(i), 0});
    }
    for (int i = 0; i < 40; ++i) {
        s.roles.push_back({id(), s.guild.id, "role " + std::to_string(i), 0x33aa55, i, m::Permissions{0x1fffffff},
                           i % 2 == 0, false});
    }
    int i = 0;
    // The number of members is not fixed but follows from the size of the text, which the check at
    // the bottom of the loop measures.
    while (true) {
        m::GuildMember gm;
        gm.user = user(i);
        gm.member.user_id = gm.user.id;
        gm.member.guild_id = s.guild.id;
        gm.member.joined_at = 1767225600000 + static_cast<std::uint64_t>(i);
        // Two roles seven places apart, wrapping at the 40 roles built above, so they are never
        // the same one: member 35 gets roles 35 and 2. A change of the role count has to be made
        // here too.
        gm.member.role_ids = {s.roles[static_cast<std::size_t>(i) % 40].id,
                              s.roles[static_cast<std::size_t>(i + 7) % 40].id};
        s.members.push_back(gm);
        s.presences.push_back({gm.user.id,
                               m::PresenceStatus::online,
                               3,
                               {m::Platform::linux},
                               {{m::Platform::linux, m::DeviceForm::desktop}}});
        // Measuring means writing the whole snapshot as JSON, so it is done only at 200, 400, 600
        // members and so on; the left side of the && must stay first for that. The count is
        // therefore a multiple of 200 and the text ends somewhat above 1,000,000 bytes.
        if (++i % 200 == 0 && oru::json::to_text(s).size() > 1'000'000) break;
    }
    return oru::json::to_text(s);
}

// The ready payload of a user in 30 guilds with 80 direct conversations, 150
// relationships, 10 blocked users and 300 read states.
std::string ready_payload() {
    m::Ready r;
    r.session_id = "01HXSESSION" + std::to_string(rng() % 100000);
    r.user = user(1);
    r.status = m::StatusSetting::online;
    for (int g = 0; g < 30; ++g) {
        m::Guild guild;
        guild.id = id();
        guild.name = "Guild " + std::to_string(g);
        guild.owner_id = id();
        // Every fourth guild, from 0 to 28, is on the pro plan: 8 of the 30.
        guild.plan = g % 4 ? m::PlanId::community : m::PlanId::pro;
        guild.description = words(15);
        r.guilds.push_back(guild);
    }
    for (int d = 0; d < 80; ++d) {
        m::DmChannel dm;
        dm.id = id();
        dm.recipients = {user(d), user(d + 1)};
        // Conversations 0, 6, 12 up to 78 get a name, 14 of the 80; the others leave it unset.
        if (d % 6 == 0) dm.name = "group " + std::to_string(d);
        dm.last_message_id = id();
        r.dms.push_back(dm);
    }
    // Indices 0 to 149 become friends and 150 to 159 blocked users. The same bound picks both the
    // kind and the target list, so the two tests must change together.
    for (int i = 0; i < 160; ++i) {
        m::Relationship rel;
        // The offset gives the names user100 to user259, apart from user0 to user80 of the
        // conversations.
        rel.user = user(i + 100);
        rel.kind = i < 150 ? m::RelationshipKind::friend_ : m::RelationshipKind::blocked;
        rel.since = 1767225600000 + static_cast<std::uint64_t>(i);
        (i < 150 ? r.relationships : r.blocked).push_back(rel);
    }
    for (int i = 0; i < 300; ++i) {
        r.read_states.push_back(
            {id(), id(), id(), static_cast<std::uint32_t>(i % 7), static_cast<std::uint32_t>(i % 2)});
    }
    return oru::json::to_text(r);
}

// A stream of dispatched events in the proportions a busy client sees: mostly new
// messages, typing and presence, then reactions, edits, read states and deletions.
std::string gateway_events() {
    const std::string page = message_page();
    // The page builder returns text, so it is read back to get the structs that the events carry.
    // These are newly drawn messages, not those of page_text().
    auto messages = oru::json::from_text<std::vector<m::Message>>(page);
    // The array is put together by hand, with each event written on its own and a comma before all
    // but the first, so the result reads as one list of events.
    std::string out = "[";
    for (int i = 0; i < 1000; ++i) {
        // A roll from 0 to 99 against rising bounds: 40 % new messages, 20 % typing, 15 %
        // presence, 10 % reactions, 7 % edits, 5 % read states and 3 % deletions. A roll of 84 is
        // still a reaction, 85 is an edit. Since each test relies on the earlier ones having
        // failed, the bounds must stay in ascending order.
        const int roll = static_cast<int>(rng() % 100);
        m::Event e;
        // Walks round the 100 messages, so each turns up ten times: event 250 refers to message
        // 50.
        const m::Message& msg = (*messages)[static_cast<std::size_t>(i) % messages->size()];
        if (roll < 40) {
            e = m::make_event<m::EventKind::messageCreate>(msg);
        } else if (roll < 60) {
            e = m::make_event<m::EventKind::typingStart>(m::TypingStart{msg.channel_id, msg.author_id});
        } else if (roll < 75) {
            e = m::make_event<m::EventKind::presenceUpdate>(
                m::PresenceUpdate{id(),
                                  m::PresenceStatus::idle,
                                  rng() % 50,
                                  {m::Platform::linux},
                                  {{m::Platform::linux, m::DeviceForm::desktop}}});
        } else if (roll < 85) {
            m::MessageReaction r;
            r.channel_id = msg.channel_id;
            r.message_id = msg.id;
            r.guild_id = id();
            r.user_id = id();
            r.emoji = m::EmojiRef(std::in_place_type<m::UnicodeEmoji>, "👍");
            e = m::make_event<m::EventKind::messageReactionAdd>(r);
        } else if (roll < 92) {
            e = m::make_event<m::EventKind::messageUpdate>(msg);
        } else if (roll < 97) {
            e = m::make_event<m::EventKind::readStateUpdate>(m::ReadState{msg.channel_id, msg.id, msg.id, 0, 0});
        } else {
            e = m::make_event<m::EventKind::messageDelete>(m::MessageDelete{msg.id, msg.channel_id});
        }
        if (i) out += ',';
        out += oru::json::to_text(e);
    }
    out += ']';
    return out;
}

// The text is made on the first call and kept for the life of the process, so all readers get the
// same bytes and views of it stay valid. The first call pays for the generation and also fixes at
// which point of the shared random sequence it happens.
const std::string& events_text() {
    static const std::string text = gateway_events();
    return text;
}

const std::string& ready_text() {
    static const std::string text = ready_payload();
    return text;
}

const std::string& page_text() {
    static const std::string text = message_page();
    return text;
}
const std::string& snapshot_text() {
    static const std::string text = guild_snapshot();
    return text;
}

// Out of line, so that a profiler can tell reading from generating the input.
[[gnu::noinline]] oru::json::Result<std::vector<m::Message>> read_page(std::string_view text) {
    return oru::json::from_text<std::vector<m::Message>>(text);
}
[[gnu::noinline]] oru::json::Result<m::GuildSnapshot> read_snapshot(std::string_view text) {
    return oru::json::from_text<m::GuildSnapshot>(text);
}
[[gnu::noinline]] oru::json::Result<std::vector<m::Event>> read_events(std::string_view text) {
    return oru::json::from_text<std::vector<m::Event>>(text);
}
[[gnu::noinline]] oru::json::Result<m::Ready> read_ready(std::string_view text) {
    return oru::json::from_text<m::Ready>(text);
}

// A failed read marks the benchmark as an error and shows the reader's message, so that a quick
// failure does not pass for high throughput.
void oru_page(benchmark::State& state) {
    for (auto _ : state) {
        auto page = read_page(page_text());
        if (!page) state.SkipWithError(page.error().text().c_str());
        // Keeps the compiler from dropping the result as unused. The structs are destroyed at the
        // end of each iteration, so freeing them is part of the time, as it is in the walk and the
        // copy.
        benchmark::DoNotOptimize(page);
    }
    // Bytes of input text, not of structs. All four benchmarks of one input use this measure,
    // which makes their rates comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_text().size()));
}

void oru_snapshot(benchmark::State& state) {
    for (auto _ : state) {
        auto snapshot = read_snapshot(snapshot_text());
        if (!snapshot) state.SkipWithError(snapshot.error().text().c_str());
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot_text().size()));
}

void oru_events(benchmark::State& state) {
    for (auto _ : state) {
        auto events = read_events(events_text());
        if (!events) state.SkipWithError(events.error().text().c_str());
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * events_text().size()));
}

void oru_ready(benchmark::State& state) {
    for (auto _ : state) {
        auto ready = read_ready(ready_text());
        if (!ready) state.SkipWithError(ready.error().text().c_str());
        benchmark::DoNotOptimize(ready);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ready_text().size()));
}

// The parser lives outside the loop, so its buffers are reused from one iteration to the next.
// simdjson may read some bytes past the end of its input; the padded copy allows for that and is
// made once, untimed.
void simdjson_dom(benchmark::State& state, const std::string& text) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    for (auto _ : state) {
        auto doc = parser.parse(padded);
        if (doc.error()) state.SkipWithError("simdjson failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Unlike the parse alone, this builds a new T in each iteration and destroys it again, which is
// the same end product as our reader's.
template <class T>
void simdjson_walk(benchmark::State& state, const std::string& text) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    for (auto _ : state) {
        auto out = walk::parse<T>(parser, padded);
        if (!out) state.SkipWithError("simdjson walk failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The floor: the same structs built by copying a finished result.
template <class T>
void struct_copy(benchmark::State& state, const std::string& text) {
    // Read once before the loop; only the copies of it are timed.
    const auto parsed = oru::json::from_text<T>(text);
    if (!parsed) state.SkipWithError(parsed.error().text().c_str());
    for (auto _ : state) {
        T copy = *parsed;
        benchmark::DoNotOptimize(copy);
    }
    // The copy never looks at the text, but its size is used all the same, so that the rate can be
    // set against the readers' rates.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

using Page = std::vector<m::Message>;
using Events = std::vector<m::Event>;

// The benchmark library registers functions that take only the state, so these bind a text and a
// type to the shared helpers. The text is fetched before the helper's loop starts.
void simdjson_page(benchmark::State& state) { simdjson_dom(state, page_text()); }
void simdjson_snapshot(benchmark::State& state) { simdjson_dom(state, snapshot_text()); }
void simdjson_events(benchmark::State& state) { simdjson_dom(state, events_text()); }
void simdjson_ready(benchmark::State& state) { simdjson_dom(state, ready_text()); }
void walk_page(benchmark::State& state) { simdjson_walk<Page>(state, page_text()); }
void walk_snapshot(benchmark::State& state) { simdjson_walk<m::GuildSnapshot>(state, snapshot_text()); }
void walk_events(benchmark::State& state) { simdjson_walk<Events>(state, events_text()); }
void walk_ready(benchmark::State& state) { simdjson_walk<m::Ready>(state, ready_text()); }
void copy_page(benchmark::State& state) { struct_copy<Page>(state, page_text()); }
void copy_snapshot(benchmark::State& state) { struct_copy<m::GuildSnapshot>(state, snapshot_text()); }
void copy_events(benchmark::State& state) { struct_copy<Events>(state, events_text()); }
void copy_ready(benchmark::State& state) { struct_copy<m::Ready>(state, ready_text()); }

// Benchmarks run in the order of registration, which keeps the four rivals on one input close
// together. It also has the texts generated in the order page, snapshot, events, ready, the same
// as under --reads; a filter that leaves out an input can shift the random draws of the later
// ones.
BENCHMARK(oru_page);
BENCHMARK(walk_page);
BENCHMARK(simdjson_page);
BENCHMARK(copy_page);
BENCHMARK(oru_snapshot);
BENCHMARK(walk_snapshot);
BENCHMARK(simdjson_snapshot);
BENCHMARK(copy_snapshot);
BENCHMARK(oru_events);
BENCHMARK(walk_events);
BENCHMARK(simdjson_events);
BENCHMARK(copy_events);
BENCHMARK(oru_ready);
BENCHMARK(walk_ready);
BENCHMARK(simdjson_ready);
BENCHMARK(copy_ready);

// Throughput in MB/s over about a tenth of a second.
template <class F>
double mb_per_s(std::size_t bytes, F&& f) {
    using clock = std::chrono::steady_clock;
    // With now equal to start the loop is entered at least once, so neither runs nor seconds ends
    // at zero. The clock is read after each call and the last call always finishes, so the
    // division uses the true time rather than the nominal 100 ms. Example: 60 runs over 1,000,000
    // bytes in 0.102 s give about 588 MB/s.
    std::size_t runs = 0;
    const auto start = clock::now();
    auto now = start;
    while (now - start < std::chrono::milliseconds(100)) {
        f();
        ++runs;
        now = clock::now();
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    return static_cast<double>(bytes * runs) / seconds / 1e6;
}

// Each reader in turn, seven rounds, the median round of each: a change of the
// machine's load then touches all of them alike.
template <class T, class Read>
void summary(const char* what, const std::string& text, Read read) {
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    // Both results are made before any timing and compared: rates of readers that build different
    // structs would say nothing. The two tests for failure come first, so the comparison only
    // looks at values that exist. Our result is also the source of the struct copies below.
    const auto ours_once = read(text);
    const auto walked_once = walk::parse<T>(parser, padded);
    if (!ours_once || !walked_once || *ours_once != *walked_once) {
        std::printf("%-16s the simdjson walk does not give the same structs as our reader\n", what);
        std::exit(1);
    }
    constexpr int rounds = 7;
    std::array<double, rounds> ours{}, walked{}, dom{}, copied{}, skipped{};
    for (int i = 0; i < rounds; ++i) {
        ours[i] = mb_per_s(text.size(), [&] { benchmark::DoNotOptimize(read(text)); });
        walked[i] = mb_per_s(text.size(), [&] { benchmark::DoNotOptimize(walk::parse<T>(parser, padded)); });
        dom[i] = mb_per_s(text.size(), [&] { benchmark::DoNotOptimize(parser.parse(padded)); });
        copied[i] = mb_per_s(text.size(), [&] {
            T copy = *ours_once;
            benchmark::DoNotOptimize(copy);
        });
        // What sizing every list before filling it would cost at least: a pass that
        // counts elements passes over each list's text once more, as a skip does.
        skipped[i] = mb_per_s(text.size(), [&] {
            // A new reader for each pass, so that every pass starts at the beginning of the text.
            oru::json::JsonReader r(text);
            benchmark::DoNotOptimize(r.skip_value());
        });
    }
    // Takes the array by value, so sorting leaves the rounds untouched. The number of rounds is
    // odd, so index 7 / 2 = 3 is the true middle with three values on either side.
    const auto median = [](std::array<double, rounds> v) {
        std::sort(v.begin(), v.end());
        return v[rounds / 2];
    };
    const double o = median(ours), w = median(walked), d = median(dom), c = median(copied), s = median(skipped);
    // The factor is our rate over the other: ours 500 and the copy 2000 print x0.25, which means
    // that building the structs takes about a quarter of our time. The last figure turns this into
    // added time: with ours at 500 and the counting pass at 2500, a pass over the same bytes costs
    // 20 % of a read.
    std::printf(
        "%-15s %8zu B  ours %7.1f MB/s  simdjson DOM+walk %7.1f (x%.2f)  DOM alone %7.1f (x%.2f)  "
        "struct copy %7.1f (x%.2f)  counting pass %7.1f (+%.0f%% time)\n",
        what, text.size(), o, w, o / w, d, o / d, c, o / c, s, 100.0 * o / s);
}

}  // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process between runs: otherwise glibc hands a list's
    // block of 128 KiB or more back to the system after each document (unmapping it,
    // or trimming the heap's top) and the next run pays for fresh pages, which measures
    // the allocator's thresholds rather than the reader (a factor of three on the page).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // --reads=N: read each input N times and stop (for counting instructions with a
    // profiler, over a fixed amount of work).
    if (argc == 2 && std::string_view(argv[1]).starts_with("--reads=")) {
        // The 8 is the length of "--reads=". Text that is not a number gives 0: the inputs are
        // still generated, but nothing is read.
        const int n = std::atoi(argv[1] + 8);
        const std::string& page = page_text();
        const std::string& snapshot = snapshot_text();
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(read_page(page));
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(read_snapshot(snapshot));
        const std::string& events = events_text();
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(read_events(events));
        const std::string& ready = ready_text();
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(read_ready(ready));
        return 0;
    }
    // --no_summary: only the benchmarks (for counting cycles of one of them).
    bool with_summary = true;
    // Our own option is taken out before the library sees the arguments. The later ones move one
    // place left: {prog, --no_summary, X} becomes {prog, X} with argc 2. Only the first occurrence
    // is removed.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--no_summary") {
            with_summary = false;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The summary uses its own clock and needs nothing from the benchmark library's run, so it can
    // follow the shutdown. It reads the same cached texts as the benchmarks.
    if (with_summary) {
        std::printf("MB/s of JSON text read; (xN): ours divided by that figure\n");
        summary<Page>("message page", page_text(), read_page);
        summary<m::GuildSnapshot>("guild snapshot", snapshot_text(), read_snapshot);
        summary<Events>("gateway events", events_text(), read_events);
        summary<m::Ready>("ready payload", ready_text(), read_ready);
    }
    return 0;
}
