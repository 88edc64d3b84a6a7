// The key lookups: every key of a record gives its position in declaration order;
// anything else (another case, a prefix, a longer key, nothing) is passed over.

#include "oru/codec/common/field_lookups.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace codec = oru::codec;

// Variants of a real key that must not match it.
std::vector<std::string> near_misses(const std::string& key) {
    // The key must not be empty, since its first character is changed and its last one cut off.
    // Adding or subtracting 32 flips the case of an ASCII letter: d is 100 and becomes 68, which
    // is D.
    std::string upper = key;
    upper[0] = static_cast<char>(upper[0] >= 'a' && upper[0] <= 'z' ? upper[0] - 32 : upper[0] + 32);
    // For mid this gives Mid, mi, mids, mid after a space, and mid followed by a zero byte. The
    // last is built with a count because appending the literal "\0" would add nothing: a C string
    // ends at its first zero. It catches a lookup that compares up to a terminator and ignores the
    // length.
    return {upper, key.substr(0, key.size() - 1), key + "s", " " + key, key + std::string(1, '\0')};
}

// The index of a key in the list is the answer expected from the lookup, so the list has to follow
// the record's declaration order exactly. The record name serves only to label failures.
struct PositionCase {
    const char* record;
    std::size_t (*lookup)(std::string_view);
    std::vector<std::string> keys;  // in declaration order
};

TEST(FieldLookups, EveryKeyGivesItsPositionAndAnyOtherThePositionAfterTheLast) {
    // Kept outside the table because its size is needed again after the loop. Many of the 53 keys
    // are alike in length and beginning, such as framesRendered and framesReceived with 14 letters
    // each, so a lookup that judged by length and prefix alone would mix them up.
    const std::vector<std::string> inbound = {"trackIdentifier",
                                              "mid",
                                              "remoteId",
                                              "framesDecoded",
                                              "keyFramesDecoded",
                                              "framesRendered",
                                              "framesDropped",
                                              "frameWidth",
                                              "frameHeight",
                                              "framesPerSecond",
                                              "qpSum",
                                              "totalDecodeTime",
                                              "totalInterFrameDelay",
                                              "totalSquaredInterFrameDelay",
                                              "pauseCount",
                                              "totalPauseDuration",
                                              "freezeCount",
                                              "totalFreezeDuration",
                                              "lastPacketReceivedTimestamp",
                                              "headerBytesReceived",
                                              "packetsDiscarded",
                                              "fecBytesReceived",
                                              "fecPacketsReceived",
                                              "fecPacketsDiscarded",
                                              "bytesReceived",
                                              "nackCount",
                                              "firCount",
                                              "pliCount",
                                              "totalProcessingDelay",
                                              "estimatedPlayoutTimestamp",
                                              "jitterBufferDelay",
                                              "jitterBufferTargetDelay",
                                              "jitterBufferEmittedCount",
                                              "jitterBufferMinimumDelay",
                                              "totalSamplesReceived",
                                              "concealedSamples",
                                              "silentConcealedSamples",
                                              "concealmentEvents",
                                              "insertedSamplesForDeceleration",
                                              "removedSamplesForAcceleration",
                                              "audioLevel",
                                              "totalAudioEnergy",
                                              "totalSamplesDuration",
                                              "framesReceived",
                                              "decoderImplementation",
                                              "playoutId",
                                              "powerEfficientDecoder",
                                              "framesAssembledFromMultiplePackets",
                                              "totalAssemblyTime",
                                              "retransmittedPacketsReceived",
                                              "retransmittedBytesReceived",
                                              "rtxSsrc",
                                              "fecSsrc"};
    // A field added to one of these records needs its key here at the same place. Forgetting it
    // shows up: the position after the last grows by one, and each near miss then differs from the
    // size of the list.
    const PositionCase cases[] = {
        {"AudioSettings",
         codec::audio_settings_field_from_name,
         {"inputDevice", "outputDevice", "echoCancellation", "noiseSuppression", "autoGain", "highPass", "gate",
          "inputGain", "outputVolume", "effectsVolume", "jitterMode"}},
        {"ShareSettings",
         codec::share_settings_field_from_name,
         {"sourceId", "kind", "resolution", "fps", "content", "cursor", "audio"}},
        {"MessageDraft",
         codec::message_draft_field_from_name,
         {"content", "attachmentIds", "replyTo", "mentionReplied", "plain", "poll", "gif"}},
        {"NotificationTypes",
         codec::notification_types_field_from_name,
         {"message", "mention", "reply", "dm", "friendRequest", "nudge", "reaction"}},
        {"GlobalNotificationSettings",
         codec::desktop_notification_field_from_name,
         {"desktop", "mobilePush", "types", "previews", "sound", "quietWhenDnd", "quietPhoneOnDesktop"}},
        {"GuildSnapshot",
         codec::guild_snapshot_field_from_name,
         {"guild", "channels", "roles", "members", "voiceStates", "permissions", "channelPermissions", "presences",
          "presenceVersion", "readStates", "openReports", "pendingJoinRequests", "emojis"}},
        {"Transcript", codec::transcript_field_from_name, {"text", "language", "durationMs", "model"}},
        {"ReportSnapshot::Message",
         codec::report_message_snapshot_field_from_name,
         {"messageId", "content", "authorId", "authorUsername", "authorDisplayName", "attachments", "createdAt",
          "editedAt", "channelId", "channelName", "guildId", "guildName"}},
        {"ReportSnapshot::User",
         codec::report_user_snapshot_field_from_name,
         {"userId", "username", "displayName", "bio", "avatar"}},
        {"ReportSnapshot::Guild",
         codec::report_guild_snapshot_field_from_name,
         {"guildId", "name", "icon", "ownerId", "memberCount"}},
        {"RtpStreamStats", codec::rtp_stream_stats_field_from_name, {"ssrc", "kind", "transportId", "codecId"}},
        {"ReceivedRtpStreamStats",
         codec::received_rtp_stream_stats_field_from_name,
         {"packetsReceived", "packetsLost", "jitter"}},
        {"InboundRtpStreamStats", codec::inbound_rtp_stream_stats_field_from_name, inbound},
        {"StreamStats", codec::stream_stats_field_from_name, {"id", "streamIdentifier"}},
    };
    for (const auto& c : cases) {
        // The lookup reports no match through a position, not through an optional. For Transcript
        // with its four keys, positions 0 to 3 are fields and 4 means none.
        const std::size_t past = c.keys.size();
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(c.lookup(c.keys[i]), i) << c.record << ": " << c.keys[i];
            for (const auto& miss : near_misses(c.keys[i])) {
                // A variant may happen to be another key of the same record, for instance when one
                // key is the plural of another. Its right answer would then be that key's
                // position, so it is left out of the check.
                if (std::find(c.keys.begin(), c.keys.end(), miss) != c.keys.end()) continue;
                EXPECT_EQ(c.lookup(miss), past) << c.record << ": " << miss;
            }
        }
        // The empty name is tested apart because near_misses yields it only for a key of one
        // character.
        EXPECT_EQ(c.lookup(""), past) << c.record;
    }
    // Keys of a neighbouring record are not this record's: an inbound statistics
    // object carries all three tables' keys and each table claims its own.
    EXPECT_EQ(codec::inbound_rtp_stream_stats_field_from_name("ssrc"), inbound.size());
    // jitter belongs to the received-stream table; the stream table has four keys, so 4 is its
    // answer for none.
    EXPECT_EQ(codec::rtp_stream_stats_field_from_name("jitter"), 4u);
    // volume is only the tail of outputVolume and effectsVolume, and a partial match must not
    // count: the eleven keys take 0 to 10, which leaves 11.
    EXPECT_EQ(codec::audio_settings_field_from_name("volume"), 11u);
    // Seven keys, so 7 means none; the capital D alone is enough to miss.
    EXPECT_EQ(codec::desktop_notification_field_from_name("Desktop"), 7u);
}

// These matchers come in pairs, one for text and one for raw bytes, and both must agree on each
// key. No match is nullopt here, not the position after the last, so a caller cannot treat the two
// kinds of lookup alike.
struct PayloadCase {
    const char* record;
    std::optional<std::size_t> (*by_name)(std::string_view);
    std::optional<std::size_t> (*by_bytes)(std::span<const std::uint8_t>);
    std::vector<std::string> keys;
};

// The span only points into the string and copies nothing, so the string has to outlive its use.
// Passing the size keeps a trailing zero byte in view, which the near misses rely on.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PayloadFieldMatchers, TextAndBytesGiveTheFieldNumberOrNone) {
    const PayloadCase cases[] = {
        {"MessageReaction",
         codec::message_reaction_field_from_name,
         codec::message_reaction_field_from_bytes,
         {"channelId", "messageId", "guildId", "userId", "emoji", "messageAuthorId"}},
        {"MessageReactionRemoveAll",
         codec::message_reaction_remove_all_field_from_name,
         codec::message_reaction_remove_all_field_from_bytes,
         {"channelId", "messageId", "guildId"}},
        {"MessageReactionRemoveEmoji",
         codec::message_reaction_remove_emoji_field_from_name,
         codec::message_reaction_remove_emoji_field_from_bytes,
         {"channelId", "messageId", "guildId", "emoji"}},
        {"MessagePollVote",
         codec::message_poll_vote_field_from_name,
         codec::message_poll_vote_field_from_bytes,
         {"channelId", "guildId", "messageId", "userId", "answerIds", "results", "totalVoters"}},
        {"AttachmentTranscript",
         codec::attachment_transcript_field_from_name,
         codec::attachment_transcript_field_from_bytes,
         {"channelId", "messageId", "attachmentId", "text", "language", "durationMs", "model", "failed"}},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            // The optional is compared with a plain number, so an empty result fails as well as a
            // wrong position.
            EXPECT_EQ(c.by_name(c.keys[i]), i) << c.record << ": " << c.keys[i];
            EXPECT_EQ(c.by_bytes(bytes_of(c.keys[i])), i) << c.record << ": " << c.keys[i];
            // Unlike the position test, this loop does not skip variants that are keys themselves.
            // That works while no key in a list is a near miss of another; adding, say, both a
            // singular and its plural would need the same exception here.
            for (const auto& miss : near_misses(c.keys[i])) {
                EXPECT_EQ(c.by_name(miss), std::nullopt) << c.record << ": " << miss;
                // The byte form gets the same variants, so it cannot be more lenient about case or
                // length than the text form.
                EXPECT_EQ(c.by_bytes(bytes_of(miss)), std::nullopt) << c.record << ": " << miss;
            }
        }
        // Bytes that are not UTF-8 are simply no key.
        const std::string invalid = "channel\xffId";
        EXPECT_EQ(c.by_bytes(bytes_of(invalid)), std::nullopt) << c.record;
        EXPECT_EQ(c.by_name(""), std::nullopt) << c.record;
        // The empty braces make a span of size 0 whose data pointer is null, so a matcher must
        // look at the size before it reads a byte.
        EXPECT_EQ(c.by_bytes({}), std::nullopt) << c.record;
    }
    // A key of one payload is none in another.
    EXPECT_EQ(codec::message_reaction_remove_all_field_from_name("emoji"), std::nullopt);
    // The same word is field 4 of MessageReaction and field 3 of MessageReactionRemoveEmoji, so a
    // position means something only together with the matcher that gave it.
    EXPECT_EQ(codec::message_poll_vote_field_from_name("emoji"), std::nullopt);
}

}  // namespace
