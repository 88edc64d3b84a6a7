// Record tables of guilds, their tags, channels, overwrites, emojis, invites,
// webhooks and snapshots.

#include "oru/codec/common/services.hpp"
#include "oru/codec/guild/guild.hpp"

#include "oru/codec/common/field_lookups.hpp"
#include "oru/codec/common/field_names.hpp"
#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"
#include "oru/json/tagged.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

namespace {

// A name looked up leniently: any text outside the table, and any value that is not
// a string, gives the first name (pill, sans).
template <class E>
struct NameOrFirst {
    // The decision is made in this overload; the other two readers turn their input into a Value
    // and end here. Both fallbacks give E{}, the enumerator whose value is zero, so renumbering
    // the enum changes what unknown text turns into.
    static json::Result<E> read(json::Value&& v) {
        // Has to come before as_string(): a number, null or object takes the fallback here and is
        // never treated as text.
        if (!v.is_string()) return E{};
        return oru::wire::enum_from_wire_exact<E>(v.as_string()).value_or(E{});
    }
    // Builds the whole value before judging it, so a misplaced object or array is read to its end
    // and the reader can go on with the next key.
    static json::Result<E> read(json::JsonReader& r) {
        auto tree = json::Value::read(r);
        // The fallback covers unexpected values only. Input that cannot be read into a tree at all
        // is still an error.
        if (!tree) return std::unexpected(std::move(tree.error()));
        return read(std::move(*tree));
    }
    static json::Result<E> read(json::Content&& c) { return read(std::move(c).to_value()); }
    // Writing uses the enum's ordinary codec. Text that was not in the table is therefore not
    // kept: an unknown shape read as the first name is written back under that first name.
    static void write(json::Writer& w, const E& v) { json::Codec<E>::write(w, v); }
    static json::Value to_value(const E& v) { return json::Codec<E>::to_value(v); }
    static void debug(std::string& out, const E& v) { json::Codec<E>::debug(out, v); }
};

// The emoji of a tag style: an emoji reference whose name is not empty.
struct TagEmoji {
    using T = m::EmojiRef;
    // Runs after the ordinary emoji codec, for all three input forms. It is needed because the
    // RawEmoji table lets the name be missing, so a record can pass there and still have no name
    // to show.
    template <class Src>
    static json::Result<T> check(json::Result<T>&& e) {
        // Must come first: reading *e below is undefined when the result holds an error.
        if (!e) return e;
        // The generic lambda serves every alternative of the variant, which requires each of them
        // to have a name with empty().
        const bool empty = std::visit([](const auto& x) { return x.name.empty(); }, *e);
        // TagStyle marks its emoji field lenient with none as the default, so there this failure
        // costs the emoji and not the style.
        if (empty) return json::fail("an emoji without a name");
        return e;
    }
    static json::Result<T> read(json::JsonReader& r) { return check<int>(json::Codec<T>::read(r)); }
    static json::Result<T> read(json::Value&& v) { return check<int>(json::Codec<T>::read(std::move(v))); }
    static json::Result<T> read(json::Content&& c) { return check<int>(json::Codec<T>::read(std::move(c))); }
    // Writing goes through the tag's own functions, not Codec<EmojiRef>, so the form inside a tag
    // may differ from the one used elsewhere. This function and to_value have to be changed
    // together.
    static void write(json::Writer& w, const T& v) { oru::codec::write_tag_emoji_json(w, v); }
    static json::Value to_value(const T& v) { return oru::codec::tag_emoji_to_value(v); }
    static void debug(std::string& out, const T& v) { json::Codec<T>::debug(out, v); }
};

}  // namespace

// Both keys are required. A gradient lacking its angle fails here, and the lenient gradient field
// of TagStyle then treats it as none.
template <>
struct json::RecordTable<m::TagGradient> {
    static constexpr std::string_view name = "TagGradient";
    static constexpr auto fields =
        json::fields(field("to", &m::TagGradient::to), field("angle", &m::TagGradient::angle));
};

// Only background and textColor can make a style fail by being absent. Shape and font are covered
// twice: NameOrFirst handles a value that is wrong, or_default a key that is missing. Gradient and
// emoji fall back to none and are then left out on writing.
template <>
struct json::RecordTable<m::TagStyle> {
    static constexpr std::string_view name = "TagStyle";
    static constexpr auto fields =
        json::fields(field("shape", &m::TagStyle::shape).with<NameOrFirst<m::TagShape>>().leniently().or_default(),
                     field("font", &m::TagStyle::font).with<NameOrFirst<m::TagFont>>().leniently().or_default(),
                     field("background", &m::TagStyle::background),
                     field("gradient", &m::TagStyle::gradient).leniently().default_none().skip_if_none(),
                     field("textColor", &m::TagStyle::text_color),
                     field("emoji", &m::TagStyle::emoji).with<TagEmoji>().leniently().default_none().skip_if_none());
};

// A tag without a style takes the result of default_tag_style, not an empty TagStyle, whose
// colours would be unset. The text has no fallback.
template <>
struct json::RecordTable<m::GuildTag> {
    static constexpr std::string_view name = "GuildTag";
    static constexpr auto fields = json::fields(
        field("text", &m::GuildTag::text), field("style", &m::GuildTag::style).or_default_from(&m::default_tag_style));
};

// Carries the guild's id, name and icon next to the tag, so it can be shown without the guild
// record. A missing name falls back to the default value, and a missing style to the same default
// as in GuildTag.
template <>
struct json::RecordTable<m::WornTag> {
    static constexpr std::string_view name = "WornTag";
    static constexpr auto fields = json::fields(
        field("guildId", &m::WornTag::guild_id), field("guildName", &m::WornTag::guild_name).or_default(),
        field("guildIcon", &m::WornTag::guild_icon).default_none().skip_if_none(), field("text", &m::WornTag::text),
        field("style", &m::WornTag::style).or_default_from(&m::default_tag_style));
};

// The flat form through which Codec<EmojiRef> reads and writes both kinds of emoji. Here id may be
// none, and as it has no skip rule the key is written even then.
template <>
struct json::RecordTable<m::RawEmoji> {
    static constexpr std::string_view name = "RawEmoji";
    static constexpr auto fields =
        json::fields(field("id", &m::RawEmoji::id).default_none(), field("name", &m::RawEmoji::name).or_default());
};

// A tag that cannot be read costs the guild its tag only, because the field is lenient.
// Description is left out when none; guild_snapshot_json overrides exactly that rule.
template <>
struct json::RecordTable<m::Guild> {
    static constexpr std::string_view name = "Guild";
    // For memberTags the default and the skipped value must stay equal: true is written as no key,
    // and no key reads as true. Only false ever appears in the output. Changing one of the two
    // would flip the setting on a round trip.
    static constexpr auto fields =
        json::fields(field("id", &m::Guild::id), field("name", &m::Guild::name), field("ownerId", &m::Guild::owner_id),
                     field("plan", &m::Guild::plan), field("icon", &m::Guild::icon), field("banner", &m::Guild::banner),
                     field("access", &m::Guild::access).or_default(),
                     field("description", &m::Guild::description).default_none().skip_if_none(),
                     field("category", &m::Guild::category).default_none().skip_if_none(),
                     field("locale", &m::Guild::locale).default_none().skip_if_none(),
                     field("limits", &m::Guild::limits).default_none().skip_if_none(),
                     field("tag", &m::Guild::tag).leniently().default_none().skip_if_none(),
                     field("memberTags", &m::Guild::member_tags).or_default(true).skip_if_equal(true));
};

// maxUsers, audioProfile and maxBitrateKbps have no fallback in this table. A missing
// forcePushToTalk takes its default, yet the key is always written; path is left out when none.
template <>
struct json::RecordTable<m::VoiceSettings> {
    static constexpr std::string_view name = "VoiceSettings";
    static constexpr auto fields = json::fields(
        field("maxUsers", &m::VoiceSettings::max_users), field("audioProfile", &m::VoiceSettings::audio_profile),
        field("maxBitrateKbps", &m::VoiceSettings::max_bitrate_kbps),
        field("forcePushToTalk", &m::VoiceSettings::force_push_to_talk).or_default(),
        field("path", &m::VoiceSettings::path).default_none().skip_if_none());
};

// The target is an object of its own with a type and an id, handled by Codec<OverwriteTarget>
// further down; allow and deny sit beside it.
template <>
struct json::RecordTable<m::PermissionOverwrite> {
    static constexpr std::string_view name = "PermissionOverwrite";
    static constexpr auto fields =
        json::fields(field("target", &m::PermissionOverwrite::target), field("allow", &m::PermissionOverwrite::allow),
                     field("deny", &m::PermissionOverwrite::deny));
};

// Leaving out nameAlign when it is left loses nothing only as long as left is also the default
// value of ChannelNameAlign. If another enumerator became the default, left-aligned channels would
// read back with that one.
template <>
struct json::RecordTable<m::Channel> {
    static constexpr std::string_view name = "Channel";
    static constexpr auto fields =
        json::fields(field("id", &m::Channel::id), field("guildId", &m::Channel::guild_id),
                     field("kind", &m::Channel::kind), field("name", &m::Channel::name),
                     field("parentId", &m::Channel::parent_id), field("position", &m::Channel::position),
                     field("topic", &m::Channel::topic), field("voice", &m::Channel::voice),
                     field("permissionOverwrites", &m::Channel::permission_overwrites).or_default(),
                     field("nameAlign", &m::Channel::name_align).or_default().skip_if_equal(m::ChannelNameAlign::left));
};

// A still emoji is written without the animated key, and a missing key reads as the default, so
// both directions agree.
template <>
struct json::RecordTable<m::CustomEmoji> {
    static constexpr std::string_view name = "CustomEmoji";
    static constexpr auto fields = json::fields(
        field("id", &m::CustomEmoji::id), field("guildId", &m::CustomEmoji::guild_id),
        field("name", &m::CustomEmoji::name), field("animated", &m::CustomEmoji::animated).or_default().skip_if_false(),
        field("creatorId", &m::CustomEmoji::creator_id).default_none().skip_if_none());
};

// No key has a default or a skip rule here, so an invite is always written with all eight keys.
template <>
struct json::RecordTable<m::Invite> {
    static constexpr std::string_view name = "Invite";
    static constexpr auto fields =
        json::fields(field("code", &m::Invite::code), field("guildId", &m::Invite::guild_id),
                     field("channelId", &m::Invite::channel_id), field("inviterId", &m::Invite::inviter_id),
                     field("maxUses", &m::Invite::max_uses), field("uses", &m::Invite::uses),
                     field("expiresAt", &m::Invite::expires_at), field("createdAt", &m::Invite::created_at));
};

template <>
struct json::RecordTable<m::ChannelPermissions> {
    static constexpr std::string_view name = "ChannelPermissions";
    static constexpr auto fields = json::fields(field("channelId", &m::ChannelPermissions::channel_id),
                                                field("permissions", &m::ChannelPermissions::permissions));
};

// The first seven keys, up to channelPermissions, have no fallback. The later ones do, so a
// snapshot without them still reads. Among those, presences and presenceVersion are written even
// when empty or zero, while the rest are left out then.
template <>
struct json::RecordTable<m::GuildSnapshot> {
    static constexpr std::string_view name = "GuildSnapshot";
    static constexpr auto fields = json::fields(
        field("guild", &m::GuildSnapshot::guild), field("channels", &m::GuildSnapshot::channels),
        field("roles", &m::GuildSnapshot::roles), field("members", &m::GuildSnapshot::members),
        field("voiceStates", &m::GuildSnapshot::voice_states), field("permissions", &m::GuildSnapshot::permissions),
        field("channelPermissions", &m::GuildSnapshot::channel_permissions),
        field("presences", &m::GuildSnapshot::presences).or_default(),
        field("presenceVersion", &m::GuildSnapshot::presence_version).or_default(),
        field("readStates", &m::GuildSnapshot::read_states).or_default().skip_if_empty(),
        field("openReports", &m::GuildSnapshot::open_reports).or_default().skip_if_equal(0u),
        field("pendingJoinRequests", &m::GuildSnapshot::pending_join_requests).or_default().skip_if_equal(0u),
        field("emojis", &m::GuildSnapshot::emojis).or_default().skip_if_empty());
};

// These stay below every table of the file: an explicit specialization must be declared before a
// use that would instantiate the primary template for its type.
ORU_JSON_DEFINE_RECORD(oru::model::TagGradient)
ORU_JSON_DEFINE_RECORD(oru::model::TagStyle)
ORU_JSON_DEFINE_RECORD(oru::model::GuildTag)
ORU_JSON_DEFINE_RECORD(oru::model::WornTag)
ORU_JSON_DEFINE_RECORD(oru::model::RawEmoji)
ORU_JSON_DEFINE_RECORD(oru::model::Guild)
ORU_JSON_DEFINE_RECORD(oru::model::VoiceSettings)
ORU_JSON_DEFINE_RECORD(oru::model::PermissionOverwrite)
ORU_JSON_DEFINE_RECORD(oru::model::Channel)
ORU_JSON_DEFINE_RECORD(oru::model::CustomEmoji)
ORU_JSON_DEFINE_RECORD(oru::model::Invite)
ORU_JSON_DEFINE_RECORD(oru::model::ChannelPermissions)
ORU_JSON_DEFINE_RECORD(oru::model::GuildSnapshot)

namespace oru::json {

// ---- Emoji references ---------------------------------------------------------------

const char* Codec<model::EmojiRef>::read_at(JsonReader& r, const char* p, model::EmojiRef& out) {
    // Reads into a local raw record, since an EmojiRef can be formed only when both id and name
    // are known.
    model::RawEmoji raw;
    p = Codec<model::RawEmoji>::read_at(r, p, raw);
    // A null cursor means the read failed and raw may be half filled. The conversion is skipped
    // then, out keeps its old value, and the null goes back to the caller as the sign of failure.
    if (p) [[likely]]
        out = model::emoji_ref_from_raw(std::move(raw));
    return p;
}

// Same path as read_at, for a value already in memory: the raw record is parsed first, then
// converted, and a parse error is passed on.
Result<model::EmojiRef> Codec<model::EmojiRef>::read(Value&& v) {
    return map_result(Codec<model::RawEmoji>::read(std::move(v)), &model::emoji_ref_from_raw);
}
Result<model::EmojiRef> Codec<model::EmojiRef>::read(Content&& c) {
    return map_result(Codec<model::RawEmoji>::read(std::move(c)), &model::emoji_ref_from_raw);
}
// The inverse of reading: the reference is flattened to a RawEmoji, so both kinds go out under the
// keys of that one table.
void Codec<model::EmojiRef>::write(Writer& w, const model::EmojiRef& v) {
    Codec<model::RawEmoji>::write(w, model::raw_emoji_from_ref(v));
}
Value Codec<model::EmojiRef>::to_value(const model::EmojiRef& v) {
    return Codec<model::RawEmoji>::to_value(model::raw_emoji_from_ref(v));
}
// Unlike the JSON form, this one names the alternative it holds. The custom case returns early, so
// the std::get below relies on UnicodeEmoji being the only other alternative; a third would make
// it throw.
void Codec<model::EmojiRef>::debug(std::string& out, const model::EmojiRef& v) {
    if (const auto* custom = std::get_if<model::CustomEmojiRef>(&v)) {
        out += "Custom { id: " + model::debug_string(custom->id) + ", name: ";
        debug_quoted(out, custom->name);
        out += " }";
        return;
    }
    out += "Unicode(";
    debug_quoted(out, std::get<model::UnicodeEmoji>(v).name);
    out += ')';
}

// ---- Overwrite targets (adjacently tagged) ------------------------------------------

namespace {

// The position of a name in overwrite_target_names is the kind number used by make_target and the
// variant index used on writing. The order of the names, the branch in make_target and the order
// of the variant must therefore agree.
constexpr AdjacentSpec target_spec{
    "type", "id", "adjacently tagged enum OverwriteTarget",
    NameTable{model::overwrite_target_names.data(), model::overwrite_target_names.size(), std::nullopt}};

// An error in the id is passed on before the kind is looked at. Kind 0 gives a role and every
// other kind a member, so a third target name would need a branch of its own here.
[[nodiscard]] Result<model::OverwriteTarget> make_target(std::size_t kind, Result<std::uint64_t>&& id) {
    if (!id) return std::unexpected(std::move(id.error()));
    if (kind == 0) return model::RoleTarget{model::Snowflake{*id}};
    return model::MemberTarget{model::Snowflake{*id}};
}

// The id: decimal digits in a string.
constexpr AdjacentParts<model::OverwriteTarget> target_parts{
    [](std::size_t kind, JsonReader& r) { return make_target(kind, DecimalU64::read(r)); },
    [](std::size_t kind, Content&& c) { return make_target(kind, DecimalU64::read(std::move(c))); },
    [](std::size_t) { return std::optional<model::OverwriteTarget>(); },
};

// Works for roles and members alike, as both hold their Snowflake under the name id.
std::uint64_t target_id(const model::OverwriteTarget& v) {
    return std::visit([](const auto& t) { return t.id.value; }, v);
}

}  // namespace

const char* Codec<model::OverwriteTarget>::read_at(JsonReader& r, const char* p, T& out) {
    // The adjacently tagged walk reads the cursor way.
    return read_by_cursor(r, p, out,
                          [](JsonReader& rr) { return read_adjacently_tagged(rr, target_spec, target_parts); });
}

Result<model::OverwriteTarget> Codec<model::OverwriteTarget>::read(Value&& v) {
    return read_adjacently_tagged(std::move(v), target_spec, target_parts);
}

Result<model::OverwriteTarget> Codec<model::OverwriteTarget>::read(Content&& c) {
    return read_adjacently_tagged(std::move(c), target_spec, target_parts);
}

// The variant index picks the type name, and the id is written as text. For a member with id 42
// the index is 1 and the id part is "id":"42". Text keeps all 64 bits, where readers that hold
// numbers as doubles lose exactness above 2^53.
void Codec<model::OverwriteTarget>::write(Writer& w, const model::OverwriteTarget& v) {
    write_adjacently_tagged(w, target_spec, v.index(), [&](Writer& inner) { inner.decimal_string(target_id(v)); });
}

// Must give the same shape as write, with the id as decimal text, so that both ways out can be
// read by the same parts.
Value Codec<model::OverwriteTarget>::to_value(const model::OverwriteTarget& v) {
    return adjacently_tagged_to_value(target_spec, v.index(), DecimalU64::to_value(target_id(v)));
}

// Relies on the variant order as well: index 0 is the role, anything else prints as a member.
void Codec<model::OverwriteTarget>::debug(std::string& out, const model::OverwriteTarget& v) {
    out += v.index() == 0 ? "Role(" : "Member(";
    out += model::debug_string(std::visit([](const auto& t) { return t.id; }, v));
    out += ')';
}

}  // namespace oru::json

namespace oru::codec {

namespace {
// Changes one rule of the Guild table for a single kind of output: a missing description becomes
// an explicit null instead of a missing key.
struct GuildSnapshotWriter {
    static constexpr auto overrides = json::overrides(json::rule("description", json::WriteRule::null_if_none));
};
}  // namespace

// A guild with neither description nor category gives "description":null and no category key at
// all, because only description is overridden. The ordinary Guild codec would leave out both.
std::string guild_snapshot_json(const model::Guild& guild) {
    std::string out;
    json::Writer w(out);
    json::write_record<model::Guild, GuildSnapshotWriter>(w, guild);
    return out;
}

}  // namespace oru::codec

// The answer follows from the GuildSnapshot table, so adding or moving a key there can change the
// numbers that callers get.
std::size_t oru::codec::guild_snapshot_field_from_name(std::string_view key) {
    return field_position_from_name<m::GuildSnapshot>(key);
}
