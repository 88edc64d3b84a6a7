// The record framework on small records of the tests' own: every source (JSON text,
// value tree, buffered content), both forms (object, array), every presence rule and
// the writers.

#include "oru/json/document.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"
#include "oru/json/tagged.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fixture {

// The enumerators' order is tied to the wire names below: the value of each is its index in that
// list, so the two must change together.
enum class Shade : std::uint8_t { light, dark, other };
enum class Size : std::uint8_t { small, large };

// Shaped like a channel's read position.
struct Position {
    std::uint64_t channel_id = 0;
    // The member name may differ from the JSON key: this one is `lastReadMessageId` on the wire.
    // Errors and diagnostic text go by the key.
    std::optional<std::uint64_t> last_read_id;
    std::optional<std::uint64_t> last_id;
    std::uint32_t unread = 0;
    std::uint32_t mentions = 0;
    // Member by member equality lets the tests compare a whole record in one expectation, so a
    // field that strays from its default is noticed too.
    friend bool operator==(const Position&, const Position&) = default;
};

// Neither field has a presence rule, so both are required. That makes it easy to break on purpose
// where it is nested in a lenient field or picked by a tag.
struct Badge {
    std::string text;
    std::uint32_t color = 0;
    friend bool operator==(const Badge&, const Badge&) = default;
};

// One of each kind of field.
struct Profile {
    std::string name;                // required
    std::optional<std::string> bio;  // optional, may not be left off the array form
    Shade shade = Shade::light;      // enum with a catch-all, default
    std::optional<Size> size;        // closed enum, default none
    std::vector<std::uint64_t> ids;  // decimal-string ids, default empty
    bool verified = false;           // default, left out when false
    std::optional<Badge> badge;      // lenient
    std::int32_t rank = 7;           // default 7, null reads as the default
    friend bool operator==(const Profile&, const Profile&) = default;
};

// Members whose defaults are not empty: a value read replaces the default whole.
struct Levels {
    // A reader that appended to the default would turn `[3]` into {1, 2, 3}, which an empty
    // default could never show.
    std::vector<std::uint32_t> levels = {1, 2};
    std::string label = "none";
    Badge badge{"b", 9};
    friend bool operator==(const Levels&, const Levels&) = default;
};

// A value whose codec reads text only the cursor way (no read_at): an even number,
// halved; an odd one is refused where the number ended.
struct Half {
    // Holds half of the number on the wire: 4 in the text is stored as 2 and written as 4 again.
    std::uint32_t value = 0;
    friend bool operator==(const Half&, const Half&) = default;
};

struct Halves {
    Half first;
    std::vector<Half> rest;
    // Comes after the Half fields to show that the next key is still found where their codec
    // stopped.
    std::string after;
    friend bool operator==(const Halves&, const Halves&) = default;
};

struct Edit {
    // A patch field has three states: key absent (unchanged), null (cleared) and a value (set). A
    // plain optional would merge the first two.
    oru::json::Patch<std::string> topic;
    oru::json::Patch<std::uint32_t> limit;
    std::optional<std::string> icon_url;
    friend bool operator==(const Edit&, const Edit&) = default;
};

}  // namespace fixture

template <>
struct oru::wire::EnumInfo<fixture::Shade> {
    static constexpr std::string_view name = "Shade";
    // Matched by exact, case-sensitive text and looked up by position, so "dark" at index 1 is
    // Shade::dark.
    static constexpr std::array<std::string_view, 3> wire = {"light", "dark", "other"};
    // Index 2 is `other`: an unknown name such as "Dark" reads as that instead of failing.
    static constexpr std::optional<std::size_t> catch_all = 2;
};
template <>
struct oru::wire::EnumInfo<fixture::Size> {
    static constexpr std::string_view name = "Size";
    static constexpr std::array<std::string_view, 2> wire = {"small", "large"};
    // Without a catch-all an unknown name is an error that lists the accepted names.
    static constexpr std::optional<std::size_t> catch_all = std::nullopt;
};

// The order matters: the records are declared here, their tables follow, and the definitions come
// after the tables they are built from. A new record needs all three steps.
ORU_JSON_DECLARE_RECORD(fixture::Position)
ORU_JSON_DECLARE_RECORD(fixture::Badge)
ORU_JSON_DECLARE_RECORD(fixture::Profile)
ORU_JSON_DECLARE_RECORD(fixture::Edit)
ORU_JSON_DECLARE_RECORD(fixture::Levels)
ORU_JSON_DECLARE_RECORD(fixture::Halves)

template <>
struct oru::json::Codec<fixture::Half> {
    using T = fixture::Half;
    static Result<T> read(JsonReader& r) {
        // Range and type are checked by the u32 codec, so its error texts come through unchanged
        // and only oddness is judged here.
        auto n = Codec<std::uint32_t>::read(r);
        if (!n) return std::unexpected(n.error());
        if (*n % 2 != 0) return std::unexpected(r.error("odd"));
        return T{*n / 2};
    }
    static Result<T> read(Value&& v) {
        auto n = Codec<std::uint32_t>::read(std::move(v));
        if (!n) return std::unexpected(n.error());
        // A value tree has no text position, so this error is the bare message.
        if (*n % 2 != 0) return fail("odd");
        return T{*n / 2};
    }
    // Goes through a value tree, so the rule about odd numbers is written once for both buffered
    // forms.
    static Result<T> read(Content&& c) { return read(std::move(c).to_value()); }
    // Undoes the halving of read(); without the doubling a record would not read back equal.
    static void write(Writer& w, const T& v) { w.u64(v.value * 2); }
    static Value to_value(const T& v) { return Value::u64(v.value * 2); }
    static void debug(std::string& out, const T& v) { out += std::to_string(v.value); }
};
// Keeps the test honest: if this codec gained a read_at, the cursor way through records and lists
// would no longer be what the Halves cases exercise.
static_assert(!oru::json::ReadsAt<oru::json::Codec<fixture::Half>, fixture::Half>);

namespace json = oru::json;
using json::DecimalU64;

template <>
struct oru::json::RecordTable<fixture::Position> {
    // This name appears in errors ("expected struct Position with 5 elements") and in the
    // diagnostic text.
    static constexpr std::string_view name = "Position";
    // The order of the fields is the order of the array form and of the written keys.
    // `["7",null,"9",3,2]` fills them from first to last, so moving an entry changes the wire
    // format. Ids travel as decimal strings and the counts as plain numbers.
    static constexpr auto fields = json::fields(
        json::field("channelId", &fixture::Position::channel_id).with<DecimalU64>(),
        json::field("lastReadMessageId", &fixture::Position::last_read_id).with<DecimalU64>().default_none(),
        json::field("lastMessageId", &fixture::Position::last_id).with<DecimalU64>().default_none(),
        json::field("unreadCount", &fixture::Position::unread).or_default(),
        json::field("mentionCount", &fixture::Position::mentions).or_default());
};

template <>
struct oru::json::RecordTable<fixture::Badge> {
    static constexpr std::string_view name = "Badge";
    // With no default on either field, an object lacking `color` fails with "missing field", and
    // an array of one element fails on its length.
    static constexpr auto fields =
        json::fields(json::field("text", &fixture::Badge::text), json::field("color", &fixture::Badge::color));
};

template <>
struct oru::json::RecordTable<fixture::Profile> {
    static constexpr std::string_view name = "Profile";
    // `bio` has no default_none(): an object may lack the key, but an array must hold its slot, so
    // `["n"]` fails and `["n",null]` reads. `rank` uses 7 both as the value when absent and as the
    // value left out on writing. The two must stay equal, or a record written without the key
    // would read back with another rank.
    static constexpr auto fields =
        json::fields(json::field("name", &fixture::Profile::name), json::field("bio", &fixture::Profile::bio),
                     json::field("shade", &fixture::Profile::shade).or_default(),
                     json::field("size", &fixture::Profile::size).default_none().skip_if_none(),
                     json::field("ids", &fixture::Profile::ids)
                         .with<json::ListOf<DecimalU64, std::uint64_t>>()
                         .or_default()
                         .skip_if_empty(),
                     json::field("verified", &fixture::Profile::verified).or_default().skip_if_false(),
                     json::field("badge", &fixture::Profile::badge).leniently().default_none().skip_if_none(),
                     json::field("rank", &fixture::Profile::rank).or_default(7).null_as_default().skip_if_equal(7));
};

template <>
struct oru::json::RecordTable<fixture::Edit> {
    static constexpr std::string_view name = "Edit";
    // The alias shares the field of the main key. Both keys in one object therefore count as a
    // duplicate, reported under `iconUrl`.
    static constexpr auto fields =
        json::fields(json::field("topic", &fixture::Edit::topic), json::field("limit", &fixture::Edit::limit),
                     json::field("iconUrl", &fixture::Edit::icon_url).also("icon_url").skip_if_none());
};

ORU_JSON_DEFINE_RECORD(fixture::Position)
ORU_JSON_DEFINE_RECORD(fixture::Badge)
ORU_JSON_DEFINE_RECORD(fixture::Profile)
ORU_JSON_DEFINE_RECORD(fixture::Edit)

template <>
struct oru::json::RecordTable<fixture::Levels> {
    static constexpr std::string_view name = "Levels";
    // or_default() without an argument leaves the member's own initializer in force, so `{}` reads
    // as {1, 2}, "none" and the badge {"b", 9}.
    static constexpr auto fields = json::fields(json::field("levels", &fixture::Levels::levels).or_default(),
                                                json::field("label", &fixture::Levels::label).or_default(),
                                                json::field("badge", &fixture::Levels::badge).or_default());
};

template <>
struct oru::json::RecordTable<fixture::Halves> {
    static constexpr std::string_view name = "Halves";
    // A Half on its own and a list of them: the codec is reached both straight from the record and
    // through the list reader.
    static constexpr auto fields = json::fields(json::field("first", &fixture::Halves::first),
                                                json::field("rest", &fixture::Halves::rest).or_default(),
                                                json::field("after", &fixture::Halves::after).or_default());
};

ORU_JSON_DEFINE_RECORD(fixture::Levels)
ORU_JSON_DEFINE_RECORD(fixture::Halves)

namespace {

using fixture::Position;
using fixture::Profile;

// Reads a document through one of the three sources; errors as their full text.
enum class Source { text, value, content };

// One document, three routes to the same record. Text is converted while it is parsed; the other
// two parse the whole document first, so a syntax error anywhere is found before a field is looked
// at.
template <class T>
[[nodiscard]] json::Result<T> read_from(Source source, std::string_view doc) {
    switch (source) {
        case Source::text: return json::from_text<T>(doc);
        case Source::value: {
            auto v = json::Value::parse(doc);
            if (!v) return std::unexpected(v.error());
            return json::from_value<T>(std::move(*v));
        }
        // Content is handled after the switch, so the function ends in a return whatever the enum
        // holds.
        case Source::content: break;
    }
    auto c = json::Content::parse(doc);
    if (!c) return std::unexpected(c.error());
    // The content may still view doc, so doc has to stay alive until the record has been built.
    return json::from_content<T>(std::move(*c));
}

// Turns success into the marker "<read>", so a table can expect success and error texts alike.
// Errors from the text source end in a position; those from the other two do not.
template <class T>
std::string error_text(Source source, std::string_view doc) {
    auto r = read_from<T>(source, doc);
    return r ? std::string("<read>") : r.error().text();
}

// ---- Rules that hold in every source -----------------------------------------------

class EverySource : public testing::TestWithParam<Source> {};
INSTANTIATE_TEST_SUITE_P(
    Sources, EverySource, testing::Values(Source::text, Source::value, Source::content), [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, and they must
        // differ from one another.
        return std::string(info.param == Source::text ? "Text" : info.param == Source::value ? "Value" : "Content");
    });

TEST_P(EverySource, ObjectWithOnlyTheRequiredKeyTakesNonesAndDefaults) {
    const auto p = read_from<Position>(GetParam(), R"({"channelId":"12"})");
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(*p, (Position{12, std::nullopt, std::nullopt, 0, 0}));
    // One element out of five is enough: the four fields left off the end have defaults.
    const auto a = read_from<Position>(GetParam(), R"(["12"])");
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(*a, *p);
}

TEST_P(EverySource, FullObjectAndArrayFormsReadTheSame) {
    // The keys stand out of table order, one is unknown, and the id has a plus sign. None of that
    // may affect the result.
    const auto o = read_from<Position>(
        GetParam(),
        R"({"mentionCount":2,"lastMessageId":"9","channelId":"+7","unreadCount":3,"lastReadMessageId":null,"other":[{}]})");
    ASSERT_TRUE(o.has_value()) << o.error().text();
    EXPECT_EQ(*o, (Position{7, std::nullopt, 9, 3, 2}));
    const auto a = read_from<Position>(GetParam(), R"(["7",null,"9",3,2])");
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(*a, *o);
}

TEST_P(EverySource, KeysAreExactAndUnknownKeysAreSkipped) {
    // `channelID` differs in one letter's case and so counts as unknown, which leaves the required
    // key missing. `x` appears twice without an error, since duplicates matter only for keys the
    // record knows.
    const auto s = GetParam();
    EXPECT_EQ(error_text<Position>(s, R"({"channelID":"1","x":{"deep":[[[1]]]},"x":2})"),
              s == Source::text ? "missing field `channelId` at line 1 column 44" : "missing field `channelId`");
}

TEST_P(EverySource, RecordErrorsUseTheRecordsTexts) {
    const auto s = GetParam();
    // Adds the position for text only, so one expectation serves three sources.
    const auto at = [&](std::string msg, const char* pos) { return s == Source::text ? msg + pos : msg; };
    // A missing key can be known only once the object ends, so the position is that of the closing
    // brace.
    EXPECT_EQ(error_text<Position>(s, "{}"), at("missing field `channelId`", " at line 1 column 2"));
    EXPECT_EQ(error_text<Position>(s, "[]"),
              at("invalid length 0, expected struct Position with 5 elements", " at line 1 column 2"));
    EXPECT_EQ(error_text<Position>(s, R"("abc")"),
              at("invalid type: string \"abc\", expected struct Position", " at line 1 column 5"));
    EXPECT_EQ(error_text<Position>(s, "true"),
              at("invalid type: boolean `true`, expected struct Position", " at line 1 column 4"));
    EXPECT_EQ(error_text<Position>(s, "null"),
              at("invalid type: null, expected struct Position", " at line 1 column 4"));
    EXPECT_EQ(error_text<Position>(s, "3"),
              at("invalid type: integer `3`, expected struct Position", " at line 1 column 1"));
    EXPECT_EQ(error_text<Position>(s, R"({"channelId":"1","unreadCount":null})"),
              at("invalid type: null, expected u32", " at line 1 column 35"));
    // An integer outside the range is an "invalid value", while another kind of value, such as
    // 2.0, is an "invalid type". 4294967296 below is the largest u32 plus one.
    EXPECT_EQ(error_text<Position>(s, R"({"channelId":"1","unreadCount":-1})"),
              at("invalid value: integer `-1`, expected u32", " at line 1 column 33"));
    EXPECT_EQ(error_text<Position>(s, R"({"channelId":"1","unreadCount":2.0})"),
              at("invalid type: floating point `2.0`, expected u32", " at line 1 column 34"));
    EXPECT_EQ(error_text<Position>(s, R"({"channelId":"1","unreadCount":4294967296})"),
              at("invalid value: integer `4294967296`, expected u32", " at line 1 column 41"));
    // An id given as a number is refused even though it would fit.
    EXPECT_EQ(error_text<Position>(s, R"({"channelId":12})"),
              at("invalid type: integer `12`, expected an unsigned 64-bit integer as a decimal string",
                 " at line 1 column 15"));
    EXPECT_EQ(error_text<Position>(s, R"({"channelId":"-1"})"),
              at("invalid value: string \"-1\", expected an unsigned 64-bit integer as a decimal string",
                 " at line 1 column 17"));
    // A bad value is reported before a missing key.
    EXPECT_EQ(error_text<Position>(s, R"({"unreadCount":"x"})"),
              at("invalid type: string \"x\", expected u32", " at line 1 column 18"));
}

TEST_P(EverySource, DecimalIdsTable) {
    struct Case {
        const char* id;
        std::optional<std::uint64_t> value;
    };
    // One leading plus and any leading zeros are accepted, so twenty digits can still mean 1. The
    // value sets the limit, not the length: 18446744073709551615 fits and one more does not. A
    // minus is refused even before zero, and so are spaces, exponents and hex.
    for (const auto& c :
         {Case{"123", 123}, Case{"+123", 123}, Case{"0", 0}, Case{"+0", 0}, Case{"007", 7},
          Case{"18446744073709551615", UINT64_MAX}, Case{"00000000000000000001", 1},
          Case{"18446744073709551616", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
          Case{"-", std::nullopt}, Case{"-0", std::nullopt}, Case{"++5", std::nullopt}, Case{" 5", std::nullopt},
          Case{"5 ", std::nullopt}, Case{"1e3", std::nullopt}, Case{"12a", std::nullopt}, Case{"0x10", std::nullopt}}) {
        const std::string doc = std::string(R"({"channelId":")") + c.id + "\"}";
        const auto p = read_from<Position>(GetParam(), doc);
        if (c.value) {
            ASSERT_TRUE(p.has_value()) << c.id << ": " << p.error().text();
            EXPECT_EQ(p->channel_id, *c.value);
        } else {
            ASSERT_FALSE(p.has_value()) << c.id;
            // Only the start is compared, as the rest names the id and, for text, the position.
            EXPECT_TRUE(p.error().message.starts_with("invalid value: string")) << p.error().message;
        }
    }
}

TEST_P(EverySource, OptionalsPresenceNullAndLeniency) {
    const auto s = GetParam();
    // "bio" is optional but not default_none: the array form must hold it.
    EXPECT_EQ(error_text<Profile>(s, R"(["n"])"),
              s == Source::text ? "invalid length 1, expected struct Profile with 8 elements at line 1 column 5"
                                : "invalid length 1, expected struct Profile with 8 elements");
    // With the slot of `bio` filled, the six fields after it take their defaults.
    const auto short_array = read_from<Profile>(s, R"(["n",null])");
    ASSERT_TRUE(short_array.has_value()) << short_array.error().text();
    EXPECT_EQ(short_array->rank, 7);
    EXPECT_EQ(short_array->shade, fixture::Shade::light);
    // null gives the default only where the table says so.
    const auto nulls = read_from<Profile>(s, R"({"name":"n","rank":null,"bio":null,"size":null})");
    ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
    EXPECT_EQ(nulls->rank, 7);
    EXPECT_FALSE(nulls->size.has_value());
    // A default covers an absent key, not a null. `shade` lacks null_as_default(), so null is an
    // error here, while `rank` above turned it into 7.
    EXPECT_FALSE(read_from<Profile>(s, R"({"name":"n","shade":null})").has_value());
    // A lenient field drops what does not convert; the record still reads.
    for (const char* badge : {"5", "\"x\"", "null", "{\"text\":1}", "[\"only text\"]", "{}"}) {
        const std::string doc = std::string(R"({"name":"n","badge":)") + badge + "}";
        const auto p = read_from<Profile>(s, doc);
        ASSERT_TRUE(p.has_value()) << badge << ": " << p.error().text();
        EXPECT_FALSE(p->badge.has_value()) << badge;
    }
    // Leniency does not narrow what is accepted: the array form of a badge still reads.
    const auto good = read_from<Profile>(s, R"({"name":"n","badge":["gold",16]})");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->badge, (fixture::Badge{"gold", 16}));
}

TEST_P(EverySource, EnumsByNameWithAndWithoutCatchAll) {
    const auto s = GetParam();
    const auto shade = [&](const char* v) {
        return read_from<Profile>(s, std::string(R"({"name":"n","shade":)") + v + "}");
    };
    EXPECT_EQ(shade(R"("dark")")->shade, fixture::Shade::dark);
    EXPECT_EQ(shade(R"("Dark")")->shade, fixture::Shade::other);
    EXPECT_EQ(shade(R"("")")->shade, fixture::Shade::other);
    // A variant may also be written as an object with one key and null as its value.
    EXPECT_EQ(shade(R"({"dark":null})")->shade, fixture::Shade::dark);
    const auto size_error = [&](const char* v) {
        return error_text<Profile>(s, std::string(R"({"name":"n","size":)") + v + "}");
    };
    EXPECT_TRUE(size_error(R"("huge")").starts_with("unknown variant `huge`, expected `small` or `large`"));
    if (s == Source::text) {
        // The text reader judges by the next byte, so a number where a name or brace should stand
        // is a plain syntax error. The buffered sources already hold a whole value and can name
        // its kind.
        EXPECT_EQ(size_error("1"), "expected value at line 1 column 20");
        EXPECT_EQ(size_error(R"({"small":1})"), "invalid type: integer `1`, expected unit at line 1 column 29");
        EXPECT_EQ(size_error(R"({"small":{}})"), "invalid type: map, expected unit at line 1 column 28");
        EXPECT_EQ(size_error(R"({})"), "expected value at line 1 column 21");
        // Column 33 is the comma after the first pair, where the closing brace had to be.
        EXPECT_EQ(size_error(R"({"small":null,"large":null})"), "expected value at line 1 column 33");
    } else {
        EXPECT_EQ(size_error("1"), "invalid type: integer `1`, expected string or map");
        EXPECT_EQ(size_error(R"({"small":1})"), "invalid type: integer `1`, expected unit");
        EXPECT_EQ(size_error(R"({})"), "invalid value: map, expected map with a single key");
        EXPECT_EQ(size_error(R"({"small":null,"large":null})"), "invalid value: map, expected map with a single key");
        // Buffered content takes an empty object as null; a value tree does not.
        EXPECT_EQ(size_error(R"({"small":{}})"), s == Source::content ? "<read>" : "invalid type: map, expected unit");
    }
}

TEST_P(EverySource, AliasFillsTheSameFieldAndCountsAsADuplicate) {
    const auto s = GetParam();
    // Shows the alias working alone, so the failure below is due to the pair and not to the
    // spelling.
    const auto e = read_from<fixture::Edit>(s, R"({"icon_url":"a.png"})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->icon_url, "a.png");
    EXPECT_TRUE(
        error_text<fixture::Edit>(s, R"({"iconUrl":"a","icon_url":"b"})").starts_with("duplicate field `iconUrl`"));
}

TEST_P(EverySource, PatchFieldsTellAbsentNullAndValueApart) {
    const auto e = read_from<fixture::Edit>(GetParam(), R"({"topic":null,"limit":5})");
    ASSERT_TRUE(e.has_value()) << e.error().text();
    EXPECT_TRUE(e->topic.is_cleared());
    EXPECT_TRUE(e->limit.is_set());
    EXPECT_EQ(e->limit.value(), 5u);
    const auto none = read_from<fixture::Edit>(GetParam(), "{}");
    ASSERT_TRUE(none.has_value());
    // No key at all leaves the patch unchanged, which is not the same as the cleared state that
    // null gave `topic`.
    EXPECT_TRUE(none->topic.is_unchanged());
    // An unchanged patch writes no key and a cleared one writes null, so the three states survive
    // a round trip.
    EXPECT_EQ(json::to_text(*e), R"({"topic":null,"limit":5})");
    EXPECT_EQ(json::to_text(*none), "{}");
}

// ---- Where the sources differ ------------------------------------------------------

TEST(RecordText, DuplicateKeyRefusedBeforeItsValueEvenWhenEqual) {
    // Column 28 is the end of the second key: the first pair and its comma take 17 bytes and the
    // key 11 more. The value after it is not looked at, so an equal one makes no difference.
    EXPECT_EQ(error_text<Position>(Source::text, R"({"channelId":"1","channelId":"1"})"),
              "duplicate field `channelId` at line 1 column 28");
    // A null still marks the field as seen. Testing whether the optional holds a value would miss
    // this duplicate.
    EXPECT_EQ(
        error_text<Position>(Source::text, R"({"lastReadMessageId":null,"lastReadMessageId":"2","channelId":"1"})"),
        "duplicate field `lastReadMessageId` at line 1 column 45");
}

TEST(RecordValue, RepeatedKeyKeepsTheLastValue) {
    // The tree merges repeated keys while parsing, so the record reader meets a single `channelId`
    // and has no duplicate to report.
    const auto p = read_from<Position>(Source::value, R"({"channelId":"1","channelId":"2"})");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->channel_id, 2u);
}

TEST(RecordContent, RepeatedKeyIsADuplicate) {
    // Buffered content keeps both entries, so the repetition is still visible to the record.
    EXPECT_EQ(error_text<Position>(Source::content, R"({"channelId":"1","channelId":"1"})"),
              "duplicate field `channelId`");
}

TEST(RecordSources, TooLongArrayHasOneTextPerSource) {
    const char* seven = R"(["1",null,null,0,0,1,2])";
    // The text reader stops at the sixth element, byte 20, without counting the rest. The buffered
    // sources know the full length of 7.
    EXPECT_EQ(error_text<Position>(Source::text, seven), "trailing characters at line 1 column 20");
    EXPECT_EQ(error_text<Position>(Source::value, seven), "invalid length 7, expected fewer elements in array");
    EXPECT_EQ(error_text<Position>(Source::content, seven), "invalid length 7, expected 5 elements in sequence");
    EXPECT_EQ(error_text<fixture::Badge>(Source::content, R"(["a",1,2])"),
              "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(error_text<Position>(Source::text, R"(["1",null,null,0,0,])"), "trailing comma at line 1 column 20");
}

TEST(RecordSources, ValueTreeVisitsKeysInAscendingOrder) {
    // Two bad values: text reports the first in the document, a value tree the
    // first in key order.
    const char* doc = R"({"unreadCount":"x","channelId":5})";
    EXPECT_TRUE(error_text<Position>(Source::text, doc).starts_with("invalid type: string \"x\", expected u32"));
    // `channelId` sorts before `unreadCount`, so the tree meets the bad id first although it comes
    // second in the document.
    EXPECT_TRUE(error_text<Position>(Source::value, doc).starts_with("invalid type: integer `5`"));
}

TEST(RecordText, UnknownValueIsSkippedAtAnyDepthWithoutTheBudget) {
    // A thousand levels are far beyond the budget of 127, which shows that skipping an unknown
    // value does not draw on it.
    std::string doc = R"({"channelId":"1","deep":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
    EXPECT_TRUE(json::from_text<Position>(doc).has_value());
    // A skipped number is not converted, so its size does not matter. The same number in a known
    // field is out of range, as the last expectation shows.
    doc = R"({"channelId":"1","big":1e400})";
    EXPECT_TRUE(json::from_text<Position>(doc).has_value());
    EXPECT_EQ(error_text<Position>(Source::text, R"({"channelId":"1","unreadCount":1e400})"),
              "number out of range at line 1 column 36");
}

TEST_P(EverySource, ValuesReadReplaceNonEmptyDefaultsWhole) {
    using fixture::Levels;
    // A value given replaces the member and an absent one leaves it alone. `[3]` gives {3}, with
    // nothing left of {1, 2}, and `[]` gives an empty list. The last row does the same through a
    // short array, where `badge` keeps its default.
    const struct {
        std::string_view doc;
        Levels expected;
    } cases[] = {
        {R"({})", Levels{}},
        {R"({"levels":[3]})", Levels{{3}, "none", {"b", 9}}},
        {R"({"levels":[]})", Levels{{}, "none", {"b", 9}}},
        {R"({"label":"x","badge":{"text":"t","color":1}})", Levels{{1, 2}, "x", {"t", 1}}},
        {R"([[4,5],"y"])", Levels{{4, 5}, "y", {"b", 9}}},
    };
    for (const auto& c : cases) {
        const auto got = read_from<Levels>(GetParam(), c.doc);
        ASSERT_TRUE(got.has_value()) << c.doc << ": " << got.error().text();
        EXPECT_EQ(*got, c.expected) << c.doc;
    }
}

// A codec that reads text only the cursor way works inside records and lists: the
// position it ends at carries on, and its faults keep their positions.
TEST(RecordText, CodecWithoutReadAtKeepsPositionsAndTexts) {
    using fixture::Half;
    using fixture::Halves;
    const auto ok = json::from_text<Halves>(R"({"first":4,"rest":[2, 6 ,8],"after":"z"})");
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    // 4 becomes 2, and 2, 6, 8 become 1, 3, 4. The spaces around 6 show that the list goes on from
    // the exact place where the codec stopped.
    EXPECT_EQ(*ok, (Halves{Half{2}, {Half{1}, Half{3}, Half{4}}, "z"}));
    // The columns count from the start of the document, even inside the list: in the second row
    // the 5 is byte 22. An error after the list, as in the fourth row, would be off if the
    // position had not been handed back.
    const struct {
        std::string_view doc;
        std::string_view error;
    } cases[] = {
        {R"({"first":3})", "odd at line 1 column 10"},
        {R"({"first":2,"rest":[2,5]})", "odd at line 1 column 22"},
        {R"({"first":2,"rest":[2,"x"]})", "invalid type: string \"x\", expected u32 at line 1 column 24"},
        {R"({"first":2,"rest":[2],"after":1})", "invalid type: integer `1`, expected a string at line 1 column 31"},
        {R"({"first":2,"rest":[2,]})", "trailing comma at line 1 column 22"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text<Halves>(Source::text, c.doc), c.error) << c.doc;
}

TEST(RecordText, WhitespaceAroundTheDocument) {
    EXPECT_TRUE(json::from_text<Position>(" \t\r\n{\"channelId\":\"1\"} \t\r\n").has_value());
    EXPECT_EQ(error_text<Position>(Source::text, "{\"channelId\":\"1\"} x"), "trailing characters at line 1 column 19");
    EXPECT_EQ(error_text<Position>(Source::text, ""), "EOF while parsing a value at line 1 column 0");
    // The length is passed so that the zero byte stays in the string. The object takes 17 bytes,
    // and the zero as byte 18 is neither white space nor an end of input.
    EXPECT_EQ(error_text<Position>(Source::text, std::string("{\"channelId\":\"1\"}\0", 18)),
              "trailing characters at line 1 column 18");
}

TEST(RecordText, NestingBudgetCountsRecordsAndLists) {
    // Profile.badge is lenient and read whole as a value tree; the tree counts too.
    auto nested = [](int depth) {
        std::string doc = R"({"name":"n","badge":)";
        for (int i = 0; i < depth; ++i) doc += '[';
        for (int i = 0; i < depth; ++i) doc += ']';
        return doc + "}";
    };
    EXPECT_TRUE(json::from_text<Profile>(nested(126)).has_value());  // 1 (record) + 126
    // The record and 127 brackets make 128 levels, one too many. The field is lenient, yet this
    // error is not dropped and fails the whole record.
    const auto deep = json::from_text<Profile>(nested(127));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// ---- Writers ------------------------------------------------------------------------

struct ProfileFrontEnd {
    // These rules replace those of the table for the named keys; other keys keep their own. `rank`
    // is now left out at 0 instead of 7, so a 7 is written.
    static constexpr auto overrides =
        json::overrides(json::rule("bio", json::WriteRule::skip_if_none),
                        json::rule("verified", json::WriteRule::always), json::skip_if_equal("rank", std::int32_t{0}));
};

TEST(RecordWriter, DefaultRulesInDeclarationOrder) {
    // Values equal to their defaults are left out only where the table has a skip rule, so an
    // empty `bio` is written as null and `shade` is written whatever it holds.
    Profile p{"n", std::nullopt, fixture::Shade::other, std::nullopt, {}, false, std::nullopt, 7};
    EXPECT_EQ(json::to_text(p), R"({"name":"n","bio":null,"shade":"other"})");
    p.size = fixture::Size::large;
    p.ids = {5, 6};
    p.verified = true;
    p.badge = fixture::Badge{"b\"", 1};
    p.rank = -2;
    EXPECT_EQ(
        json::to_text(p),
        R"({"name":"n","bio":null,"shade":"other","size":"large","ids":["5","6"],"verified":true,"badge":{"text":"b\"","color":1},"rank":-2})");
    // Everything the writer writes reads back.
    EXPECT_EQ(json::from_text<Profile>(json::to_text(p)), p);
}

TEST(RecordWriter, WriterViewOverridesAFewKeys) {
    const Profile p{"n", std::nullopt, fixture::Shade::light, std::nullopt, {}, false, std::nullopt, 7};
    std::string out;
    json::Writer w(out);
    // Compared with the default writer, the empty `bio` goes, while `verified` and `rank` appear
    // although both hold their defaults.
    json::write_record<Profile, ProfileFrontEnd>(w, p);
    EXPECT_EQ(out, R"({"name":"n","shade":"light","verified":false,"rank":7})");
}

TEST(RecordWriter, ValueTreeHoldsKeysInAscendingOrder) {
    const Profile p{"n", "b", fixture::Shade::dark, std::nullopt, {1}, true, std::nullopt, 7};
    const auto v = json::to_value(p);
    // Keys are sorted in a tree, so declaration order is lost, but the skip rules of the table
    // still apply.
    EXPECT_EQ(v.to_text(), R"({"bio":"b","ids":["1"],"name":"n","shade":"dark","verified":true})");
    EXPECT_EQ(json::from_value<Profile>(v), p);
}

TEST(RecordDebug, NamesFieldsInSnakeCase) {
    const Position p{1, std::nullopt, 3, 0, 2};
    // The names come from the JSON keys, not the members: `lastReadMessageId` is shown as
    // last_read_message_id. Ids appear as bare numbers, without the quotes they have on the wire.
    EXPECT_EQ(json::debug_text(p),
              "Position { channel_id: 1, last_read_message_id: None, last_message_id: Some(3), unread_count: 0, "
              "mention_count: 2 }");
    const Profile q{"a\"b", std::nullopt, fixture::Shade::dark, fixture::Size::small, {}, false, std::nullopt, 7};
    // No field is left out here, whatever its writing rule. Enum names are capitalized, and quotes
    // inside strings are escaped.
    EXPECT_EQ(json::debug_text(q),
              "Profile { name: \"a\\\"b\", bio: None, shade: Dark, size: Some(Small), ids: [], verified: false, badge: "
              "None, rank: 7 }");
}

// ---- Internally tagged variants ----------------------------------------------------

// Two records and a variant without fields, named by "kind".
using Mark = std::variant<fixture::Badge, Profile, std::monostate>;
// The names follow the order of the variant's alternatives: the index of the name found picks the
// alternative, so both lists must be kept in step.
constexpr std::array<std::string_view, 3> mark_names = {"badge", "profile", "none"};
// Gives the key that holds the tag, the words used when the value is neither object nor array, the
// names with no catch-all, and the prefix for diagnostic text.
constexpr json::TagSpec mark_spec{"kind", "internally tagged enum Mark",
                                  json::NameTable{mark_names.data(), mark_names.size(), std::nullopt}, "Mark::"};

// Takes the same three routes as read_from(), but through the tagged reader, which has to find the
// tag before it knows which record to build.
[[nodiscard]] json::Result<Mark> read_mark(Source source, std::string_view doc) {
    switch (source) {
        case Source::text: {
            json::JsonReader r(doc);
            return json::read_internally_tagged<Mark>(r, mark_spec);
        }
        case Source::value: {
            auto v = json::Value::parse(doc);
            if (!v) return std::unexpected(v.error());
            return json::read_internally_tagged<Mark>(std::move(*v), mark_spec);
        }
        case Source::content: break;
    }
    auto c = json::Content::parse(doc);
    if (!c) return std::unexpected(c.error());
    return json::read_internally_tagged<Mark>(std::move(*c), mark_spec);
}

TEST_P(EverySource, InternallyTaggedTheTagAnywhereAndWrittenFirst) {
    struct Case {
        const char* doc;
        const char* result;  // written back, or the error message
    };
    // In the array form the tag is the first element and is not counted afterwards:
    // `["badge","a"]` has length 1 against the two fields of a badge. The variant without fields
    // ignores extra keys in an object but refuses extra elements in an array.
    const Case cases[] = {
        {R"({"color":3,"kind":"badge","text":"a"})", R"({"kind":"badge","text":"a","color":3})"},
        {R"(["badge","a",3])", R"({"kind":"badge","text":"a","color":3})"},
        // The record's own writer rules hold after the tag.
        {R"({"name":"n","kind":"profile"})", R"({"kind":"profile","name":"n","bio":null,"shade":"light"})"},
        {R"({"kind":"none","x":[1]})", R"({"kind":"none"})"},
        {R"(["none"])", R"({"kind":"none"})"},
        {R"(["none",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["badge","a"])", "invalid length 1, expected struct Badge with 2 elements"},
        {R"({"kind":"badge","text":"a"})", "missing field `color`"},
        {R"({"text":"a","color":3})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
        {"3", "invalid type: integer `3`, expected internally tagged enum Mark"},
    };
    for (const auto& c : cases) {
        const auto m = read_mark(GetParam(), c.doc);
        std::string got;
        if (m) {
            json::Writer w(got);
            json::write_internally_tagged(w, *m, mark_spec);
        } else {
            // The message without its position is the same for the three sources here, so a single
            // column of expectations is enough.
            got = m.error().message;
        }
        EXPECT_EQ(got, c.result) << c.doc;
    }
}

TEST(InternallyTagged, ValueTreeAndDiagnosticForms) {
    const Mark badge = fixture::Badge{"a", 3};
    // In a tree the tag takes its sorted place between `color` and `text`; the text writer is the
    // one that puts it first.
    EXPECT_EQ(json::internally_tagged_to_value(badge, mark_spec).to_text(), R"({"color":3,"kind":"badge","text":"a"})");
    EXPECT_EQ(json::internally_tagged_to_value(Mark(std::monostate{}), mark_spec).to_text(), R"({"kind":"none"})");
    std::string out;
    json::debug_tagged(out, badge, mark_spec);
    EXPECT_EQ(out, R"(Mark::Badge(Badge { text: "a", color: 3 }))");
    // debug_tagged() appends, so the earlier text has to be cleared before the next call.
    out.clear();
    json::debug_tagged(out, Mark(std::monostate{}), mark_spec);
    // A variant without fields shows its name alone, with no parentheses.
    EXPECT_EQ(out, "Mark::None");
}

}  // namespace
