#pragma once

// The moderation enumerations of the protocol with their wire names, in declaration order.

#include "oru/wire/enum_info.hpp"

// What an audit target is.
ORU_WIRE_ENUM(oru::model, AuditTargetKind, unknown,
              (user, channel, role, webhook, invite, message, emoji, guild, bot, unknown),
              ("user", "channel", "role", "webhook", "invite", "message", "emoji", "guild", "bot", "unknown"))

ORU_WIRE_ENUM(oru::model, ReportReason, unknown,
              (spam, harassment, hate, sexual, childSafety, violence, selfHarm, illegal, impersonation, other, unknown),
              ("spam", "harassment", "hate", "sexual", "childSafety", "violence", "selfHarm", "illegal",
               "impersonation", "other", "unknown"))

ORU_WIRE_ENUM(oru::model, ReportStatus, unknown, (open, resolved, dismissed, unknown),
              ("open", "resolved", "dismissed", "unknown"))
