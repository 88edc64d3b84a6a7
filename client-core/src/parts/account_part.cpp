// The signed-in user's small records.

#include "oru/client_core/parts/account_part.hpp"

#include "oru/client_core/session_support.hpp"

namespace oru::client_core {

namespace m = oru::model;

// Keeps the signed-in user's records as plain members that are replaced whole. The setters for
// notification settings, preferences and entitlements compare first and return true only when the
// stored value changed, so a caller can skip work on a repeat. Getters return copies.
// clear_documents puts those three back to their empty state but leaves the viewed channel, the
// pending verification and the pending password reset. No lock is taken here, so a write must not
// overlap another call.
bool AccountPart::set_notification_settings(const m::NotificationSettings& settings) {
    if (notification_settings_ == settings) return false;
    notification_settings_ = settings;
    return true;
}

m::NotificationSettings AccountPart::notification_settings() const { return notification_settings_; }

bool AccountPart::set_personal_settings(const m::Preferences& settings) {
    if (personal_settings_ == settings) return false;
    personal_settings_ = settings;
    return true;
}

m::Preferences AccountPart::personal_settings() const { return personal_settings_; }

void AccountPart::clear_personal_settings() { personal_settings_ = m::Preferences{}; }

// An empty slot counts as different from every value, so the first call returns true even for
// default-made entitlements.
bool AccountPart::set_entitlements(const m::MyEntitlements& entitlements) {
    if (entitlements_ && *entitlements_ == entitlements) return false;
    entitlements_ = entitlements;
    return true;
}

std::optional<m::MyEntitlements> AccountPart::entitlements() const { return entitlements_; }

void AccountPart::clear_documents() {
    personal_settings_ = m::Preferences{};
    entitlements_.reset();
    notification_settings_ = m::NotificationSettings{};
}

std::optional<m::SoundSet> AccountPart::sound_set_if_enabled(m::SoundEffect effect) const {
    if (!client_core::sound_enabled(personal_settings_, effect)) return std::nullopt;
    return personal_settings_.sounds.set;
}

void AccountPart::set_viewing_channel(std::optional<m::Snowflake> channel_id) { viewing_channel_ = channel_id; }

std::optional<m::Snowflake> AccountPart::viewing_channel() const { return viewing_channel_; }

// Hands the earlier record back to the caller as the new one goes in; passing nullopt takes it out
// and leaves none.
std::optional<PendingVerification> AccountPart::replace_verification(std::optional<PendingVerification> pending) {
    return std::exchange(pending_verification_, std::move(pending));
}

std::optional<PendingVerification> AccountPart::verification() const { return pending_verification_; }

void AccountPart::set_password_reset(std::optional<PendingPasswordReset> pending) {
    pending_password_reset_ = std::move(pending);
}

std::optional<PendingPasswordReset> AccountPart::password_reset() const { return pending_password_reset_; }

}  // namespace oru::client_core
