#pragma once

// Client events: every change the front end must see leaves the client core as one
// ClientEvent, through the event hub. Each subscriber has its own unbounded queue, so
// an emit never waits and never loses an event while the receiver lives.

#include <mutex>
#include <vector>

#include "oru/base/channel.hpp"
#include "oru/codec/shell/client_event.hpp"
#include "oru/model/shell/client_event.hpp"

namespace oru::client_core {

// The events and their JSON form live with the protocol's records.
using model::AudioLevels;
using model::ClientEvent;
using model::ClientEventKind;
using model::ClientEventPayload;
using model::DeviceError;
using model::DeviceRecovered;
using model::MessageAck;
using model::MessageFailed;
using model::NotificationKind;
using model::PermissionsChange;
using model::RawJson;
using model::ShareState;
using model::UploadProgress;
using model::UserFlag;
using DesktopNotification = model::NotificationPayload;
using PollChange = model::PollUpdate;
using ReactionsChange = model::ReactionsUpdate;
using codec::client_event_data_json;
using codec::client_event_name;
using codec::serialize_client_event;

using EventReceiver = base::ChannelReceiver<ClientEvent>;

class EventHub {
public:
    // Every event emitted from now on, in emit order. Dropping the receiver ends the
    // subscription at the next emit.
    EventReceiver subscribe();
    // Never blocks and never fails; callable from any thread, under any other lock.
    void emit(ClientEvent&& event);
    std::size_t subscriber_count() const;

private:
    mutable std::mutex mutex_;
    std::vector<base::ChannelSender<ClientEvent>> subscribers_;
};

}  // namespace oru::client_core
