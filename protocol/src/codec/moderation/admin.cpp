// Record tables of the administrator view.

#include "oru/codec/moderation/admin.hpp"

#include "oru/json/enum.hpp"
#include "oru/json/record_impl.hpp"

namespace json = oru::json;
namespace m = oru::model;
using json::field;

template <>
struct json::RecordTable<m::AdminOverview> {
    using R = m::AdminOverview;
    static constexpr std::string_view name = "AdminOverview";
    static constexpr auto fields = json::fields(
        field("users", &R::users), field("onlineUsers", &R::online_users), field("guilds", &R::guilds),
        field("reviewGuilds", &R::review_guilds).or_default(), field("messages", &R::messages),
        field("files", &R::files), field("fileBytes", &R::file_bytes), field("databaseBytes", &R::database_bytes));
};

template <>
struct json::RecordTable<m::AdminSession> {
    using R = m::AdminSession;
    static constexpr std::string_view name = "AdminSession";
    static constexpr auto fields =
        json::fields(field("createdAt", &R::created_at), field("lastUsedAt", &R::last_used_at), field("ip", &R::ip),
                     field("port", &R::port), field("userAgent", &R::user_agent));
};

template <>
struct json::RecordTable<m::AdminAction> {
    using R = m::AdminAction;
    static constexpr std::string_view name = "AdminAction";
    static constexpr auto fields =
        json::fields(field("at", &R::at), field("action", &R::action), field("ip", &R::ip), field("port", &R::port));
};

template <>
struct json::RecordTable<m::AdminUser> {
    using R = m::AdminUser;
    static constexpr std::string_view name = "AdminUser";
    static constexpr auto fields = json::fields(
        field("user", &R::user), field("email", &R::email), field("createdAt", &R::created_at),
        field("lastSeenAt", &R::last_seen_at), field("status", &R::status), field("guildsOwned", &R::guilds_owned),
        field("guildsJoined", &R::guilds_joined), field("uploadBytes", &R::upload_bytes),
        field("sessions", &R::sessions).or_default(), field("lastAction", &R::last_action).default_none());
};

template <>
struct json::RecordTable<m::AdminGuild> {
    using R = m::AdminGuild;
    static constexpr std::string_view name = "AdminGuild";
    static constexpr auto fields =
        json::fields(field("guild", &R::guild), field("ownerUsername", &R::owner_username),
                     field("members", &R::members), field("messages", &R::messages), field("fileBytes", &R::file_bytes),
                     field("createdAt", &R::created_at), field("review", &R::review).or_default().skip_if_false());
};

ORU_JSON_DEFINE_RECORD(oru::model::AdminOverview)
ORU_JSON_DEFINE_RECORD(oru::model::AdminSession)
ORU_JSON_DEFINE_RECORD(oru::model::AdminAction)
ORU_JSON_DEFINE_RECORD(oru::model::AdminUser)
ORU_JSON_DEFINE_RECORD(oru::model::AdminGuild)
