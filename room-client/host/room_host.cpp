// `oru-room room URL TOKEN [--v1]`: joins a room through the Room (real media through
// the media bridge) and prints the room's events as one JSON object per line.
// Commands, one JSON object per line on standard input:
//   {"cmd":"publish_tone","name":..}        a 440 Hz tone as a microphone track
//   {"cmd":"mute","sid":..,"muted":true}    {"cmd":"unpublish","sid":..}
//   {"cmd":"subscribe","sid":..,"subscribed":false}
//   {"cmd":"data","text":..,"reliable":true,"topic":..}
//   {"cmd":"levels"}                        the level of every subscribed audio track
//   {"cmd":"send_text","text":..,"topic":..} a text data stream to everyone
//   {"cmd":"serve_echo","method":..}         answers calls of that method with their payload
//   {"cmd":"rpc","to":..,"method":..,"payload":..}  a call; the reply has "payload" or "code"
//   {"cmd":"publish_data_track","name":..}  {"cmd":"push_frame","sid":..,"text":..,"timestamp":n}
//   {"cmd":"leave"}
// Incoming streams are read to their end ("text_stream", "byte_stream"); remote data
// tracks are subscribed to as they are announced, and each frame is printed
// ("data_track_frame"); a subscription that fails is printed with its error
// ("data_track_subscription").
// Each command is answered by {"event":"reply","cmd":..,"ok":..} (with "error" or "sid").
// "Connected" and "Reconnected" carry the local participant's sid.
// With ORU_ROOM_E2EE_KEY set (and ORU_ROOM_E2EE_SALT, the key derivation's salt) the
// room is joined end-to-end encrypted, data packets included, with that shared key; the
// key comes through the environment rather than the command line, which others can read.

#include "oru/room/room/room.hpp"

#include "oru/base/channel.hpp"
#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/json/value.hpp"
#include "oru/media_bridge/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <numbers>
#include <thread>

#include "host_output.hpp"

namespace {

namespace asio = boost::asio;
namespace rr = oru::room::room;
namespace wb = oru::webrtc_binding;
using oru::json::Value;

using oru::room::host::emit;
using oru::room::host::event_of;

// The one shape a remote participant has in printed events, both under "participant" and as an
// element of the "others" array.
Value remote_json(const rr::RemoteParticipant& p) {
    auto v = Value::object();
    v.insert("sid", Value::string(p.state->sid));
    v.insert("identity", Value::string(p.state->identity));
    return v;
}

// The last second of a subscribed audio track.
struct Meter final : wb::AudioSink {
    // Held by both on_data and dbfs, so a level is never computed over samples that are being
    // appended or trimmed.
    std::mutex mutex;
    // Samples of the first channel only, oldest first. After each on_data call it holds at most
    // `rate` of them, which is one second.
    std::vector<std::int16_t> audio;
    // The rate of the latest block. It sizes both the one-second window and the half second that
    // dbfs measures; 48000 stands only until the first block arrives.
    std::uint32_t rate = 48000;
    void on_data(const std::int16_t* samples, std::uint32_t sample_rate, std::uint32_t channels,
                 std::uint32_t count) override {
        std::lock_guard lock(mutex);
        rate = sample_rate;
        // Samples are interleaved and `count` is per channel, so the stride picks the first
        // channel: with two channels the indexes read are 0, 2, 4 and so on.
        for (std::uint32_t i = 0; i < count; ++i) audio.push_back(samples[static_cast<std::size_t>(i) * channels]);
        // Drops the oldest samples from the front. At 48000 Hz, a buffer grown to 48480 samples
        // loses its first 480.
        if (audio.size() > rate) audio.erase(audio.begin(), audio.end() - rate);
    }
    // The level of the last half second, in dBFS.
    double dbfs() {
        std::lock_guard lock(mutex);
        // A count of samples, not of time: 24000 at 48000 Hz.
        const std::size_t half = rate / 2;
        // Too little audio for a measurement gives the fixed value -200. That differs from
        // measured silence, which the floor below puts at about -270.
        if (audio.size() < half) return -200;
        double sum = 0;
        // Starts `half` samples before the end, which the check above has shown to exist. Products
        // are summed as double, since squares of 16-bit samples would soon overflow an integer
        // sum.
        for (auto it = audio.end() - static_cast<std::ptrdiff_t>(half); it != audio.end(); ++it)
            sum += static_cast<double>(*it) * *it;
        // Root mean square against the 16-bit full scale of 32768. A sine with a peak of 9000,
        // like the one Tone makes, has an RMS of about 6364 and so reads about -14.2 dBFS. The
        // 1e-9 floor keeps log10 away from zero when every sample is zero.
        return 20 * std::log10(std::max(std::sqrt(sum / static_cast<double>(half)), 1e-9) / 32768.0);
    }
};

// A real-time 440 Hz source.
struct Tone {
    // Created for 48000 Hz and one channel, the same figures the thread passes to capture_frame.
    // publish_tone hands this pointer on to build the track, so the source is shared.
    std::shared_ptr<wb::NativeAudioSource> source = wb::NativeAudioSource::create({}, 48000, 1, 0);
    // Atomic because the destructor sets it on one thread while the tone's thread reads it on
    // another.
    std::atomic<bool> stop{false};
    std::thread thread;
    Tone() {
        // Started in the constructor body, once source and stop are initialized. The thread keeps
        // `this`, so a Tone must stay at one address for its whole life.
        thread = std::thread([this] {
            // 480 samples at 48000 Hz are 10 ms, the same step by which the deadline below
            // advances.
            std::vector<std::int16_t> block(480);
            // Counts samples across blocks and is not reset for each one. A block holds 4.4
            // periods of 440 Hz, so restarting at zero would break the wave at every block
            // boundary.
            std::size_t n = 0;
            auto next = std::chrono::steady_clock::now();
            while (!stop) {
                for (auto& x : block)
                    x = static_cast<std::int16_t>(
                        9000 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n++) / 48000.0));
                source->capture_frame(block.data(), block.size(), 48000, 1, 480, nullptr, nullptr);
                // The deadline moves on from the previous deadline, not from the current time, so
                // the time spent filling and delivering a block does not add up to drift. After a
                // delay the sleep returns at once until the thread has caught up.
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Tone() {
        // The thread must end before the members it uses are destroyed, and destroying a
        // std::thread that is still joinable would terminate the process. The flag is seen only
        // after the current sleep, so join may wait for about one block.
        stop = true;
        thread.join();
    }
};

// The state behind one run of the host. The coroutine `run` takes one input at a time and awaits
// it, so commands and events never interleave and these fields need no lock. Tasks started by
// follow_data work on values of their own and do not touch them.
struct RoomHost {
    // Null until run has connected. Commands and events are handled only after that, so they use
    // it without a check.
    std::shared_ptr<rr::Room> room;
    // Filled by room_host_main before run starts; run and publish_tone dereference it without a
    // check.
    std::optional<wb::PeerConnectionFactory> factory;
    // Held by pointer because each tone's thread keeps the address of its Tone, which must not
    // change when the vector grows.
    std::vector<std::unique_ptr<Tone>> tones;
    // Filled on TrackSubscribed for audio tracks and erased on TrackUnsubscribed; "levels" reads
    // it. The track is given the same Meter as its sink.
    std::map<std::string, std::shared_ptr<Meter>> meters;                      // by track sid
    // Keeps published data tracks so that push_frame can find them by the sid that
    // publish_data_track replied with. "leave" empties it.
    std::map<std::string, oru::room::data_track::LocalDataTrack> data_tracks;  // by sid
    // Set only by the Disconnected event; run tests it before taking each input.
    bool done = false;

    // What the room's data events carry, read in tasks of their own.
    void follow_data(const rr::RoomEvent& event) {
        namespace ds = oru::room::data_stream;
        namespace dt = oru::room::data_track;
        // The tasks below run detached, so a long stream does not hold up run. Their lambdas
        // capture nothing and take everything as by-value parameters, which live in the coroutine
        // frame; the lambda object and the event may be gone when the task resumes.
        auto executor = room->engine()->executor();
        if (const auto* x = std::get_if<rr::ev::IncomingTextStream>(&event)) {
            auto reader = x->reader->take();
            // With no reader to take there is nothing to follow, and no "text_stream" line is
            // printed.
            if (!reader) return;
            (void)oru::base::spawn_detached(
                executor,
                [](ds::TextStreamReader r, std::string topic, std::string from) -> asio::awaitable<void> {
                    auto reading = ds::read_stream_to_end(std::move(r));
                    // Resumes once the whole stream has been read or has failed, so each stream
                    // gives a single line with either "text" or "error".
                    auto text = co_await std::move(reading);
                    auto e = event_of("text_stream");
                    e.insert("topic", Value::string(topic));
                    e.insert("participant", Value::string(from));
                    if (text)
                        e.insert("text", Value::string(*text));
                    else
                        e.insert("error", Value::string(text.error().display()));
                    emit(std::move(e));
                }(std::move(*reader), x->topic, x->participant_identity),
                "oru_room", "a text stream");
        } else if (const auto* x = std::get_if<rr::ev::IncomingByteStream>(&event)) {
            auto reader = x->reader->take();
            if (!reader) return;
            (void)oru::base::spawn_detached(
                executor,
                [](ds::ByteStreamReader r, std::string topic, std::string from) -> asio::awaitable<void> {
                    auto reading = ds::read_byte_stream_to_end(std::move(r));
                    auto bytes = co_await std::move(reading);
                    auto e = event_of("byte_stream");
                    e.insert("topic", Value::string(topic));
                    e.insert("participant", Value::string(from));
                    // Only the number of bytes is printed, not the content.
                    if (bytes)
                        e.insert("size", Value::u64(bytes->size()));
                    else
                        e.insert("error", Value::string(bytes.error().display()));
                    emit(std::move(e));
                }(std::move(*reader), x->topic, x->participant_identity),
                "oru_room", "a byte stream");
        } else if (const auto* x = std::get_if<rr::ev::RemoteDataTrackPublished>(&event)) {
            (void)oru::base::spawn_detached(
                executor,
                [](dt::RemoteDataTrack track) -> asio::awaitable<void> {
                    auto subscribing = track.subscribe(dt::DataTrackSubscribeOptions{16});
                    auto frames = co_await std::move(subscribing);
                    // A failed subscription prints one line and ends the task; without a receiver
                    // there are no frames to wait for.
                    if (!frames) {
                        auto e = event_of("data_track_subscription");
                        e.insert("sid", Value::string(track.info().sid.get().text));
                        e.insert("error", Value::string(frames.error().text()));
                        emit(std::move(e));
                        co_return;
                    }
                    for (;;) {
                        // The result has two layers. An empty outer value means the subscription
                        // is over and ends the task; an empty inner value stands for lost frames,
                        // and reading goes on.
                        auto next = co_await frames->receive();
                        if (!next) co_return;
                        if (!*next) continue;  // frames lost to a slow reader
                        auto e = event_of("data_track_frame");
                        e.insert("sid", Value::string(track.info().sid.get().text));
                        // The payload's bytes go into "text" as they are, the reverse of what
                        // push_frame does when it sends.
                        auto bytes = (*next)->payload.to_vector();
                        e.insert("text", Value::string(std::string(bytes.begin(), bytes.end())));
                        // The key is left out when the frame has no timestamp, so a reader can
                        // tell that from a timestamp of 0.
                        if ((*next)->user_timestamp) e.insert("timestamp", Value::u64(*(*next)->user_timestamp));
                        emit(std::move(e));
                    }
                }(x->track),
                "oru_room", "a data-track subscription");
        }
    }
    // Stays 0 unless the key is refused, the connection fails or run ends with an exception; each
    // of these sets it to 1.
    int exit_code = 0;

    // Prints one line for every event. The variant holds one alternative, so at most one of the
    // tests below adds fields; an event that none of them matches is printed with its name alone.
    void on_event(const rr::RoomEvent& event) {
        auto e = event_of(rr::room_event_name(event));
        if (const auto* x = std::get_if<rr::ev::ParticipantConnected>(&event))
            e.insert("participant", remote_json(x->participant));
        if (const auto* x = std::get_if<rr::ev::ParticipantDisconnected>(&event))
            e.insert("participant", remote_json(x->participant));
        if (const auto* x = std::get_if<rr::ev::TrackPublished>(&event)) {
            e.insert("participant", remote_json(x->participant));
            e.insert("sid", Value::string(x->publication.state->sid));
        }
        if (const auto* x = std::get_if<rr::ev::TrackUnpublished>(&event))
            e.insert("sid", Value::string(x->publication.state->sid));
        if (const auto* x = std::get_if<rr::ev::TrackSubscribed>(&event)) {
            e.insert("participant", remote_json(x->participant));
            e.insert("sid", Value::string(x->track.sid));
            // Tracks of another kind are still printed, but get no meter and so do not appear in
            // "levels".
            if (x->track.rtc_track.kind() == wb::MediaType::Audio) {
                auto meter = std::make_shared<Meter>();
                x->track.rtc_track.add_audio_sink(meter);
                meters[x->track.sid] = meter;
            }
        }
        if (const auto* x = std::get_if<rr::ev::TrackUnsubscribed>(&event)) {
            e.insert("sid", Value::string(x->track.sid));
            // Erasing a sid that has no meter, such as that of a video track, does nothing.
            meters.erase(x->track.sid);
        }
        // A publication is a variant of several types that all keep the sid in their state, so one
        // generic visitor serves for muted and unmuted events alike.
        auto publication_sid = [](const rr::TrackPublication& p) {
            return std::visit([](const auto& x) { return x.state->sid; }, p);
        };
        if (const auto* x = std::get_if<rr::ev::TrackMuted>(&event)) {
            e.insert("sid", Value::string(publication_sid(x->publication)));
            // True when the track belongs to this host's own participant, as after a "mute"
            // command, and false for a remote one.
            e.insert("local", Value::boolean(std::holds_alternative<rr::LocalParticipant>(x->participant)));
        }
        if (const auto* x = std::get_if<rr::ev::TrackUnmuted>(&event)) {
            e.insert("sid", Value::string(publication_sid(x->publication)));
            e.insert("local", Value::boolean(std::holds_alternative<rr::LocalParticipant>(x->participant)));
        }
        if (const auto* x = std::get_if<rr::ev::LocalTrackPublished>(&event))
            e.insert("sid", Value::string(x->publication.state->sid));
        if (const auto* x = std::get_if<rr::ev::LocalTrackRepublished>(&event)) {
            // Both sids are printed so that a reader holding the old one can switch to the new one
            // for later commands.
            e.insert("previousSid", Value::string(x->previous_sid));
            e.insert("sid", Value::string(x->publication.state->sid));
        }
        if (const auto* x = std::get_if<rr::ev::DataReceived>(&event)) {
            e.insert("text", Value::string(std::string(x->payload->begin(), x->payload->end())));
            // Topic and participant are optional; an absent one is left out of the line rather
            // than printed as empty.
            if (x->topic) e.insert("topic", Value::string(*x->topic));
            if (x->participant) e.insert("participant", remote_json(*x->participant));
        }
        // Printed as the enumerator's number, unlike the reason of Disconnected, which is printed
        // as text.
        if (const auto* x = std::get_if<rr::ev::ConnectionStateChanged>(&event))
            e.insert("state", Value::i64(static_cast<std::int64_t>(x->state)));
        if (const auto* x = std::get_if<rr::ev::Disconnected>(&event)) {
            e.insert("reason", Value::string(oru::room::rtc_engine::enum_debug(x->reason)));
            // The loop in run stops at its next test, so this event is still printed first.
            done = true;
        }
        if (std::holds_alternative<rr::ev::Reconnected>(event))
            e.insert("sid", Value::string(room->local_participant().state->sid));
        if (const auto* x = std::get_if<rr::ev::Connected>(&event)) {
            e.insert("sid", Value::string(room->local_participant().state->sid));
            e.insert("room", Value::string(room->room_name()));
            // Remote participants already in the room, without their tracks. In an otherwise empty
            // room this is an empty array, not a missing key.
            auto others = Value::array();
            for (const auto& [p, pubs] : x->participants_with_tracks) others.as_array().push_back(remote_json(p));
            e.insert("others", std::move(others));
        }
        emit(std::move(e));
    }

    // Runs one command and prints exactly one reply when it completes normally. `line` refers to
    // the input held by run, which stays alive because run awaits this coroutine.
    asio::awaitable<void> command(const std::string& line) {
        auto parsed = Value::parse(line);
        auto reply = event_of("reply");
        // Bad input is answered without a "cmd" field, as none could be read, and the host goes on
        // to the next line.
        if (!parsed || !parsed->is_object()) {
            reply.insert("ok", Value::boolean(false));
            reply.insert("error", Value::string("not a JSON object"));
            emit(std::move(reply));
            co_return;
        }
        // A key that is missing or not a string reads as empty, so the commands do not reject it
        // here; the room's answer decides what happens to an empty sid.
        auto text = [&](std::string_view k) {
            const auto* v = parsed->find(k);
            return v && v->is_string() ? v->as_string() : std::string();
        };
        // Only a real JSON boolean counts. A string "false" or the number 0 falls back to the
        // default.
        auto flag = [&](std::string_view k, bool otherwise) {
            const auto* v = parsed->find(k);
            return v && v->kind() == Value::Kind::boolean ? v->as_bool() : otherwise;
        };
        auto cmd = text("cmd");
        reply.insert("cmd", Value::string(cmd));
        // The branches below only set this; the common ending turns it into "ok" and "error".
        std::optional<std::string> error;
        if (cmd == "publish_tone") {
            // The tone's thread starts at once, before the track exists, since the track is built
            // from the tone's source.
            tones.push_back(std::make_unique<Tone>());
            // Made on the library's thread: made here, it would wait for that thread.
            auto making = rr::create_local_audio_track_in_library(text("name").empty() ? "tone" : text("name"),
                                                                  *factory, tones.back()->source);
            auto track = co_await std::move(making);
            if (!track) {
                error = track.error().text();
            } else {
                rr::PublishOptions options;
                options.source = rr::TrackSource::Microphone;
                auto op = room->publish_track(*track, options);
                auto published = co_await std::move(op);
                if (published)
                    reply.insert("sid", Value::string(published->state->sid));
                else
                    error = published.error().text();
            }
        } else if (cmd == "mute") {
            // "muted" defaults to true, so the command without it mutes; unmuting needs an
            // explicit false.
            auto op = room->set_track_muted(text("sid"), flag("muted", true));
            auto muted = co_await std::move(op);
            if (!muted) error = muted.error().text();
        } else if (cmd == "unpublish") {
            auto op = room->unpublish_track(text("sid"));
            auto removed = co_await std::move(op);
            if (!removed) error = removed.error().text();
        } else if (cmd == "subscribe") {
            // "subscribed" defaults to true, so leaving a track needs an explicit false.
            auto op = room->set_subscribed(text("sid"), flag("subscribed", true));
            auto changed = co_await std::move(op);
            if (!changed) error = changed.error().text();
        } else if (cmd == "data") {
            auto body = text("text");
            std::optional<std::string> topic;
            // An empty or missing topic is sent as no topic at all.
            if (!text("topic").empty()) topic = text("topic");
            auto op =
                room->publish_data(std::vector<std::uint8_t>(body.begin(), body.end()), flag("reliable", true), topic);
            auto sent = co_await std::move(op);
            if (!sent) error = sent.error().text();
        } else if (cmd == "levels") {
            auto tracks = Value::array();
            // The map orders tracks by sid. A track with less than half a second of audio is still
            // listed, at -200.
            for (const auto& [sid, meter] : meters) {
                auto t = Value::object();
                t.insert("sid", Value::string(sid));
                t.insert("dbfs", Value::f64(meter->dbfs()));
                tracks.as_array().push_back(std::move(t));
            }
            reply.insert("tracks", std::move(tracks));
        } else if (cmd == "send_text") {
            oru::room::data_stream::TextStreamOptions options;
            options.topic = text("topic");
            auto op = room->data()->send_text(text("text"), std::move(options));
            auto sent = co_await std::move(op);
            if (sent)
                reply.insert("streamId", Value::string(sent->id));
            else
                error = sent.error().display();
        } else if (cmd == "serve_echo") {
            // The reply means only that the handler is registered; the calls are answered later,
            // apart from this command.
            room->data()->registry().register_method(
                text("method"), [](oru::room::rpc::RpcInvocation call) -> asio::awaitable<oru::room::rpc::RpcResult> {
                    co_return call.payload;
                });
        } else if (cmd == "rpc") {
            oru::room::rpc::PerformRpcParams params;
            params.destination_identity = text("to");
            params.method = text("method");
            params.payload = text("payload");
            auto op = room->data()->perform_rpc(std::move(params));
            auto result = co_await std::move(op);
            if (result) {
                reply.insert("payload", Value::string(*result));
            } else {
                // A failed call carries both the numeric code and, through `error`, the message.
                reply.insert("code", Value::u64(result.error().code));
                error = result.error().message;
            }
        } else if (cmd == "publish_data_track") {
            auto op =
                room->publish_data_track(oru::room::data_track::DataTrackOptions{text("name"), nullptr, std::nullopt});
            auto published = co_await std::move(op);
            if (published) {
                // Copied out before the track is moved into the map.
                auto sid = published->info().sid.get().text;
                reply.insert("sid", Value::string(sid));
                data_tracks.insert_or_assign(sid, std::move(*published));
            } else {
                error = "the data track was not published";
            }
        } else if (cmd == "push_frame") {
            auto it = data_tracks.find(text("sid"));
            const auto* stamp = parsed->find("timestamp");
            if (it == data_tracks.end()) {
                error = "no such data track";
            } else {
                auto body = text("text");
                std::optional<std::uint64_t> timestamp;
                // Only an unsigned integer is used as the timestamp. With any other kind the frame
                // is sent without one, and that is not reported as an error.
                if (stamp && stamp->kind() == Value::Kind::u64) timestamp = stamp->as_u64();
                namespace dt = oru::room::data_track;
                // The push does not wait for room in the queue: a full queue is reported to the
                // caller, who may send the frame again.
                if (auto pushed = it->second.try_push(dt::DataTrackFrame{
                        dt::SharedBytes(std::vector<std::uint8_t>(body.begin(), body.end())), timestamp});
                    !pushed) {
                    switch (pushed.error().fault) {
                        case dt::PushFault::full: error = "the frame queue is full"; break;
                        case dt::PushFault::closed: error = "the data track is closed"; break;
                        case dt::PushFault::too_large: error = "the frame is too large to send"; break;
                    }
                }
            }
        } else if (cmd == "leave") {
            // The local data tracks are dropped before the room closes, so a later push_frame gets
            // "no such data track". The loop in run does not end here; it waits for the
            // Disconnected event.
            data_tracks.clear();
            co_await room->close();
        } else {
            error = "unknown command";
        }
        // "ok" is true exactly when no branch has set an error.
        reply.insert("ok", Value::boolean(!error));
        if (error) reply.insert("error", Value::string(*error));
        emit(std::move(reply));
    }

    // One item for run, with exactly one of the three set. run tests stdin_closed, then line, and
    // otherwise dereferences event without a check, so every sender must fill one of them.
    struct Input {
        std::optional<std::string> line;
        std::optional<rr::RoomEvent> event;
        bool stdin_closed = false;
    };

    // Connects, then handles commands and room events from one queue until the room is
    // disconnected. While a command is awaited, later inputs wait in the queue, so their lines
    // appear after its reply.
    asio::awaitable<void> run(std::string url, std::string token, bool v1, oru::base::ChannelSender<Input> inbox,
                              oru::base::ChannelReceiver<Input> inputs) {
        rr::RoomConnectOptions options;
        options.single_pc_mode = v1;
        // An unset variable and an empty one both mean that the room is joined without encryption.
        if (const char* key = std::getenv("ORU_ROOM_E2EE_KEY"); key && *key) {
            const char* salt = std::getenv("ORU_ROOM_E2EE_SALT");
            oru::webrtc_binding::KeyProviderOptions store;
            store.shared_key = true;
            // Without a salt in the environment the option keeps its default.
            if (salt) store.ratchet_salt.assign(salt, salt + std::strlen(salt));
            rr::KeyProvider provider(std::make_shared<oru::webrtc_binding::KeyProvider>(std::move(store)));
            // The key's characters are used as bytes, without the terminating null. A refused key
            // ends the run before connecting, so the host does not fall back to joining
            // unencrypted.
            if (!provider.set_shared_key(0, std::vector<std::uint8_t>(key, key + std::strlen(key)))) {
                auto e = event_of("error");
                e.insert("error", Value::string("the encryption key was refused"));
                emit(std::move(e));
                exit_code = 1;
                co_return;
            }
            options.encryption = rr::E2eeOptions{std::move(provider), rr::EncryptionType::Gcm};
        }
        auto connecting = rr::Room::connect(std::move(url), std::move(token), options, *factory);
        auto connected = co_await std::move(connecting);
        if (!connected) {
            auto e = event_of("error");
            e.insert("error", Value::string(connected.error().text()));
            emit(std::move(e));
            exit_code = 1;
            co_return;
        }
        // Set before the loop starts, because on_event, follow_data and command all use it.
        room = connected->first;
        (void)oru::base::spawn_detached(
            co_await asio::this_coro::executor,
            [](oru::base::ChannelReceiver<rr::RoomEvent> events,
               oru::base::ChannelSender<Input> inbox) -> asio::awaitable<void> {
                // Passes room events into the same inbox as the input lines, so run has a single
                // queue to wait on. It ends when the room's channel closes or the inbox no longer
                // accepts items.
                for (;;) {
                    auto next = co_await events.receive();
                    if (!next || !inbox.send(Input{std::nullopt, std::move(*next), false})) co_return;
                }
            }(std::move(connected->second), inbox),
            "oru_room", "room events");
        while (!done) {
            auto input = co_await inputs.receive();
            if (!input) break;
            // The end of standard input closes the room like "leave". The loop continues instead
            // of breaking, so the events up to Disconnected are still printed.
            if (input->stdin_closed) {
                co_await room->close();
                continue;
            }
            if (input->line) {
                co_await command(*input->line);
            } else {
                // The event's own line comes first, ahead of any line from the task that
                // follow_data may start for it.
                on_event(*input->event);
                follow_data(*input->event);
            }
        }
    }
};

}  // namespace

int room_host_main(int argc, char** argv) {
    // Four arguments are the program, "room", URL and TOKEN; a fifth is accepted only if it is
    // --v1. That is why argc == 5 alone can stand for the flag further down.
    if (argc < 4 || argc > 5 || (argc == 5 && std::string_view(argv[4]) != "--v1")) {
        std::cerr << "usage: oru-room room URL TOKEN [--v1]\n";
        return 2;
    }
    oru::base::init_logging();
    oru::media_bridge::install_bridge();
    // The hint of 1 matches the single thread that calls run on it.
    asio::io_context io(1);
    RoomHost host;
    host.factory.emplace(wb::PeerConnectionFactory::create(false, true));
    auto [inbox_tx, inbox_rx] = oru::base::make_channel<RoomHost::Input>();
    // getline blocks, so it has a thread of its own and would otherwise stall the io_context. The
    // channel carries the lines across.
    std::thread reader([tx = inbox_tx] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Blank lines are skipped and get no reply.
            if (line.empty()) continue;
            if (!tx.send(RoomHost::Input{line, std::nullopt, false})) return;
        }
        (void)tx.send(RoomHost::Input{std::nullopt, std::nullopt, true});
    });
    // Detached because it may still be blocked in getline when the host is finished, and a join
    // would then wait for more input.
    reader.detach();
    // `host` is a local here, but outlives the coroutine's work because io.run below blocks until
    // the completion handler stops it.
    asio::co_spawn(io, host.run(argv[2], argv[3], argc == 5, inbox_tx, std::move(inbox_rx)),
                   [&](std::exception_ptr error) {
                       if (error) host.exit_code = 1;
                       // Needed because detached tasks may still be pending, and io.run would
                       // otherwise keep waiting for them.
                       io.stop();
                   });
    io.run();
    // _Exit does not flush streams, so this is done by hand first.
    std::cout.flush();
    // Ends the process without running destructors, while the reader thread may still be inside
    // std::cin and tones may still be playing. The function returns normally only for the usage
    // error.
    std::_Exit(host.exit_code);
}
