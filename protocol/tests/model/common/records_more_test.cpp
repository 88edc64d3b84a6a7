/*
 * Pins down the rules that the record types and their enum tables rely on. One template compares
 * the size of a name table and the place of its catch-all with the last enumerator, and a single
 * test runs it over the enums. Further tests cover events, whose kind comes from their index,
 * patch fields with three states, and maps whose iteration order is fixed. The tests are
 * independent of each other; the static_asserts fail at compile time, before a test can run.
 */
#include "oru/model/account/linked_ids.hpp"
#include "oru/model/account/settings.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/patch.hpp"
#include "oru/model/gateway/events.hpp"
#include "oru/model/guild/discovery.hpp"
#include "oru/model/guild/requests.hpp"
#include "oru/model/guild/webhook.hpp"
#include "oru/model/moderation/audit_log.hpp"
#include "oru/model/shell/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using oru::wire::enum_from_wire;
using oru::wire::EnumInfo;
using oru::wire::wire_name;
using oru::wire::WireEnum;

using namespace oru::model;

// Every table has one name per enumerator, and the catch-all is the last name: a
// variant "unknown" of its own, or an ordinary name such as "other".
template <WireEnum E>
void expect_table_shape(E last, std::string_view fallback = "unknown") {
    using Info = EnumInfo<E>;
    // The sum holds when values start at 0 without gaps and the argument is the highest
    // enumerator: a last value of 3 needs 4 names. An enumerator appended to an enum therefore
    // also has to replace the argument passed for it below.
    EXPECT_EQ(Info::wire.size(), static_cast<std::size_t>(last) + 1) << Info::name;
    // Enums without a catch-all stop at the size check. For the others the catch-all must sit at
    // the end, at index 3 in a table of 4 names.
    if (Info::catch_all) {
        EXPECT_EQ(*Info::catch_all, Info::wire.size() - 1) << Info::name;
        EXPECT_EQ(Info::wire[*Info::catch_all], fallback) << Info::name;
    }
}

TEST(RecordEnums, TablesCoverEveryValue) {
    expect_table_shape(AuditGroup::unknown);
    expect_table_shape(AuditTargetKind::unknown);
    expect_table_shape(LinkedIdProvider::unknown);
    expect_table_shape(GatewayConnectionState::offline);
    expect_table_shape(VoiceConnectionState::reconnecting);
    expect_table_shape(NoiseSuppressionLevel::strong);
    expect_table_shape(JitterModeSetting::stable);
    expect_table_shape(SoundEffect::undeafen);
    expect_table_shape(ShareResolutionCap::source);
    expect_table_shape(ShareAudioChoice::system);
    expect_table_shape(CameraLayer::high);
    expect_table_shape(DiscoverySort::unknown);
    expect_table_shape(P2pSignalKind::unknown);
    // The fallback is spelled out where the catch-all is called "other"; the default argument
    // would compare it with "unknown" and fail.
    expect_table_shape(P2pEndReason::other, "other");
    expect_table_shape(DirectSignalKind::unknown);
    expect_table_shape(DirectCloseReason::other, "other");
    expect_table_shape(VoiceResetReason::other, "other");
    expect_table_shape(EventKind::unknown);
}

// Events that share a payload type stay apart by their kind.
static_assert(std::is_same_v<EventPayload<EventKind::guildMemberAdd>, GuildMember>);
static_assert(std::is_same_v<EventPayload<EventKind::relationshipRemove>, RelationshipRemove>);
static_assert(std::is_same_v<EventPayload<EventKind::statusSettingUpdate>, StatusSetting>);
static_assert(std::is_same_v<EventPayload<EventKind::joinRequestCreate>, JoinRequestCount>);
static_assert(std::is_same_v<EventPayload<EventKind::voiceRoomReset>, VoiceRoomReset>);

TEST(Event, KindFollowsTheIndexNotThePayloadType) {
    Message message;
    message.content = "hi";
    // Both kinds carry a Message, so the payload type can't select the alternative and the kind is
    // given as a template argument.
    auto update = make_event<EventKind::messageUpdate>(message);
    auto ephemeral = make_event<EventKind::ephemeralMessage>(message);
    EXPECT_EQ(event_kind(update), EventKind::messageUpdate);
    EXPECT_EQ(event_kind(ephemeral), EventKind::ephemeralMessage);
    // The payloads are equal here, so the kind alone makes the two events differ.
    EXPECT_NE(update, ephemeral);
    EXPECT_EQ(wire_name(event_kind(ephemeral)), "ephemeralMessage");
    EXPECT_EQ(wire_name(EventKind::p2pSignal), "p2pSignal");
}

TEST(RecordEnums, NamesThatAreNotIdentifiers) {
    EXPECT_EQ(wire_name(ShareResolutionCap::auto_), "auto");
    EXPECT_EQ(wire_name(ShareResolutionCap::r1440p), "1440p");
    EXPECT_EQ(enum_from_wire<DiscoverySort>("new"), DiscoverySort::new_);
    // DiscoverySort has a catch-all and absorbs the unknown name, whereas SoundEffect below has
    // none and returns std::nullopt for a mere difference in case.
    EXPECT_EQ(enum_from_wire<DiscoverySort>("oldest"), DiscoverySort::unknown);
    EXPECT_EQ(enum_from_wire<SoundEffect>("nudge"), SoundEffect::nudge);
    EXPECT_EQ(enum_from_wire<SoundEffect>("Nudge"), std::nullopt);
}

TEST(PatchField, ThreeStatesAreDistinct) {
    const Patch<std::string> unchanged;
    const auto clear = Patch<std::string>::cleared();
    const auto set = Patch<std::string>::set("x");
    EXPECT_TRUE(unchanged.is_unchanged());
    EXPECT_TRUE(clear.is_cleared());
    EXPECT_FALSE(clear.is_unchanged());
    EXPECT_TRUE(set.is_set());
    EXPECT_FALSE(set.is_cleared());
    EXPECT_EQ(set.value(), "x");
    EXPECT_NE(clear, unchanged);
    EXPECT_NE(clear, set);
    // Setting an empty string is a value of its own and must not be mistaken for clearing the
    // field.
    EXPECT_NE(Patch<std::string>::set(""), clear);
}

TEST(SoundPreferencesPatch, EventsIterateInDeclarationOrder) {
    SoundPreferencesPatch patch;
    // Inserted as message, join, deafen. The expected order matches neither this nor the alphabet,
    // which would put deafen first, so it can only come from the enumerator values.
    patch.events[SoundEvent::message] = true;
    patch.events[SoundEvent::join] = false;
    patch.events[SoundEvent::deafen] = true;
    std::string order;
    for (const auto& [event, on] : patch.events) order += std::string(wire_name(event)) + ",";
    EXPECT_EQ(order, "join,deafen,message,");
}

TEST(AuditLogEntry, OptionsIterateInByteOrder) {
    AuditLogEntry entry;
    entry.options["b"] = JsonText{"1"};
    entry.options["a"] = JsonText{"2"};
    entry.options["\xc3\xa9"] = JsonText{"3"};  // above every ASCII key in byte order
    entry.options["Z"] = JsonText{"4"};
    std::string order;
    for (const auto& [key, value] : entry.options) order += key + ",";
    // Bytes compare as unsigned: "Z" is 0x5A, "a" is 0x61 and the first byte of "é" is 0xC3.
    // Compared as signed char, that last key would come first.
    EXPECT_EQ(order, "Z,a,b,\xc3\xa9,");
    EXPECT_EQ(AuditLogPage{}.days, 90u);
}

}  // namespace
