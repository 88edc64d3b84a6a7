// Record tables of the guild directory and of join requests.

#include "oru/codec/guild/discovery.hpp"

#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

// Ties the guild directory and join-request models to their JSON form by tables instead of parsing
// code. Each RecordTable specialization pairs wire keys with member pointers and marks which keys
// may be missing and which are left out on writing. The ORU_JSON_DEFINE_RECORD lines at the end
// name the same types and must stay below the tables, since a specialization has to be declared
// before anything that would instantiate the template for that type.
template <>
struct json::RecordTable<m::DiscoveryGuild> {
    using R = m::DiscoveryGuild;
    static constexpr std::string_view name = "DiscoveryGuild";
    // The keys from icon to locale may be missing, but a none is still written out; rejectedUntil
    // alone disappears when it is none. The keys without a rule are required.
    static constexpr auto fields =
        json::fields(field("id", &R::id), field("name", &R::name), field("icon", &R::icon).default_none(),
                     field("banner", &R::banner).default_none(), field("description", &R::description).default_none(),
                     field("category", &R::category).default_none(), field("locale", &R::locale).default_none(),
                     field("access", &R::access), field("memberCount", &R::member_count),
                     field("onlineCount", &R::online_count), field("createdAt", &R::created_at),
                     field("member", &R::member).or_default(), field("requested", &R::requested).or_default(),
                     field("rejectedUntil", &R::rejected_until).default_none().skip_if_none());
};

// A page without a next cursor is written as its guilds alone, so a missing nextCursor has to read
// as none.
template <>
struct json::RecordTable<m::DiscoveryPage> {
    static constexpr std::string_view name = "DiscoveryPage";
    static constexpr auto fields =
        json::fields(field("guilds", &m::DiscoveryPage::guilds),
                     field("nextCursor", &m::DiscoveryPage::next_cursor).default_none().skip_if_none());
};

template <>
struct json::RecordTable<m::JoinRequest> {
    static constexpr std::string_view name = "JoinRequest";
    static constexpr auto fields = json::fields(
        field("guildId", &m::JoinRequest::guild_id), field("status", &m::JoinRequest::status),
        field("message", &m::JoinRequest::message).default_none(), field("createdAt", &m::JoinRequest::created_at));
};

// The message is the one key here that may be missing; a none stays visible in the written form.
template <>
struct json::RecordTable<m::GuildJoinRequest> {
    using R = m::GuildJoinRequest;
    static constexpr std::string_view name = "GuildJoinRequest";
    static constexpr auto fields =
        json::fields(field("id", &R::id), field("userId", &R::user_id), field("user", &R::user),
                     field("message", &R::message).default_none(), field("createdAt", &R::created_at),
                     field("userCreatedAt", &R::user_created_at), field("mutualGuilds", &R::mutual_guilds));
};

// Without a message this body is an empty object, and an empty object reads back as the same
// request.
template <>
struct json::RecordTable<m::RequestJoinRequest> {
    static constexpr std::string_view name = "RequestJoinRequest";
    static constexpr auto fields =
        json::fields(field("message", &m::RequestJoinRequest::message).default_none().skip_if_none());
};

// All six keys default to none, so an empty object is a valid query.
template <>
struct json::RecordTable<m::DiscoveryQuery> {
    using R = m::DiscoveryQuery;
    static constexpr std::string_view name = "DiscoveryQuery";
    static constexpr auto fields =
        json::fields(field("q", &R::q).default_none(), field("category", &R::category).default_none(),
                     field("locale", &R::locale).default_none(), field("sort", &R::sort).default_none(),
                     field("cursor", &R::cursor).default_none(), field("limit", &R::limit).default_none());
};

ORU_JSON_DEFINE_RECORD(oru::model::DiscoveryGuild)
ORU_JSON_DEFINE_RECORD(oru::model::DiscoveryPage)
ORU_JSON_DEFINE_RECORD(oru::model::JoinRequest)
ORU_JSON_DEFINE_RECORD(oru::model::GuildJoinRequest)
ORU_JSON_DEFINE_RECORD(oru::model::RequestJoinRequest)
ORU_JSON_DEFINE_RECORD(oru::model::DiscoveryQuery)
