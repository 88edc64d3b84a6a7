// `oru-room join URL TOKEN [--v1]`: joins a room through the signalling client and
// prints what happens as one JSON object per line. Commands come one JSON object per
// line on standard input: {"cmd":"leave"}, {"cmd":"resume"},
// {"cmd":"add_track","cid":..,"name":..,"kind":"audio"|"video"}, {"cmd":"mute","sid":..,"muted":true},
// {"cmd":"metadata","name":..}, {"cmd":"token"}.

#include "oru/room/signal_client/client.hpp"
#include "oru/room/signal_client/region.hpp"

#include "oru/base/channel.hpp"
#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/json/value.hpp"
#include "oru/room/proto/codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iostream>
#include <map>
#include <thread>

#include "host_output.hpp"

namespace {

namespace asio = boost::asio;
namespace sc = oru::room::signal_client;
namespace proto = oru::room::proto;
namespace sr = proto::signal_response;
using oru::json::Value;

using oru::room::host::emit;
using oru::room::host::event_of;

// Turns one participant into the JSON shape that the connected, room_moved and participant events
// share, so a consumer needs a single parser for them. The tracks key is present even when the
// participant has none, as an empty array.
Value participant_json(const proto::ParticipantInfo& p) {
    auto v = Value::object();
    v.insert("sid", Value::string(p.sid));
    v.insert("identity", Value::string(p.identity));
    v.insert("name", Value::string(p.name));
    auto tracks = Value::array();
    for (const auto& t : p.tracks) {
        auto track = Value::object();
        track.insert("sid", Value::string(t.sid));
        track.insert("name", Value::string(t.name));
        track.insert("muted", Value::boolean(t.muted));
        tracks.as_array().push_back(std::move(track));
    }
    v.insert("tracks", std::move(tracks));
    return v;
}

// Holds one session and the loop that drives it. run connects, then takes one Input at a time from
// the inbox, which both the standard input reader and the pump fill, and awaits its handler before
// taking the next. Handlers therefore never overlap, and the fields need no lock. A handler ends
// the session by setting done, which run tests before each receive; exit_code becomes the status
// of the process.
struct JoinHost {
    std::string url;
    bool v1 = false;
    std::shared_ptr<sc::SignalClient> client;
    // Decides whether an update reads as joined, updated or left. It is refilled whenever the
    // room's full list arrives, in welcome and on RoomMoved.
    std::map<std::string, proto::ParticipantInfo> others;  // by sid
    std::string own_sid;
    bool done = false;
    int exit_code = 0;

    // Runs after every successful connect, the one inside reconnect included. It reads client, so
    // connect must have assigned that first.
    void welcome(const proto::JoinResponse& join) {
        auto e = event_of("connected");
        if (join.participant) {
            // participants compares against this sid to skip the local participant, who may also
            // appear in the room's updates.
            own_sid = join.participant->sid;
            e.insert("participant", participant_json(*join.participant));
        }
        if (join.room) {
            e.insert("roomSid", Value::string(join.room->sid));
            e.insert("room", Value::string(join.room->name));
        }
        e.insert("pingInterval", Value::i64(join.ping_interval));
        e.insert("pingTimeout", Value::i64(join.ping_timeout));
        e.insert("singlePc", Value::boolean(client->inner()->single_pc));
        auto list = Value::array();
        // After a reconnect the map still holds the former session's entries; left in place, they
        // would make a newcomer with a known sid read as updated and keep people who have gone.
        others.clear();
        for (const auto& p : join.other_participants) {
            others[p.sid] = p;
            list.as_array().push_back(participant_json(p));
        }
        e.insert("others", std::move(list));
        emit(std::move(e));
    }

    // Compares each entry with others to name its event. With others holding A, the list A active,
    // B active, A disconnected prints participant_updated for A, participant_joined for B and
    // participant_left for A, and leaves only B in the map.
    void participants(const std::vector<proto::ParticipantInfo>& list) {
        for (const auto& p : list) {
            if (p.sid == own_sid) continue;
            const bool gone = p.state == static_cast<std::int32_t>(proto::ParticipantState::Disconnected);
            auto known = others.find(p.sid);
            if (gone) {
                // A departure of someone not in the map prints nothing, so a repeated disconnect
                // gives one participant_left.
                if (known == others.end()) continue;
                // p refers to the incoming list and not to the map, so it is still valid for the
                // event below after the erase.
                others.erase(known);
                auto e = event_of("participant_left");
                e.insert("participant", participant_json(p));
                emit(std::move(e));
            } else {
                auto e = event_of(known == others.end() ? "participant_joined" : "participant_updated");
                others[p.sid] = p;
                e.insert("participant", participant_json(p));
                emit(std::move(e));
            }
        }
    }

    // Takes the message by value so that it lives in the coroutine's frame: the Leave case keeps a
    // reference into it across co_await.
    asio::awaitable<void> on_message(proto::SignalResponse message) {
        switch (message.message.index()) {
            case sr::Update: participants(std::get<sr::Update>(message.message).participants); break;
            case sr::Leave: {
                const auto& leave = std::get<sr::Leave>(message.message);
                auto e = event_of("leave");
                e.insert("reason", Value::string(std::string(proto::value_name(proto::leave_request_reason(leave)))));
                e.insert("action", Value::string(std::string(proto::value_name(proto::leave_request_action(leave)))));
                e.insert("canReconnect", Value::boolean(leave.can_reconnect));
                emit(std::move(e));
                // The action carried by the leave picks what follows: resume keeps the same
                // client, reconnect replaces it, and any other action closes the client and ends
                // the loop with exit_code unchanged.
                switch (proto::leave_request_action(leave)) {
                    case proto::LeaveRequestAction::Resume: co_await resume(); break;
                    case proto::LeaveRequestAction::Reconnect: co_await reconnect(); break;
                    default: {
                        co_await sc::signal_close(*client);
                        auto d = event_of("disconnected");
                        d.insert("reason",
                                 Value::string(std::string(proto::value_name(proto::leave_request_reason(leave)))));
                        emit(std::move(d));
                        done = true;
                    }
                }
                break;
            }
            case sr::RoomMoved: {
                const auto& moved = std::get<sr::RoomMoved>(message.message);
                auto e = event_of("room_moved");
                if (moved.room) {
                    e.insert("room", Value::string(moved.room->name));
                    e.insert("roomSid", Value::string(moved.room->sid));
                }
                // The list in the message replaces the former room's participants outright, with
                // no participant_left printed for them.
                others.clear();
                auto list = Value::array();
                for (const auto& p : moved.other_participants) {
                    others[p.sid] = p;
                    list.as_array().push_back(participant_json(p));
                }
                e.insert("others", std::move(list));
                // Reports whether the token the client now holds equals the one in this message,
                // which is the token reconnect would use next.
                e.insert("tokenStored", Value::boolean(sc::signal_token(*client->inner()) == moved.token));
                emit(std::move(e));
                break;
            }
            case sr::RefreshToken: emit(event_of("token_refreshed")); break;
            case sr::TrackPublished: {
                const auto& published = std::get<sr::TrackPublished>(message.message);
                auto e = event_of("track_published");
                e.insert("cid", Value::string(published.cid));
                if (published.track) e.insert("sid", Value::string(published.track->sid));
                emit(std::move(e));
                break;
            }
            case sr::Mute: {
                const auto& mute = std::get<sr::Mute>(message.message);
                auto e = event_of("mute_requested");
                e.insert("sid", Value::string(mute.sid));
                e.insert("muted", Value::boolean(mute.muted));
                emit(std::move(e));
                break;
            }
            // Keepalive answers are dropped silently so that they don't fill the output.
            case sr::Pong:
            case sr::PongResp: break;
            // Kinds without a case of their own are still printed, by name only.
            default: {
                auto e = event_of("message");
                e.insert("kind", Value::string(sc::signal_message_name(message)));
                emit(std::move(e));
            }
        }
    }

    // Shared by the resume command, a Leave asking for it and a closed signal connection. A
    // failure is final: the client is closed, done is set and the process exits with 1, with no
    // fallback to reconnect.
    asio::awaitable<void> resume() {
        auto resumed = co_await sc::signal_resume(*client, 1);
        if (!resumed) {
            auto e = event_of("resume_failed");
            e.insert("error", Value::string(resumed.error().text()));
            emit(std::move(e));
            co_await sc::signal_close(*client);
            done = true;
            exit_code = 1;
            co_return;
        }
        emit(event_of("resumed"));
        // What the client holds of the session after the resume.
        proto::SignalRequest sync;
        sync.message.emplace<proto::signal_request::SyncState>();
        co_await client->send(std::move(sync));
    }

    // Starts a new session with the token the client holds at this moment, not the one from the
    // command line. The token is read before the close and before connect replaces client. On
    // success the output shows connected, from welcome, and then reconnected.
    asio::awaitable<void> reconnect() {
        auto token = sc::signal_token(*client->inner());
        co_await sc::signal_close(*client);
        co_await connect(token);
        // connect returns nothing and signals failure through done, having already printed the
        // error.
        if (!done) emit(event_of("reconnected"));
    }

    // One FIFO for everything the host reacts to: commands and the client's events.
    struct Input {
        std::optional<std::string> line;       // a command
        std::optional<sc::SignalEvent> event;  // from the client
        bool stdin_closed = false;
    };
    // Must be set before run starts, because connect dereferences it to give each pump its own
    // sender. It is optional because the host is built before the channel.
    std::optional<oru::base::ChannelSender<Input>> inbox;

    // Forwards one client's events into the inbox, and ends when that client's event channel ends
    // or the inbox no longer accepts. Being static and owning both channel ends, it does not touch
    // the host while running detached.
    static asio::awaitable<void> pump(sc::SignalEventReceiver events, oru::base::ChannelSender<Input> inbox) {
        for (;;) {
            auto next = co_await events.receive();
            if (!next) co_return;
            if (!inbox.send(Input{std::nullopt, std::move(*next), false})) co_return;
        }
    }

    // On failure it leaves client as it was and sets done, so after a failed first connect, with
    // client still null, run never enters its loop.
    asio::awaitable<void> connect(std::string token) {
        sc::SignalOptions options = sc::signal_sdk_options_default();
        options.single_pc_mode = v1;
        auto connected = co_await sc::signal_client_connect(url, std::move(token), options);
        if (!connected) {
            auto e = event_of("error");
            e.insert("error", Value::string(connected.error().text()));
            emit(std::move(e));
            done = true;
            exit_code = 1;
            co_return;
        }
        // Assigned before welcome, which reads the client's inner state.
        client = connected->client;
        welcome(connected->join_response);
        (void)oru::base::spawn_detached(co_await asio::this_coro::executor, pump(std::move(connected->events), *inbox),
                                        "oru_room", "the event pump");
    }

    // The line is held by reference, which works because run awaits this call while its Input is
    // still alive.
    asio::awaitable<void> command(const std::string& line) {
        auto parsed = Value::parse(line);
        if (!parsed || !parsed->is_object()) {
            auto e = event_of("bad_command");
            e.insert("line", Value::string(line));
            emit(std::move(e));
            co_return;
        }
        // A key that is missing or not a string reads as empty, so an object without cmd ends up
        // as bad_command.
        auto text = [&](std::string_view k) {
            const auto* v = parsed->find(k);
            return v && v->is_string() ? v->as_string() : std::string();
        };
        auto cmd = text("cmd");
        if (cmd == "leave") {
            auto leave = sc::leave_request(proto::DisconnectReason::ClientInitiated);
            co_await client->send(std::move(leave));
            co_await sc::signal_close(*client);
            emit(event_of("left"));
            done = true;
        } else if (cmd == "resume") {
            co_await resume();
        } else if (cmd == "add_track") {
            proto::SignalRequest request;
            proto::AddTrackRequest add;
            add.cid = text("cid");
            add.name = text("name");
            // Only the exact text video gives type 1 and source 1; any other kind, or none, gives
            // type 0 and source 2.
            add.type = text("kind") == "video" ? 1 : 0;
            add.source = text("kind") == "video" ? 1 : 2;
            request.message.emplace<proto::signal_request::AddTrack>(std::move(add));
            co_await client->send(std::move(request));
        } else if (cmd == "mute") {
            proto::SignalRequest request;
            const auto* muted = parsed->find("muted");
            // Only a JSON true mutes; a missing value, a number or the string "true" is sent as
            // false.
            request.message.emplace<proto::signal_request::Mute>(proto::MuteTrackRequest{
                text("sid"), muted && muted->kind() == Value::Kind::boolean && muted->as_bool()});
            co_await client->send(std::move(request));
        } else if (cmd == "metadata") {
            proto::SignalRequest request;
            request.message.emplace<proto::signal_request::UpdateMetadata>(
                proto::UpdateParticipantMetadata{.metadata = text("metadata"), .name = text("name")});
            co_await client->send(std::move(request));
        } else if (cmd == "token") {
            auto e = event_of("token");
            e.insert("token", Value::string(sc::signal_token(*client->inner())));
            emit(std::move(e));
        } else {
            auto e = event_of("bad_command");
            e.insert("line", Value::string(line));
            emit(std::move(e));
        }
    }

    asio::awaitable<void> run(std::string token, oru::base::ChannelReceiver<Input> inputs) {
        co_await connect(std::move(token));
        while (!done) {
            auto input = co_await inputs.receive();
            if (!input) break;
            // The end of standard input leaves the room as the leave command does, but prints no
            // left event.
            if (input->stdin_closed) {
                auto leave = sc::leave_request(proto::DisconnectReason::ClientInitiated);
                co_await client->send(std::move(leave));
                co_await sc::signal_close(*client);
                break;
            }
            if (input->line) {
                co_await command(*input->line);
                continue;
            }
            auto& event = *input->event;
            if (auto* closed = std::get_if<sc::SignalEvent::Close>(&event.value)) {
                auto e = event_of("signal_closed");
                e.insert("reason", Value::string(closed->reason));
                emit(std::move(e));
                // The connection is gone: try to resume the session once.
                co_await resume();
                continue;
            }
            // Whatever is not a Close is taken to be a Message; another alternative would make
            // std::get throw, which ends run and turns the exit code to 1.
            co_await on_message(std::move(std::get<sc::SignalEvent::Message>(event.value).response));
        }
    }
};

}  // namespace

int room_join_main(int argc, char** argv) {
    // URL and TOKEN are argv[2] and argv[3], so four arguments are the minimum, and a fifth is
    // accepted only if it is --v1.
    if (argc < 4 || argc > 5 || (argc == 5 && std::string_view(argv[4]) != "--v1")) {
        std::cerr << "usage: oru-room join URL TOKEN [--v1]\n";
        return 2;
    }
    oru::base::init_logging();
    // One thread runs this context, so the host's coroutines take turns on it; the reader thread
    // reaches them only through the channel.
    asio::io_context io(1);
    JoinHost host;
    host.url = argv[2];
    host.v1 = argc == 5;
    auto [inbox_tx, inbox_rx] = oru::base::make_channel<JoinHost::Input>();
    host.inbox = inbox_tx;
    // Standard input is read on its own thread; the channel's sending side works from any.
    std::thread reader([tx = inbox_tx] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Blank lines are skipped here and so never come back as bad_command.
            if (line.empty()) continue;
            if (!tx.send(JoinHost::Input{line, std::nullopt, false})) return;
        }
        (void)tx.send(JoinHost::Input{std::nullopt, std::nullopt, true});
    });
    reader.detach();
    // The completion handler stops the context explicitly, because a detached pump may still be
    // waiting for events and would keep io.run from returning. An exception that escapes run is
    // reported only as exit code 1.
    asio::co_spawn(io, host.run(argv[3], std::move(inbox_rx)), [&](std::exception_ptr error) {
        if (error) host.exit_code = 1;
        io.stop();
    });
    io.run();
    // _Exit flushes no streams and runs no destructors, so output still buffered here would be
    // lost.
    std::cout.flush();
    // The reader thread may still block on standard input; the process ends without it.
    std::_Exit(host.exit_code);
}
