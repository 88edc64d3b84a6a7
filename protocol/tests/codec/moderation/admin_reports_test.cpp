// The administrator view and the moderation report replies.

#include "oru/codec/moderation/admin.hpp"
#include "oru/codec/moderation/reports.hpp"

#include "codec_test_support.hpp"

namespace {

using namespace codec_test;
namespace m = oru::model;

// Spliced into larger documents as raw JSON text, not as a quoted string, so it has to stay one
// complete object.
const std::string guild = R"({"id":"1","name":"g","ownerId":"2","plan":"free"})";

TEST(AdminOverview, ReviewGuildsDefaultsButTheArrayNeedsEveryElement) {
    // The object has no key for the fourth member, which reads as 0, while messages still lands in
    // the fifth. The parentheses around the expected value keep its commas from splitting the
    // macro's arguments.
    EXPECT_EQ(must_read<m::AdminOverview>(R"({"users":1,"onlineUsers":2,"guilds":3,"messages":4,"files":5,)"
                                          R"("fileBytes":6,"databaseBytes":7})"),
              (m::AdminOverview{1, 2, 3, 0, 4, 5, 6, 7}));
    // Arrays are read by position, so 9 fills the fourth member that the object above left at 0.
    EXPECT_EQ(must_read<m::AdminOverview>("[1,2,3,9,4,5,6,7]"), (m::AdminOverview{1, 2, 3, 9, 4, 5, 6, 7}));
    // The length reported is the index of the first required element that is lacking. With [1,2,3]
    // the fourth element falls back to its default but the fifth, at index 4, cannot, hence length
    // 4. Seven numbers are not matched to the seven keys of the object above: the 4 goes to the
    // defaulted member and the eighth element is lacking, hence length 7.
    expect_errors<m::AdminOverview>({
        {"[1,2,3]", "invalid length 4, expected struct AdminOverview with 8 elements"},
        {"[1,2,3,4,5,6,7]", "invalid length 7, expected struct AdminOverview with 8 elements"},
        {R"({"users":1,"onlineUsers":2,"guilds":3,"messages":4,"files":5,"fileBytes":6})",
         "missing field `databaseBytes`"},
    });
}

TEST(AdminUser, OptionalKeysPresenceStatusAndSessions) {
    // Left without its closing brace so that a case can append more keys before closing it.
    const std::string head = R"({"user":)" + user +
                             R"(,"createdAt":1,"status":"online","guildsOwned":0,)"
                             R"("guildsJoined":2,"uploadBytes":3)";
    const auto u = must_read<m::AdminUser>(head + "}");
    EXPECT_EQ(u.email, std::nullopt);
    EXPECT_EQ(u.last_seen_at, std::nullopt);
    EXPECT_TRUE(u.sessions.empty());
    EXPECT_EQ(u.last_action, std::nullopt);
    // head already holds the status online, so this document repeats the key. Reading through a
    // value tree keeps the last pair and gives idle, where a reader that sees both pairs would
    // report a duplicate field.
    EXPECT_EQ(must_read<m::AdminUser>(head + R"(,"status":"idle"})", Source::value).status, m::PresenceStatus::idle);
    // Eight of the ten elements are enough because sessions and lastAction, the last two, have
    // defaults. The status is given as a one-key map holding null, which reads the same as the
    // plain string "online".
    const auto arr = must_read<m::AdminUser>("[" + user + R"(,null,1,null,{"online":null},0,2,3])");
    EXPECT_EQ(arr.email, std::nullopt);
    EXPECT_EQ(arr.status, m::PresenceStatus::online);
    // A default covers an absent key only, so a null for sessions is refused, and an empty
    // lastAction is read as a record that lacks its first key. Status has no catch-all and its
    // names are case-sensitive. A bad value is reported as soon as it is met, which is why the
    // short documents with a bad status do not complain about the keys they also lack. 4294967296
    // is 2^32, one more than a u32 holds.
    expect_errors<m::AdminUser>({
        {"[" + user + R"(,null,1,null,"online",0,2])", "invalid length 7, expected struct AdminUser with 10 elements"},
        {head + R"(,"sessions":null})", "invalid type: null, expected a sequence"},
        {head + R"(,"lastAction":{}})", "missing field `at`"},
        {R"({"user":)" + user + R"(,"createdAt":1,"status":"invisible"})",
         "unknown variant `invisible`, expected one of `online`, `idle`, `doNotDisturb`, `offline`"},
        {R"({"user":)" + user + R"(,"createdAt":1,"status":"Online"})",
         "unknown variant `Online`, expected one of `online`, `idle`, `doNotDisturb`, `offline`"},
        {R"({"user":)" + user + R"(,"createdAt":1,"status":null})", "expected value"},
        {R"({"user":)" + user + R"(,"createdAt":1,"status":"idle","guildsOwned":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"user":)" + user + "}", "missing field `createdAt`"},
    });
    // In an array the optional members still need their place: four elements fail although the
    // fifth, userAgent, may be null. As an object the same record may leave the key out, as the
    // port check below does with ip and userAgent.
    expect_errors<m::AdminSession>({
        {R"({"createdAt":1,"lastUsedAt":2,"port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"([1,2,null,null])", "invalid length 4, expected struct AdminSession with 5 elements"},
    });
    EXPECT_EQ(must_read<m::AdminSession>(R"({"createdAt":1,"lastUsedAt":2,"port":65535})").port, 65535);
    // The same rule for arrays: ip and port may be null but not missing, so reading stops at index
    // 2.
    EXPECT_EQ(message_of<m::AdminAction>(R"([1,"login"])"),
              "invalid length 2, expected struct AdminAction with 4 elements");
}

TEST(AdminUser, WrittenWithNullsForTheAbsentValues) {
    // The members are given by position: user, email, createdAt, lastSeenAt, status, the three
    // counters, sessions and lastAction. Adding or moving a member in the struct shifts these
    // values.
    m::AdminUser u{
        must_read<m::User>(user), std::nullopt, 5, std::nullopt, m::PresenceStatus::offline, 1, 2, 3, {}, std::nullopt};
    // Absent values are written as null and an empty session list as [], so a client finds the
    // same keys whether or not there is data.
    EXPECT_EQ(round_trip(u),
              R"({"user":{"id":"7","username":"ada","displayName":null,"avatar":null,"banner":null,)"
              R"("bio":null,"bot":false},"email":null,"createdAt":5,"lastSeenAt":null,"status":"offline",)"
              R"("guildsOwned":1,"guildsJoined":2,"uploadBytes":3,"sessions":[],"lastAction":null})");
    u.sessions.push_back(m::AdminSession{1, 2, "10.0.0.1", 443, std::nullopt});
    u.last_action = m::AdminAction{9, "login", std::nullopt, std::nullopt};
    const std::string text = round_trip(u);
    // Searched for as a substring because sessions sits in the middle of the text. Nested records
    // follow the same rule and write a missing userAgent as null.
    EXPECT_NE(text.find(R"("sessions":[{"createdAt":1,"lastUsedAt":2,"ip":"10.0.0.1","port":443,"userAgent":null}])"),
              std::string::npos);
    EXPECT_NE(text.find(R"("lastAction":{"at":9,"action":"login","ip":null,"port":null})"), std::string::npos);
}

TEST(AdminGuild, ReviewIsWrittenOnlyWhenTrue) {
    const auto g = must_read<m::AdminGuild>(R"({"guild":)" + guild +
                                            R"(,"ownerUsername":"o","members":1,"messages":2,)"
                                            R"("fileBytes":3,"createdAt":4})");
    EXPECT_FALSE(g.review);
    // The search covers the whole text, so no name or other value in the fixture may contain the
    // word review.
    EXPECT_EQ(json::to_text(g).find("review"), std::string::npos);
    auto reviewed = g;
    reviewed.review = true;
    // When it is written, review comes after createdAt as the last key, which the match on the end
    // of the text pins down.
    EXPECT_TRUE(round_trip(reviewed).ends_with(R"("createdAt":4,"review":true})"));
    // Leaving review out means false, but null is not a substitute for leaving it out. The type
    // error comes before any check for the other missing keys.
    EXPECT_EQ(message_of<m::AdminGuild>(R"({"guild":)" + guild + R"(,"review":null})"),
              "invalid type: null, expected a boolean");
}

TEST(ReportCreated, IdIsADecimalString) {
    EXPECT_EQ(must_read<m::ReportCreated>(R"({"id":"42"})").id, m::Snowflake{42});
    EXPECT_EQ(must_read<m::ReportCreated>(R"(["42"])").id, m::Snowflake{42});
    // A JSON number is refused even when it would fit, since ids travel as decimal strings.
    expect_errors<m::ReportCreated>({
        {R"({"id":42})", "invalid type: integer `42`, expected an unsigned 64-bit integer as a decimal string"},
        {"{}", "missing field `id`"},
        {"[]", "invalid length 0, expected struct ReportCreated with 1 element"},
    });
}

// Both fragments carry their own kind tag and are spliced in as raw JSON. The snapshot repeats the
// target's id and adds the username.
const std::string target = R"({"kind":"user","userId":"3"})";
const std::string snapshot = R"({"kind":"user","userId":"3","username":"eve"})";

TEST(GuildReport, ReadsTaggedTargetsAndCatchAlls) {
    // Neither scam nor closed is a known name, and both fall to the unknown value instead of
    // failing the report, unlike the strict presence status of AdminUser. The key x is not part of
    // the record, so repeating it raises no duplicate error.
    const auto r = must_read<m::GuildReport>(R"({"id":"1","target":)" + target + R"(,"reason":"scam","snapshot":)" +
                                             snapshot + R"(,"status":"closed","createdAt":5,"x":1,"x":2})");
    EXPECT_EQ(r.target, m::ReportTarget{m::ReportTargetUser{m::Snowflake{3}}});
    EXPECT_EQ(r.reason, m::ReportReason::unknown);
    EXPECT_EQ(r.status, m::ReportStatus::unknown);
    EXPECT_EQ(r.details, std::nullopt);
    EXPECT_EQ(r.resolved_at, std::nullopt);
    // Positions are id, target, reason, details, snapshot, status, createdAt and resolvedAt. The
    // eighth may be left off the end.
    const auto arr = must_read<m::GuildReport>(R"(["1",)" + target + R"(,"spam",null,)" + snapshot + R"(,"open",5])");
    EXPECT_EQ(arr.reason, m::ReportReason::spam);
    // With three elements, details at index 3 is defaulted and snapshot at index 4 is the first
    // one required, hence length 4. Missing keys are reported in declaration order, so snapshot is
    // named before status and createdAt. Only ids are strings: createdAt as "5" is a type error.
    expect_errors<m::GuildReport>({
        {R"({"id":"1","target":)" + target + R"(,"reason":"spam"})", "missing field `snapshot`"},
        {R"({"id":"1","id":"1"})", "duplicate field `id`"},
        {R"(["1",)" + target + R"(,"spam"])", "invalid length 4, expected struct GuildReport with 8 elements"},
        {R"({"id":"1","target":)" + target + R"(,"reason":"spam","snapshot":)" + snapshot +
             R"(,"status":"open","createdAt":"5"})",
         "invalid type: string \"5\", expected u64"},
    });
}

TEST(ReportTarget, TheTagMayStandAnywhereAndUnknownKindsAreKept) {
    for (const auto s : sources) {
        // The tag comes between the two ids, and the ids are in the opposite order to the struct.
        // The reader cannot know which keys matter until it has met kind, so keys seen earlier
        // must not be lost.
        EXPECT_EQ(must_read<m::ReportTarget>(R"({"messageId":"2","kind":"message","channelId":"1"})", s),
                  m::ReportTarget{(m::ReportTargetMessage{m::Snowflake{1}, m::Snowflake{2}})});
        // An unknown kind skips its other keys whatever their shape, here a nested array.
        EXPECT_EQ(must_read<m::ReportTarget>(R"({"kind":"planet","size":[1,{}]})", s),
                  m::ReportTarget{m::ReportTargetUnknown{}});
        EXPECT_EQ(message_of<m::ReportTarget>(R"({"channelId":"1","messageId":"2"})", s), "missing field `kind`");
        EXPECT_EQ(message_of<m::ReportTarget>(R"({"kind":"message","channelId":"1"})", s), "missing field `messageId`");
        EXPECT_EQ(message_of<m::ReportTarget>(R"("message")", s),
                  "invalid type: string \"message\", expected internally tagged enum ReportTarget");
    }
    // The writer puts kind first and then the members in declaration order, whatever order was
    // read.
    EXPECT_EQ(json::to_text(m::ReportTarget{m::ReportTargetMessage{m::Snowflake{1}, m::Snowflake{2}}}),
              R"({"kind":"message","channelId":"1","messageId":"2"})");
    // The unknown target does not keep the name it was read from: planet goes in and unknown comes
    // out.
    EXPECT_EQ(json::to_text(m::ReportTarget{m::ReportTargetUnknown{}}), R"({"kind":"unknown"})");
    // In array form the tag is the first element and the variant's members follow it.
    EXPECT_EQ(must_read<m::ReportTarget>(R"(["guild","9"])"), m::ReportTarget{m::ReportTargetGuild{m::Snowflake{9}}});
}

TEST(ReportSnapshot, VariantsRoundTripWithOptionalKeysLeftOut) {
    m::ReportSnapshotMessage msg{
        m::Snowflake{1}, "hi",         m::Snowflake{2}, "ann",       std::nullopt, {}, 10, std::nullopt,
        m::Snowflake{3}, std::nullopt, std::nullopt,    std::nullopt};
    // Here absent members and an empty attachment list are left out altogether, unlike AdminUser,
    // which writes null and [].
    EXPECT_EQ(round_trip(m::ReportSnapshot{msg}),
              R"({"kind":"message","messageId":"1","content":"hi","authorId":"2","authorUsername":"ann",)"
              R"("createdAt":10,"channelId":"3"})");
    msg.attachments.push_back(m::ReportedAttachment{m::Snowflake{4}, "a.png", "image/png", 99});
    msg.guild_id = m::Snowflake{5};
    // Once filled, attachments appears between authorUsername and createdAt, its place in the
    // struct.
    EXPECT_NE(round_trip(m::ReportSnapshot{msg})
                  .find(R"("authorUsername":"ann","attachments":[{"id":"4","filename":"a.png",)"
                        R"("contentType":"image/png","size":99}],"createdAt":10)"),
              std::string::npos);
    round_trip(m::ReportSnapshot{m::ReportSnapshotGuild{m::Snowflake{1}, "g", std::nullopt, m::Snowflake{2}, 30}});
    EXPECT_EQ(json::to_text(m::ReportSnapshot{m::ReportSnapshotUnknown{}}), R"({"kind":"unknown"})");
    EXPECT_EQ(
        message_of<m::ReportSnapshot>(R"({"kind":"guild","guildId":"1","name":"g","ownerId":"2","memberCount":-1})"),
        "invalid value: integer `-1`, expected u32");
}

TEST(ReportTarget, IdsKindsAndSkippedKeys) {
    // Each pair gives a document and the text it is written back as, or the error after "error: ".
    // Ids are normalised on the way: "+7" and "007" both become "7". 18446744073709551615 is
    // 2^64-1, the largest id, and one more is refused. Kinds are matched exactly, so Message with
    // a capital is unknown and its ids are dropped.
    expect_rewrites<m::ReportTarget>({
        {R"({"kind":"user","userId":"42","note":[1,2]})", R"({"kind":"user","userId":"42"})"},
        {R"({"userId":"+7","kind":"user"})", R"({"kind":"user","userId":"7"})"},
        {R"({"kind":"user","userId":"007"})", R"({"kind":"user","userId":"7"})"},
        {R"({"kind":"user","userId":"18446744073709551615"})", R"({"kind":"user","userId":"18446744073709551615"})"},
        {R"({"kind":"user","userId":"18446744073709551616"})",
         R"(error: invalid value: string "18446744073709551616", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"kind":"user","userId":"+"})",
         R"(error: invalid value: string "+", expected an unsigned 64-bit integer as a decimal string)"},
        {R"({"kind":"user","userId":42})",
         "error: invalid type: integer `42`, expected an unsigned 64-bit integer as a decimal string"},
        {R"({"kind":"message","messageId":"2"})", "error: missing field `channelId`"},
        {R"({"kind":"message"})", "error: missing field `channelId`"},
        {R"({"kind":"channel","channelId":"1"})", R"({"kind":"unknown"})"},
        {R"({"kind":"Message","channelId":"1","messageId":"2"})", R"({"kind":"unknown"})"},
        {R"({"kind":"guild","guildId":"3"})", R"({"kind":"guild","guildId":"3"})"},
    });
}

TEST(ReportSnapshot, OptionalKeysAttachmentsAndRanges) {
    // Open-ended like the other prefixes; msg_out is the same text closed, since the keys already
    // stand in the writer's order.
    const std::string msg =
        R"({"kind":"message","messageId":"1","content":"c","authorId":"2","authorUsername":"u","createdAt":5,"channelId":"3")";
    const std::string msg_out =
        R"({"kind":"message","messageId":"1","content":"c","authorId":"2","authorUsername":"u","createdAt":5,"channelId":"3"})";
    // Null counts as absent for the optional members but not for attachments, which may only be
    // left out or be a list. In the user snapshot, content belongs to another variant, so it is
    // skipped even when repeated.
    expect_rewrites<m::ReportSnapshot>({
        {msg + "}", msg_out},
        {msg + R"(,"editedAt":null,"guildId":null,"channelName":null,"guildName":null,"authorDisplayName":null})",
         msg_out},
        {msg + R"(,"attachments":null})", "error: invalid type: null, expected a sequence"},
        {msg + R"(,"attachments":{}})", "error: invalid type: map, expected a sequence"},
        {msg + R"(,"attachments":[{"id":"1","filename":"f","contentType":"x"}]})", "error: missing field `size`"},
        {msg + R"(,"attachments":[{"id":"1","filename":"f","contentType":"x","size":-1}]})",
         "error: invalid value: integer `-1`, expected u64"},
        {msg + R"(,"editedAt":-1})", "error: invalid value: integer `-1`, expected u64"},
        {R"({"kind":"message","messageId":"1","content":"c","authorId":"2","authorUsername":"u","createdAt":5.5,"channelId":"3"})",
         "error: invalid type: floating point `5.5`, expected u64"},
        {R"({"kind":"message","messageId":"1","content":null,"authorId":"2","authorUsername":"u","createdAt":5,"channelId":"3"})",
         "error: invalid type: null, expected a string"},
        {R"({"kind":"guild","guildId":"1","name":"g","ownerId":"2","memberCount":4294967295})",
         R"({"kind":"guild","guildId":"1","name":"g","ownerId":"2","memberCount":4294967295})"},
        {R"({"kind":"guild","guildId":"1","name":"g","ownerId":"2","memberCount":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"user","userId":"1","username":"n","content":1,"content":2,"bio":null})",
         R"({"kind":"user","userId":"1","username":"n"})"},
    });
    // A value tree holds one pair per key, so the repeated key shows in text and content.
    expect_rewrites<m::ReportSnapshot>({{msg + R"(,"content":"d"})", "error: duplicate field `content`"}},
                                       {Source::text, Source::content});
}

}  // namespace
