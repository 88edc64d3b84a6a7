/*
 * Looks up the flag that belongs to a notification kind. A kind without a case leaves the switch
 * and is refused, so a new one stays off until it is added.
 */
#include "oru/model/account/notification_settings.hpp"

namespace oru::model {

bool NotificationTypes::allows(NotificationKind kind) const {
    switch (kind) {
        case NotificationKind::message: return message;
        case NotificationKind::mention: return mention;
        case NotificationKind::reply: return reply;
        case NotificationKind::dm: return dm;
        case NotificationKind::friendRequest: return friend_request;
        case NotificationKind::nudge: return nudge;
        case NotificationKind::reaction: return reaction;
    }
    return false;
}

}  // namespace oru::model
