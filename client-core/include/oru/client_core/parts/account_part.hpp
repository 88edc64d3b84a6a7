#pragma once

// The signed-in user's small records: the documents the service keeps (notification
// settings, personal settings, plan entitlements), the presence flags, the channel in
// view, the reaction grouping of desktop notifications, and the verification and
// password reset waiting for their codes (in memory only). Reached on the client's
// strand only, so no lock guards them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "oru/model/account/notification_rules.hpp"
#include "oru/model/account/notification_settings.hpp"
#include "oru/model/account/preferences.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/common/limits.hpp"
#include "oru/wire/common.hpp"

namespace oru::client_core {

struct PendingVerification {
    std::string server_url;
    std::string ticket;  // secret
    std::string email;
    std::uint64_t expires_at = 0;
    std::uint64_t resend_after_ms = 0;
    bool verified = false;
    std::chrono::steady_clock::time_point created_at;
};

// A password reset waiting for its code: in memory only.
struct PendingPasswordReset {
    std::string server_url;
    std::string ticket;  // secret
    std::string login;
    std::uint64_t expires_at = 0;
    std::uint64_t resend_after_ms = 0;
    std::chrono::steady_clock::time_point stored_at;
};

class AccountPart {
public:
    // Each setter answers whether the stored record changed.
    bool set_notification_settings(const model::NotificationSettings& settings);
    model::NotificationSettings notification_settings() const;
    bool set_personal_settings(const model::Preferences& settings);
    model::Preferences personal_settings() const;
    void clear_personal_settings();
    bool set_entitlements(const model::MyEntitlements& entitlements);
    std::optional<model::MyEntitlements> entitlements() const;
    // What the service kept for the user who signed out.
    void clear_documents();

    // Whether the personal settings let the effect play, and then in which stored set.
    std::optional<model::SoundSet> sound_set_if_enabled(model::SoundEffect effect) const;

    void set_viewing_channel(std::optional<model::Snowflake> channel_id);
    std::optional<model::Snowflake> viewing_channel() const;

    // The previous value.
    bool exchange_idle(bool idle) { return idle_.exchange(idle); }
    bool is_idle() const { return idle_.load(); }

    template <class F>
    auto with_recent_notifications(F&& f) {
        return std::forward<F>(f)(recent_notifications_);
    }

    // Replaces the pending verification; the one it replaced.
    std::optional<PendingVerification> replace_verification(std::optional<PendingVerification> pending);
    std::optional<PendingVerification> verification() const;

    void set_password_reset(std::optional<PendingPasswordReset> pending);
    std::optional<PendingPasswordReset> password_reset() const;

private:
    model::NotificationSettings notification_settings_;
    model::Preferences personal_settings_;
    std::optional<model::MyEntitlements> entitlements_;
    std::optional<model::Snowflake> viewing_channel_;
    model::RecentNotifications recent_notifications_;
    std::optional<PendingVerification> pending_verification_;
    std::optional<PendingPasswordReset> pending_password_reset_;
    std::atomic<bool> idle_{false};
};

}  // namespace oru::client_core
