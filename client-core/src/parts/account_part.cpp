// The signed-in user's small records under the part's one lock.

#include "oru/client_core/parts/account_part.hpp"

#include "oru/client_core/session_support.hpp"

namespace oru::client_core {

namespace m = oru::model;

bool AccountPart::set_notification_settings(const m::NotificationSettings& settings) {
    std::lock_guard lock(mutex_);
    if (notification_settings_ == settings) return false;
    notification_settings_ = settings;
    return true;
}

m::NotificationSettings AccountPart::notification_settings() const {
    std::lock_guard lock(mutex_);
    return notification_settings_;
}

bool AccountPart::set_personal_settings(const m::Preferences& settings) {
    std::lock_guard lock(mutex_);
    if (personal_settings_ == settings) return false;
    personal_settings_ = settings;
    return true;
}

m::Preferences AccountPart::personal_settings() const {
    std::lock_guard lock(mutex_);
    return personal_settings_;
}

void AccountPart::clear_personal_settings() {
    std::lock_guard lock(mutex_);
    personal_settings_ = m::Preferences{};
}

bool AccountPart::set_entitlements(const m::MyEntitlements& entitlements) {
    std::lock_guard lock(mutex_);
    if (entitlements_ && *entitlements_ == entitlements) return false;
    entitlements_ = entitlements;
    return true;
}

std::optional<m::MyEntitlements> AccountPart::entitlements() const {
    std::lock_guard lock(mutex_);
    return entitlements_;
}

void AccountPart::clear_documents() {
    std::lock_guard lock(mutex_);
    personal_settings_ = m::Preferences{};
    entitlements_.reset();
    notification_settings_ = m::NotificationSettings{};
}

std::optional<m::SoundSet> AccountPart::sound_set_if_enabled(m::SoundEffect effect) const {
    std::lock_guard lock(mutex_);
    if (!client_core::sound_enabled(personal_settings_, effect)) return std::nullopt;
    return personal_settings_.sounds.set;
}

void AccountPart::set_viewing_channel(std::optional<m::Snowflake> channel_id) {
    std::lock_guard lock(mutex_);
    viewing_channel_ = channel_id;
}

std::optional<m::Snowflake> AccountPart::viewing_channel() const {
    std::lock_guard lock(mutex_);
    return viewing_channel_;
}

std::optional<PendingVerification> AccountPart::replace_verification(std::optional<PendingVerification> pending) {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_verification_, std::move(pending));
}

std::optional<PendingVerification> AccountPart::verification() const {
    std::lock_guard lock(mutex_);
    return pending_verification_;
}

void AccountPart::set_password_reset(std::optional<PendingPasswordReset> pending) {
    std::lock_guard lock(mutex_);
    pending_password_reset_ = std::move(pending);
}

std::optional<PendingPasswordReset> AccountPart::password_reset() const {
    std::lock_guard lock(mutex_);
    return pending_password_reset_;
}

}  // namespace oru::client_core
