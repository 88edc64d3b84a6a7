#pragma once

// The common enumerations of the protocol with their wire names, in declaration order.

#include "oru/wire/enum_info.hpp"

// The keys of the plan limits document, in the order of its table: the account's own
// entries first, then the guild's.
ORU_WIRE_ENUM(oru::model, LimitKey, ORU_NO_CATCH_ALL,
              (max_file_size_bytes, storage_quota_bytes, max_stream, max_stream_viewers, max_camera, hd_media,
               translation, max_owned_guilds, profile_banner, guild_profile, member_tag, external_emoji, server_stream,
               max_members, max_concurrent_voice, max_voice_bitrate_kbps, max_concurrent_streams, max_bots,
               max_music_bitrate_kbps, custom_emoji_slots, audit_log_retention_days, vanity_invite, guild_banner,
               tag_styling),
              ("max_file_size_bytes", "storage_quota_bytes", "max_stream", "max_stream_viewers", "max_camera",
               "hd_media", "translation", "max_owned_guilds", "profile_banner", "guild_profile", "member_tag",
               "external_emoji", "server_stream", "max_members", "max_concurrent_voice", "max_voice_bitrate_kbps",
               "max_concurrent_streams", "max_bots", "max_music_bitrate_kbps", "custom_emoji_slots",
               "audit_log_retention_days", "vanity_invite", "guild_banner", "tag_styling"))

ORU_WIRE_ENUM(oru::model, TierId, unknown, (free, velmora, quorin, unknown), ("free", "velmora", "quorin", "unknown"))

ORU_WIRE_ENUM(oru::model, BadgeId, unknown, (founder, earlySupporter, unknown),
              ("founder", "earlySupporter", "unknown"))

ORU_WIRE_ENUM(oru::model, PlanId, ORU_NO_CATCH_ALL, (free, standard, pro, community, internal),
              ("free", "standard", "pro", "community", "internal"))

ORU_WIRE_ENUM(oru::model, Locale, ORU_NO_CATCH_ALL, (tr, en, de, fr, es), ("tr", "en", "de", "fr", "es"))

ORU_WIRE_ENUM(oru::model, GuildCategory, unknown, (gaming, music, chat, education, tech, art, sports, other, unknown),
              ("gaming", "music", "chat", "education", "tech", "art", "sports", "other", "unknown"))

ORU_WIRE_ENUM(oru::model, GuildAccess, unknown, (inviteOnly, closed, public_, request, unknown),
              ("inviteOnly", "closed", "public", "request", "unknown"))

ORU_WIRE_ENUM(oru::model, ChannelKind, unknown, (category, text, voice, announcement, unknown),
              ("category", "text", "voice", "announcement", "unknown"))

ORU_WIRE_ENUM(oru::model, ChannelNameAlign, left, (center, right, left), ("center", "right", "left"))

ORU_WIRE_ENUM(oru::model, VoicePath, unknown, (server, direct, unknown), ("server", "direct", "unknown"))

ORU_WIRE_ENUM(oru::model, AudioProfile, ORU_NO_CATCH_ALL, (voice, hdVoice, studio), ("voice", "hdVoice", "studio"))

ORU_WIRE_ENUM(oru::model, VoiceDevice, ORU_NO_CATCH_ALL, (desktop, mobile), ("desktop", "mobile"))

ORU_WIRE_ENUM(oru::model, CameraSource, ORU_NO_CATCH_ALL, (phone, desktop), ("phone", "desktop"))

ORU_WIRE_ENUM(oru::model, StreamMode, unknown, (server, p2p, unknown), ("server", "p2p", "unknown"))

ORU_WIRE_ENUM(oru::model, PublishSource, ORU_NO_CATCH_ALL, (microphone, screenShare, screenShareAudio),
              ("microphone", "screenShare", "screenShareAudio"))

ORU_WIRE_ENUM(oru::model, VoiceHealth, ORU_NO_CATCH_ALL, (good, fair, poor), ("good", "fair", "poor"))

ORU_WIRE_ENUM(oru::model, StatsFreshness, ORU_NO_CATCH_ALL, (live, stale, none), ("live", "stale", "none"))

ORU_WIRE_ENUM(oru::model, DirectPairState, unknown, (connecting, connected, failed, unknown),
              ("connecting", "connected", "failed", "unknown"))

ORU_WIRE_ENUM(oru::model, Platform, unknown, (windows, macos, linux, ios, android, unknown),
              ("windows", "macos", "linux", "ios", "android", "unknown"))

ORU_WIRE_ENUM(oru::model, DeviceForm, unknown, (desktop, laptop, tablet, phone, unknown),
              ("desktop", "laptop", "tablet", "phone", "unknown"))

ORU_WIRE_ENUM(oru::model, PresenceStatus, ORU_NO_CATCH_ALL, (online, idle, doNotDisturb, offline),
              ("online", "idle", "doNotDisturb", "offline"))

ORU_WIRE_ENUM(oru::model, StatusSetting, ORU_NO_CATCH_ALL, (online, idle, doNotDisturb, invisible),
              ("online", "idle", "doNotDisturb", "invisible"))

ORU_WIRE_ENUM(oru::model, RelationshipKind, unknown, (friend_, incoming, outgoing, blocked, unknown),
              ("friend", "incoming", "outgoing", "blocked", "unknown"))

ORU_WIRE_ENUM(oru::model, JoinRequestStatus, unknown, (pending, approved, rejected, withdrawn, closed, unknown),
              ("pending", "approved", "rejected", "withdrawn", "closed", "unknown"))

ORU_WIRE_ENUM(oru::model, InteractionResponseKind, unknown, (updated, ephemeral, deferred, unknown),
              ("updated", "ephemeral", "deferred", "unknown"))

ORU_WIRE_ENUM(oru::model, NotificationLevel, inherit, (all, mentions, none, inherit),
              ("all", "mentions", "none", "inherit"))

ORU_WIRE_ENUM(oru::model, NotificationKind, ORU_NO_CATCH_ALL,
              (message, mention, reply, dm, friendRequest, nudge, reaction),
              ("message", "mention", "reply", "dm", "friendRequest", "nudge", "reaction"))

ORU_WIRE_ENUM(oru::model, SoundSet, unknown, (klasik, ahsap, kristal, sade, unknown),
              ("klasik", "ahsap", "kristal", "sade", "unknown"))

ORU_WIRE_ENUM(oru::model, SoundEvent, unknown,
              (join, leave, userJoin, userLeave, mute, unmute, deafen, undeafen, shareStart, shareStop, shareViewerJoin,
               message, notification, mention, unknown),
              ("join", "leave", "userJoin", "userLeave", "mute", "unmute", "deafen", "undeafen", "shareStart",
               "shareStop", "shareViewerJoin", "message", "notification", "mention", "unknown"))

ORU_WIRE_ENUM(oru::model, ButtonStyle, unknown, (primary, secondary, success, danger, link, unknown),
              ("primary", "secondary", "success", "danger", "link", "unknown"))

ORU_WIRE_ENUM(oru::model, TagShape, pill, (pill, rounded, plaque, shield, hexagon),
              ("pill", "rounded", "plaque", "shield", "hexagon"))

ORU_WIRE_ENUM(oru::model, TagFont, sans, (sans, serif, mono, rounded, pixel),
              ("sans", "serif", "mono", "rounded", "pixel"))

ORU_WIRE_ENUM(oru::model, MentionParse, unknown, (users, everyone, unknown), ("users", "everyone", "unknown"))

ORU_WIRE_ENUM(oru::model, StreamResolution, ORU_NO_CATCH_ALL, (r720p, r1080p, r1440p, r2160p, source),
              ("720p", "1080p", "1440p", "2160p", "source"))

ORU_WIRE_ENUM(oru::model, NoiseSuppressionLevel, ORU_NO_CATCH_ALL, (off, light, standard, strong),
              ("off", "light", "standard", "strong"))

ORU_WIRE_ENUM(oru::model, JitterModeSetting, ORU_NO_CATCH_ALL, (lowLatency, balanced, stable),
              ("lowLatency", "balanced", "stable"))

// What the client plays; not the order of SoundEvent.
ORU_WIRE_ENUM(oru::model, SoundEffect, ORU_NO_CATCH_ALL,
              (join, leave, userJoin, userLeave, mute, unmute, message, nudge, shareStart, shareStop, shareViewerJoin,
               notification, mention, deafen, undeafen),
              ("join", "leave", "userJoin", "userLeave", "mute", "unmute", "message", "nudge", "shareStart",
               "shareStop", "shareViewerJoin", "notification", "mention", "deafen", "undeafen"))

ORU_WIRE_ENUM(oru::model, ShareResolutionCap, ORU_NO_CATCH_ALL, (auto_, r720p, r1080p, r1440p, r2160p, source),
              ("auto", "720p", "1080p", "1440p", "2160p", "source"))

ORU_WIRE_ENUM(oru::model, ShareAudioChoice, ORU_NO_CATCH_ALL, (none, app, system), ("none", "app", "system"))

ORU_WIRE_ENUM(oru::model, CameraLayer, ORU_NO_CATCH_ALL, (low, medium, high), ("low", "medium", "high"))

ORU_WIRE_ENUM(oru::model, DiscoverySort, unknown, (online, members, new_, unknown),
              ("online", "members", "new", "unknown"))

// The kinds of picture under the service's media paths, in index order.
ORU_WIRE_ENUM(oru::model, MediaKind, ORU_NO_CATCH_ALL,
              (avatars, banners, icons, guildBanners, memberAvatars, memberBanners),
              ("avatars", "banners", "icons", "guild-banners", "member-avatars", "member-banners"))
