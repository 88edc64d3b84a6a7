/*
 * Runs a WebRTC client against the media server for tests, with signalling and negotiation on one
 * io thread of its own. Calls from the test's thread post work to that thread, and those that need
 * a result wait for it with a time limit. The constructor builds the publisher connection, joins,
 * and starts a loop that feeds each server message to State::handle(), which answers offers,
 * applies answers and adds candidates. What the engine and the server deliver is gathered in
 * Observed under a mutex, and wait() wakes on each change to it. With v1 one connection carries
 * both directions; otherwise a second one receives. close() has to take the handlers off and join
 * the threads before the client goes, since they point back into it.
 */
#include "rtc_client.hpp"

#include "../../../media-bridge/tests/goertzel.hpp"

#include "oru/json/value.hpp"
#include "oru/room/signal_client/client.hpp"
#include "oru/room/signal_client/region.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <numbers>
#include <set>
#include <stdexcept>
#include <variant>

namespace oru::media_server::testing {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace sc = room::signal_client;
namespace proto = room::proto;
namespace sr = proto::signal_response;
namespace rq = proto::signal_request;

namespace {

// Every Opus format line of the description asks for two channels.
// Each video format's fmtp line (made where it has none) with x-google-start-bitrate.
std::string video_start_bitrate(const std::string& sdp, std::uint32_t kbps) {
    // Splits at CRLF and also takes a last line that lacks one: "a\r\nb" gives "a" from 0 to 1,
    // then "b" from 3 to the end at 4. A trailing CRLF adds no empty line, because the position
    // then equals the size.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < sdp.size();) {
        auto end = sdp.find("\r\n", at);
        if (end == std::string::npos) end = sdp.size();
        lines.push_back(sdp.substr(at, end - at));
        at = end + 2;
    }
    // Payload types of the video formats: "a=rtpmap:96 VP8/90000" has its space at 11, so the two
    // characters from 9 on give "96". Retransmission formats such as rtx match no codec here and
    // stay untouched.
    std::set<std::string> video;
    for (const auto& l : lines)
        for (const char* codec : {" VP8/90000", " VP9/90000", " H264/90000", " AV1/90000"})
            if (l.starts_with("a=rtpmap:") && l.ends_with(codec)) video.insert(l.substr(9, l.find(' ') - 9));
    const auto param = "x-google-start-bitrate=" + std::to_string(kbps);
    // Remembers which formats had an fmtp line to extend, so that the second pass adds a line just
    // for the others and no format gets the parameter twice.
    std::set<std::string> with_fmtp;
    for (auto& l : lines)
        if (l.starts_with("a=fmtp:"))
            if (const auto pt = l.substr(7, l.find(' ') - 7); video.contains(pt)) {
                l += ";" + param;
                with_fmtp.insert(pt);
            }
    std::string out;
    for (const auto& l : lines) {
        out += l + "\r\n";
        // A format without parameters gets its line directly after its rtpmap; for type 96 and
        // 2000 kbps that is "a=fmtp:96 x-google-start-bitrate=2000".
        if (l.starts_with("a=rtpmap:"))
            if (const auto pt = l.substr(9, l.find(' ') - 9); video.contains(pt) && !with_fmtp.contains(pt))
                out += "a=fmtp:" + pt + " " + param + "\r\n";
    }
    return out;
}

// Works in two passes, since the payload type of Opus is known from the rtpmap lines alone:
// "a=rtpmap:111 opus/48000/2" yields 111, and then "a=fmtp:111 minptime=10" becomes "a=fmtp:111
// minptime=10;stereo=1". An Opus format with no fmtp line stays as it is.
std::string opus_in_stereo(const std::string& sdp) {
    std::set<std::string> opus;  // payload types
    for (std::size_t at = sdp.find("a=rtpmap:"); at != std::string::npos; at = sdp.find("a=rtpmap:", at + 1)) {
        const auto space = sdp.find(' ', at);
        if (space != std::string::npos && sdp.compare(space + 1, 5, "opus/") == 0)
            opus.insert(sdp.substr(at + 9, space - at - 9));
    }
    std::string out;
    std::size_t at = 0;
    while (at < sdp.size()) {
        auto end = sdp.find("\r\n", at);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(at, end - at);
        // The space after the payload type keeps type 11 from matching the line of type 111, and a
        // line that already contains "stereo=" keeps its own value.
        for (const auto& pt : opus)
            if (line.starts_with("a=fmtp:" + pt + " ") && line.find("stereo=") == std::string::npos)
                line += ";stereo=1";
        out += line + "\r\n";
        at = end + 2;
    }
    return out;
}

// Writes the JSON text that a trickle request carries; candidate_from() reads the same three keys
// back, so the two must change together.
std::string candidate_json(const wb::IceCandidate& c) {
    auto o = json::Value::object();
    o.insert("sdpMid", json::Value::string(c.sdp_mid()));
    o.insert("sdpMLineIndex", json::Value::i64(c.sdp_mline_index()));
    o.insert("candidate", json::Value::string(c.candidate()));
    return o.to_text();
}

// Gives nothing for text that is not a JSON object, lacks one of the three keys or holds a
// candidate line that does not parse. The caller then skips that candidate.
std::optional<wb::IceCandidate> candidate_from(const std::string& text) {
    auto v = json::Value::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto* mid = v->find("sdpMid");
    const auto* index = v->find("sdpMLineIndex");
    const auto* line = v->find("candidate");
    if (!mid || !index || !line) return std::nullopt;
    // The index may be held as an unsigned or as a signed number, and each kind is read through
    // its own accessor before both are narrowed to 32 bits.
    const auto n = index->kind() == json::Value::Kind::u64 ? static_cast<std::int32_t>(index->as_u64())
                                                           : static_cast<std::int32_t>(index->as_i64());
    auto c = wb::IceCandidate::parse(mid->as_string(), n, line->as_string());
    if (!c) return std::nullopt;
    return *c;
}

// Callers take this copy before they move the description into set_local_description(), because
// the text is still needed for the request sent afterwards.
proto::SessionDescription to_proto(const wb::SessionDescription& d) {
    return {.type = std::string(wb::sdp_type_text(d.sdp_type())), .sdp = d.to_string(), .id = 0, .mid_to_track_id = {}};
}

// An unknown type or SDP that does not parse gives nothing, and set_remote() then returns without
// touching the connection.
std::optional<wb::SessionDescription> from_proto(const proto::SessionDescription& d) {
    auto type = wb::parse_sdp_type(d.type);
    if (!type) return std::nullopt;
    auto parsed = wb::SessionDescription::parse(d.sdp, *type);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

// Shared, because running coroutines such as events() hold it while they are suspended, whereas
// posted callbacks hold it weakly. Its owner is a plain pointer, so nothing here may use it after
// the client is gone; close() sees to the order.
struct RtcTestClient::State : std::enable_shared_from_this<RtcTestClient::State> {
    // One connection with its candidate queue. A candidate cannot be added before the remote
    // description is set, so until remote_set is true handle() puts arrivals in pending, and
    // set_remote() adds them later. For the subscriber, pc stays empty when v1 is on.
    struct Pc {
        std::optional<wb::PeerConnection> pc;
        bool remote_set = false;
        std::vector<wb::IceCandidate> pending;
    };

    RtcTestClient* owner = nullptr;
    bool v1 = false;
    bool stereo = false;                      // the offers ask for stereo Opus
    std::optional<std::uint32_t> start_kbps;  // the offers' video formats start the estimate there
    wb::PeerConnectionFactory factory = wb::PeerConnectionFactory::create(false, true);
    Pc publisher;
    Pc subscriber;
    std::map<std::string, wb::DataChannel> own_channels;  // the publisher's, by label
    // Channels the server opened, kept so that close() can reach them and take their handlers off.
    std::vector<wb::DataChannel> server_channels;
    std::optional<wb::SessionDescription> pending_offer;  // the join's offer, set locally with its answer
    // True from the moment negotiate() begins an offer until its answer has been handled or the
    // attempt has failed. The join's offer is tracked by pending_offer instead, so both are tested
    // before a new offer starts.
    bool awaiting_answer = false;
    // Set when a negotiation is asked for while another is under way. It is a flag and not a
    // count: three tracks published during one wait lead to a single further offer that carries
    // all three.
    bool renegotiate = false;
    std::shared_ptr<sc::SignalClient> signal;
    std::shared_ptr<wb::NativeAudioSource> tone_source;
    std::vector<wb::MediaStreamTrack> local_tracks;
    // The tone thread reads this through a plain pointer, so the thread has to be joined before
    // this state is destroyed.
    std::atomic<bool> tone_stop{false};
    std::thread tone_thread;
    std::vector<std::shared_ptr<wb::AudioSink>> sinks;
    std::vector<wb::MediaStreamTrack> remote_tracks;
    std::vector<std::shared_ptr<wb::bridge::VideoSink>> video_sinks;
    std::atomic<bool> picture_stop{false};
    std::vector<std::thread> picture_threads;  // one per video track published
    bool read_trailers = false;
    bool closed = false;
    bool follow_qualities = true;
    std::map<std::string, std::string> cid_of;  // published track sid -> cid
    // Per cid, the qualities the server last named, each once.
    std::map<std::string, std::map<std::int32_t, bool>> qualities_of;

    asio::any_io_executor executor() { return owner->io_.get_executor(); }

    // Offering "not to receive" would turn the receive-only sections of the one
    // connection inactive.
    // With stereo asked for, every Opus format of the description says so.
    void in_stereo(wb::SessionDescription& d) const {
        // The binding's description is changed by way of its text: written out, edited and parsed
        // again. If the edited text does not parse, the description stays as it was.
        if (!stereo) return;
        if (auto munged = wb::SessionDescription::parse(opus_in_stereo(d.to_string()), d.sdp_type()))
            d = std::move(*munged);
    }

    void with_start_bitrate(wb::SessionDescription& d) const {
        if (!start_kbps) return;
        if (auto munged = wb::SessionDescription::parse(video_start_bitrate(d.to_string(), *start_kbps), d.sdp_type()))
            d = std::move(*munged);
    }

    // With two connections the publisher just sends, so it offers to receive nothing; the server's
    // media comes over the subscriber.
    wb::OfferOptions offer_options() const {
        return {.ice_restart = false, .offer_to_receive_audio = v1, .offer_to_receive_video = v1};
    }

    template <typename F>
    void later(F&& f) {
        // Moves work from the engine's threads to the io thread, where the rest of the state is
        // used. The weak pointer keeps queued work from prolonging the state's life, and the
        // closed check drops callbacks that were queued before close() ran.
        asio::post(owner->io_, [weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
            if (auto self = weak.lock(); self && !self->closed) f(*self);
        });
    }

    // Starts the send and does not wait or report its result. Without a signalling client, as
    // before the join or after close(), the request is dropped. The coroutine holds its own
    // reference, so close() may reset the member while a send is still suspended.
    void send(proto::SignalRequest request) {
        if (!signal) return;
        asio::co_spawn(
            executor(),
            [signal = signal, request = std::move(request)]() mutable -> asio::awaitable<void> {
                co_await signal->send(std::move(request));
            },
            asio::detached);
    }

    // Target 0 is the publisher and 1 the subscriber, the same numbers a trickle request carries
    // and handle() reads back. The handlers hold a plain pointer to this state, which is why
    // close() replaces them with empty ones before it closes the connection.
    void hook(Pc& p, std::int32_t target) {
        auto& pc = *p.pc;
        // Recorded straight from the engine's thread: observe() takes the lock itself, so no
        // detour over the io thread is needed.
        pc.on_connection_change([this, target](wb::PeerConnectionState s) {
            owner->observe([&](Observed& o) { (target == 0 ? o.publisher : o.subscriber) = s; });
        });
        pc.on_ice_candidate([this, target](wb::IceCandidate c) {
            later([target, c = std::move(c)](State& self) {
                proto::SignalRequest r;
                r.message.emplace<rq::Trickle>(proto::TrickleRequest{candidate_json(c), target, false});
                self.send(std::move(r));
            });
        });
        // The handlers go on at once, on the engine's thread: a message may follow the
        // channel's announcement immediately.
        pc.on_data_channel([this, target](wb::DataChannel channel) {
            listen(channel, target == 0 ? "pub" : "sub");
            later([channel = std::move(channel)](State& self) { self.server_channels.push_back(channel); });
        });
        // Handed to the io thread because on_track() changes the lists of sinks and tracks, which
        // have no lock of their own.
        pc.on_track([this](wb::TrackEvent e) { later([e = std::move(e)](State& self) { self.on_track(e); }); });
    }

    // Names combine side and label, as in "sub:_reliable", so a test can tell on which connection
    // a channel opened; received packets are filed under the bare label.
    void listen(const wb::DataChannel& channel, const std::string& side) {
        const auto label = channel.label();
        const auto name = side + ":" + label;
        auto* o = owner;
        // The handlers hold no copy of the channel: its handlers are its own, so a copy in
        // them would keep it (and the library's channel under it) for good once close()
        // cannot reach it, as for a channel announced while the client closes.
        channel.on_state_change([o, name](wb::DataChannelState s) {
            if (s == wb::DataChannelState::Open) o->observe([&](Observed& ob) { ob.open_channels.push_back(name); });
        });
        // The channel may have opened before the handler above was set, and then no change would
        // be reported. If it opens between the two steps both may record it, so open_channels can
        // hold a name twice.
        if (channel.state() == wb::DataChannelState::Open)
            o->observe([&](Observed& ob) { ob.open_channels.push_back(name); });
        // Messages that do not decode as a DataPacket are skipped without a trace in Observed.
        channel.on_message([o, label](const wb::DataChannelMessage& m) {
            auto packet = proto::decode_DataPacket(m.data);
            if (!packet) return;
            o->observe([&](Observed& ob) { ob.data.emplace_back(label, std::move(*packet)); });
        });
    }

    // Splits interleaved sound: for stereo, frame i has its first channel at 2 * i and its second
    // at 2 * i + 1. Mono leaves audio_second untouched, and channels beyond the second are not
    // kept.
    struct Collector final : wb::AudioSink {
        RtcTestClient* owner;
        explicit Collector(RtcTestClient* o) : owner(o) {}
        void on_data(const std::int16_t* samples, std::uint32_t rate, std::uint32_t channels,
                     std::uint32_t frames) override {
            owner->observe([&](Observed& o) {
                o.audio_rate = rate;
                o.audio_channels = channels;
                for (std::uint32_t i = 0; i < frames; ++i) {
                    o.audio.push_back(samples[static_cast<std::size_t>(i) * channels]);
                    if (channels > 1) o.audio_second.push_back(samples[static_cast<std::size_t>(i) * channels + 1]);
                }
                // Bounds the memory of a long test. At 48000 Hz keep is 96000 samples, two
                // seconds; a list is cut back to that once it exceeds 192000, so the costly erase
                // at the front does not run for every block.
                const std::size_t keep = static_cast<std::size_t>(rate) * 2;
                for (auto* kept : {&o.audio, &o.audio_second})
                    if (kept->size() > 2 * keep)
                        kept->erase(kept->begin(), kept->end() - static_cast<std::ptrdiff_t>(keep));
            });
        }
    };

    // Keeps counts, the size and one centre sample per plane instead of whole pictures, which is
    // enough to check the colour of a flat test picture.
    struct FrameCollector final : wb::bridge::VideoSink {
        RtcTestClient* owner;
        std::shared_ptr<wb::PacketTrailerHandler> trailer;
        FrameCollector(RtcTestClient* o, std::shared_ptr<wb::PacketTrailerHandler> t)
            : owner(o), trailer(std::move(t)) {}
        void on_frame(const wb::VideoFrame& frame) override {
            // Metadata is looked up by the frame's RTP timestamp. Without a handler, or with no
            // entry for that timestamp, the frame still counts in frames but not in trailed.
            const auto read = trailer ? trailer->lookup_frame_metadata(frame.rtp_timestamp) : std::nullopt;
            const auto& b = *frame.i420();
            // Picks the middle row and the middle of the stride. For a luma plane of 180 rows with
            // stride 320 that is 90 * 320 + 160 = 28960.
            const auto mid = [&](int plane) {
                return b.data(
                    plane)[static_cast<std::size_t>(b.rows(plane) / 2) * b.stride(plane) + b.stride(plane) / 2];
            };
            owner->observe([&](Observed& o) {
                ++o.frames;
                if (read) {
                    ++o.trailed;
                    o.trailer_frame_id = read->frame_id;
                }
                o.width = b.width();
                o.height = b.height();
                o.y = mid(0);
                o.u = mid(1);
                o.v = mid(2);
            });
        }
    };

    // Runs on the io thread by way of later(). The stream id is noted for each track, as an empty
    // string when the track belongs to no stream, so the list also counts the tracks that arrived.
    void on_track(const wb::TrackEvent& e) {
        std::string stream = e.streams.empty() ? std::string() : e.streams.front().id();
        owner->observe([&](Observed& o) { o.track_streams.push_back(stream); });
        if (e.track.kind() == wb::MediaType::Audio) {
            auto sink = std::make_shared<Collector>(owner);
            sinks.push_back(sink);
            e.track.add_audio_sink(sink);
            remote_tracks.push_back(e.track);  // a track's sinks stay while a handle of it does
        } else {
            std::shared_ptr<wb::PacketTrailerHandler> trailer;
            // The flag is read once, as the track arrives, so read_packet_trailers() has no effect
            // on tracks that are already here.
            if (read_trailers) {
                auto made = wb::PacketTrailerHandler::new_for_rtp_receiver(factory, e.receiver);
                if (made) trailer = std::move(*made);
            }
            auto sink = std::make_shared<FrameCollector>(owner, std::move(trailer));
            video_sinks.push_back(sink);
            e.track.add_video_sink(sink);
            remote_tracks.push_back(e.track);
        }
    }

    // If the text does not parse or the connection refuses it, remote_set keeps its value and the
    // held candidates stay queued for a later description.
    asio::awaitable<void> set_remote(Pc& p, const proto::SessionDescription& d) {
        auto parsed = from_proto(d);
        if (!parsed) co_return;
        auto set = co_await p.pc->set_remote_description(std::move(*parsed));
        if (!set) co_return;
        p.remote_set = true;
        // The queue is emptied into a local list first, so the loop does not walk the member while
        // it is suspended between candidates.
        auto held = std::move(p.pending);
        p.pending.clear();
        for (auto& c : held) (void)co_await p.pc->add_ice_candidate(c);
    }

    // The track on the publisher connection, its AddTrack request, and an offer carrying it.
    // Answers the track's sender.
    std::optional<wb::RtpSender> publish(wb::MediaStreamTrack track, proto::AddTrackRequest add,
                                         std::vector<wb::RtpEncodingParameters> layers = {}) {
        local_tracks.push_back(track);
        std::optional<wb::RtpSender> sender;
        // Layers must be given when the transceiver is made, since encodings with rids cannot be
        // added to a sender later; a plain track needs no such list. Both ways use the name as the
        // stream id, so this comes before the request is moved away.
        if (layers.empty()) {
            if (auto added = publisher.pc->add_track(track, {add.name})) sender = std::move(*added);
        } else if (auto added =
                       publisher.pc->add_transceiver(track, {.direction = wb::RtpTransceiverDirection::SendOnly,
                                                             .stream_ids = {add.name},
                                                             .send_encodings = std::move(layers)})) {
            sender = added->sender();
        }
        proto::SignalRequest r;
        // The request is queued ahead of the negotiation, whose offer is still to be created, so
        // AddTrack starts on its way before the offer that carries the track.
        r.message.emplace<rq::AddTrack>(std::move(add));
        send(std::move(r));
        asio::co_spawn(
            executor(), [self = shared_from_this()]() { return self->negotiate(); }, asio::detached);
        return sender;
    }

    asio::awaitable<void> negotiate() {
        // Just one offer may be open at a time. A call that finds one open leaves a note and
        // returns; handle() starts the noted negotiation once the answer has been applied.
        if (awaiting_answer || pending_offer) {
            renegotiate = true;
            co_return;
        }
        // Taken before the first wait: a negotiation asked for meanwhile (a track
        // published right after the join's) must wait for this one's answer, or two
        // offers cross and the second is applied in the wrong state.
        awaiting_answer = true;
        auto offer = co_await publisher.pc->create_offer(offer_options());
        // The flag has to be lowered on failure: no answer will come for an offer that was never
        // sent, and later negotiations would wait for it forever.
        if (!offer) {
            awaiting_answer = false;
            co_return;
        }
        // Both edits come before the copy for the server is made, so the text that is sent and the
        // local description say the same.
        in_stereo(*offer);
        with_start_bitrate(*offer);
        auto sent = to_proto(*offer);
        // The offer goes out only once the connection has accepted it as its local description, so
        // an answer never meets a connection that has no offer. On success awaiting_answer stays
        // set for handle() to clear.
        if (!(co_await publisher.pc->set_local_description(std::move(*offer)))) {
            awaiting_answer = false;
            co_return;
        }
        proto::SignalRequest r;
        r.message.emplace<rq::Offer>(std::move(sent));
        send(std::move(r));
    }

    // A layer's quality as a client reads it from its rid: "q" low, "h" medium, any other high.
    static std::int32_t quality_of_rid(const std::string& rid) {
        if (rid == "q") return static_cast<std::int32_t>(proto::VideoQuality::Low);
        if (rid == "h") return static_cast<std::int32_t>(proto::VideoQuality::Medium);
        return static_cast<std::int32_t>(proto::VideoQuality::High);
    }

    // Each layered track's encodings on or off as the server last named their qualities.
    void apply_qualities() {
        // Goes over all transceivers but passes by those that send no track and those with fewer
        // than two encodings, as there is no layer to choose there.
        for (auto& transceiver : publisher.pc->transceivers()) {
            const auto track = transceiver.sender().track();
            if (!track) continue;
            // A published track is created with its cid as its id, so the id finds the qualities
            // that handle() filed under that cid.
            const auto named = qualities_of.find(track->id());
            auto parameters = transceiver.sender().parameters();
            if (parameters.encodings.size() < 2) continue;
            bool changed = false;
            std::string layers;
            // A quality the server has not named keeps its current setting. With rids q, h and f
            // and just High named as disabled, f is switched off and the text reads "q=on h=on
            // f=off".
            for (auto& e : parameters.encodings) {
                if (named != qualities_of.end())
                    if (auto q = named->second.find(quality_of_rid(e.rid));
                        q != named->second.end() && q->second != e.active) {
                        e.active = q->second;
                        changed = true;
                    }
                layers += (layers.empty() ? "" : " ") + e.rid + (e.active ? "=on" : "=off");
            }
            // Parameters are written back only when a flag changed, but the text is recorded on
            // each pass, so a test can also see layers that stayed as they were.
            if (changed) (void)transceiver.sender().set_parameters(parameters);
            owner->observe([&](Observed& o) { o.sent_layers[track->id()] = layers; });
        }
    }

    // events() awaits this for each message, so messages are handled one after another in order of
    // arrival.
    asio::awaitable<void> handle(proto::SignalResponse response) {
        const auto index = response.message.index();
        if (index == sr::TrackPublished) {
            const auto& published = std::get<sr::TrackPublished>(response.message);
            // Quality updates name a track by the server's sid while the senders know it by cid;
            // this map joins the two, and an update for a sid not yet in it is ignored.
            if (published.track) cid_of[published.track->sid] = published.cid;
        } else if (index == sr::SubscribedQualityUpdate && follow_qualities) {
            const auto& update = std::get<sr::SubscribedQualityUpdate>(response.message);
            if (auto cid = cid_of.find(update.track_sid); cid != cid_of.end()) {
                // Merges into what is known: qualities missing from this update keep the value
                // last named for them.
                for (const auto& q : update.subscribed_qualities) qualities_of[cid->second][q.quality] = q.enabled;
                apply_qualities();
            }
        }
        if (index == sr::Answer) {
            // The join's offer went out without being set locally. The connection takes an answer
            // only after its own offer, so the offer is applied first, and cleared so that later
            // answers do not apply it again.
            if (pending_offer) {
                auto offer = std::move(*pending_offer);
                pending_offer.reset();
                (void)co_await publisher.pc->set_local_description(std::move(offer));
            }
            co_await set_remote(publisher, std::get<sr::Answer>(response.message));
            awaiting_answer = false;
            // The answer sets the layers it pauses; the server's last word on them holds.
            apply_qualities();
            // Lowered before the call, because negotiate() may suspend and a request made
            // meanwhile must be able to raise it again.
            if (renegotiate) {
                renegotiate = false;
                co_await negotiate();
            }
        } else if (index == sr::Offer && subscriber.pc) {
            // The server leads on the subscriber: its offer is set, and the answer is sent once it
            // has become the local description. No offer of this client's can cross it, as its own
            // offers go over the publisher.
            co_await set_remote(subscriber, std::get<sr::Offer>(response.message));
            auto answer = co_await subscriber.pc->create_answer({});
            if (answer) {
                // In SDP, stereo=1 states what the receiver would like to get, so on this
                // connection the answer is the place to ask for it.
                in_stereo(*answer);
                auto sent = to_proto(*answer);
                if (co_await subscriber.pc->set_local_description(std::move(*answer))) {
                    proto::SignalRequest r;
                    r.message.emplace<rq::Answer>(std::move(sent));
                    send(std::move(r));
                }
            }
        } else if (index == sr::MediaSectionsRequirement && v1) {
            // Only the offering side can add media sections, so the server says how many it needs
            // and the client adds them. Two audios and one video give three receive-only
            // transceivers, all carried by the one offer that follows.
            const auto& need = std::get<sr::MediaSectionsRequirement>(response.message);
            wb::RtpTransceiverInit recv;
            recv.direction = wb::RtpTransceiverDirection::RecvOnly;
            for (std::uint32_t i = 0; i < need.num_audios; ++i)
                (void)publisher.pc->add_transceiver_for_media(wb::MediaType::Audio, recv);
            for (std::uint32_t i = 0; i < need.num_videos; ++i)
                (void)publisher.pc->add_transceiver_for_media(wb::MediaType::Video, recv);
            co_await negotiate();
        } else if (index == sr::Trickle) {
            const auto& t = std::get<sr::Trickle>(response.message);
            // Without a subscriber the candidate goes to the publisher whatever its target says,
            // which is what the single connection needs.
            Pc& p = (t.target == 1 && subscriber.pc) ? subscriber : publisher;
            if (auto c = candidate_from(t.candidate_init)) {
                if (p.remote_set)
                    (void)co_await p.pc->add_ice_candidate(*c);
                else
                    p.pending.push_back(std::move(*c));
            }
        }
        // Recorded last, so a test that waits for a message finds the handling above already
        // finished, and moved only now because the branches still read it.
        owner->observe([&](Observed& o) { o.messages.push_back(std::move(response)); });
    }

    // Takes the state by shared pointer, so a suspended receive keeps it alive. The loop ends when
    // the receiver yields nothing more or an event arrives after close() has begun; events other
    // than messages are counted as closes.
    static asio::awaitable<void> events(std::shared_ptr<State> self, sc::SignalEventReceiver receiver) {
        for (;;) {
            auto e = co_await receiver.receive();
            if (!e || self->closed) co_return;
            if (auto* m = std::get_if<sc::SignalEvent::Message>(&e->value))
                co_await self->handle(std::move(m->response));
            else
                self->owner->observe([](Observed& o) { ++o.signal_closes; });
        }
    }
};

// The change runs with the lock held, so it should be brief and must not call back into observe()
// or wait(). Waiters are notified after the lock is released and so do not wake just to block on
// it.
void RtcTestClient::observe(const std::function<void(Observed&)>& change) {
    {
        std::lock_guard lock(mutex_);
        change(observed_);
    }
    changed_.notify_all();
}

// The work guard keeps the io thread running while nothing is queued. The join itself runs there
// as a coroutine that returns an empty string on success and otherwise a reason, which is thrown
// to the test.
RtcTestClient::RtcTestClient(const std::string& url, const std::string& token, bool v1)
    : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }), state_(std::make_shared<State>()) {
    state_->owner = this;
    state_->v1 = v1;
    auto joined = asio::co_spawn(
        io_,
        [this, url, token, v1]() -> asio::awaitable<std::string> {
            auto& s = *state_;
            auto pub = s.factory.create_peer_connection({});
            if (!pub) co_return "no publisher connection: " + pub.error().text();
            s.publisher.pc.emplace(std::move(*pub));
            s.hook(s.publisher, 0);
            // Unordered and never sent again when lost. "_data_track" uses the same settings,
            // while "_reliable" keeps the defaults. The channels are made before the first offer,
            // so that offer already has a section for them.
            wb::DataChannelInit lossy;
            lossy.ordered = false;
            lossy.max_retransmits = 0;
            for (const auto& [label, init] : {std::pair{"_reliable", wb::DataChannelInit{}}, std::pair{"_lossy", lossy},
                                              std::pair{"_data_track", lossy}}) {
                auto channel = s.publisher.pc->create_data_channel(label, init);
                if (!channel) co_return "no data channel";
                s.own_channels.emplace(label, *channel);
                const std::string name = std::string("own:") + label;
                channel->on_state_change([this, name](wb::DataChannelState st) {
                    if (st == wb::DataChannelState::Open)
                        observe([&](Observed& o) { o.open_channels.push_back(name); });
                });
            }
            std::optional<proto::SessionDescription> join_offer;
            if (v1) {
                // The server's media arrives on receive-only sections of the one connection.
                wb::RtpTransceiverInit recv;
                recv.direction = wb::RtpTransceiverDirection::RecvOnly;
                for (auto kind : {wb::MediaType::Audio, wb::MediaType::Video})
                    if (!s.publisher.pc->add_transceiver_for_media(kind, recv)) co_return "no transceiver";
                auto offer = co_await s.publisher.pc->create_offer(s.offer_options());
                if (!offer) co_return "no offer: " + offer.error().text();
                join_offer = to_proto(*offer);
                // Kept back instead of being set at once: setting it starts the gathering of
                // candidates, and send() drops requests as long as there is no signalling client.
                s.pending_offer.emplace(std::move(*offer));
            }
            auto options = sc::signal_sdk_options_default();
            options.single_pc_mode = v1;
            options.timings.close_grace = std::chrono::milliseconds(500);
            auto connected = co_await sc::signal_client_connect(url, token, options, join_offer);
            if (!connected) co_return "join failed: " + connected.error().text();
            s.signal = connected->client;
            join_ = connected->join_response;
            if (join_.participant) sid_ = join_.participant->sid;
            if (!v1) {
                auto sub = s.factory.create_peer_connection({});
                if (!sub) co_return "no subscriber connection";
                s.subscriber.pc.emplace(std::move(*sub));
                s.hook(s.subscriber, 1);
            }
            // Started last, when the subscriber and its handlers are in place. handle() passes
            // over an offer that arrives without a subscriber, so an earlier start could lose the
            // server's first one.
            asio::co_spawn(io_, State::events(state_, std::move(connected->events)), asio::detached);
            co_return std::string();
        },
        asio::use_future);
    // The destructor does not run when a constructor throws, and destroying a running std::thread
    // ends the program, so close() has to be called by hand on both failure paths.
    if (joined.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        close();
        throw std::runtime_error("the join did not finish");
    }
    if (auto failure = joined.get(); !failure.empty()) {
        close();
        throw std::runtime_error(failure);
    }
}

RtcTestClient::~RtcTestClient() { close(); }

// The check is made at once and again after each change, so something that happened before the
// call counts too. It runs under the lock; when the time is up the result is that of a last check.
bool RtcTestClient::wait(const std::function<bool(const Observed&)>& check, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return check(observed_); });
}

void RtcTestClient::negotiate() {
    asio::co_spawn(
        io_, [s = state_]() { return s->negotiate(); }, asio::detached);
}

// True means that the channel accepted the packet, not that it arrived. An unknown label, a
// channel that is not open, a failed send or ten seconds without a result give false.
bool RtcTestClient::send_data(const std::string& label, proto::DataPacket packet) {
    std::promise<bool> sent;
    asio::post(io_, [&] {
        auto it = state_->own_channels.find(label);
        if (it == state_->own_channels.end() || it->second.state() != wb::DataChannelState::Open) {
            sent.set_value(false);
            return;
        }
        auto [bytes, sequence] = proto::encode_DataPacket(std::move(packet));
        (void)sequence;
        sent.set_value(it->second.send({bytes, true}).has_value());
    });
    auto f = sent.get_future();
    return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready && f.get();
}

// Posted because send() reads the signalling client, which the io thread sets and resets. It
// returns before anything is sent.
void RtcTestClient::request(proto::SignalRequest r) {
    asio::post(io_, [s = state_, r = std::move(r)]() mutable { s->send(std::move(r)); });
}

// Publishes a 440 Hz tone at 48 kHz, fed by its own thread. A client has room for one tone:
// assigning over a std::thread that still runs would end the program.
void RtcTestClient::publish_tone(const std::string& cid, bool stereo, proto::TrackType type,
                                 proto::TrackSource source) {
    std::promise<void> done;
    asio::post(io_, [&] {
        auto& s = *state_;
        const std::uint32_t channels = stereo ? 2 : 1;
        s.tone_source = wb::NativeAudioSource::create({}, 48000, channels, 0);
        proto::AddTrackRequest add;
        add.cid = cid;
        add.name = "tone";
        add.stereo = stereo;
        // Once asked for, stereo stays on, so publishing a mono track later does not undo
        // ask_for_stereo(). It is set before publish(), whose offer reads it.
        s.stereo = s.stereo || stereo;
        add.type = static_cast<std::int32_t>(type);
        add.source = static_cast<std::int32_t>(source);
        s.publish(s.factory.create_audio_track(cid, s.tone_source), std::move(add));
        s.tone_thread = std::thread([source = s.tone_source, stop = &s.tone_stop, channels] {
            // In stereo the second channel stays silent, so a listener can tell the two apart.
            std::vector<std::int16_t> block(480 * channels);
            // Counts samples across blocks, so the sine carries on where the last block stopped
            // and has no click at each boundary.
            std::size_t n = 0;
            auto next = std::chrono::steady_clock::now();
            while (!stop->load()) {
                for (std::size_t i = 0; i < block.size(); i += channels)
                    block[i] = static_cast<std::int16_t>(
                        9000 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n++) / 48000.0));
                // The block holds 480 samples per channel, 10 ms at 48000 Hz; in stereo its size
                // is 960, and the loop above fills indices 0, 2, 4 and so on.
                source->capture_frame(block.data(), block.size(), 48000, channels, 480, nullptr, nullptr);
                // The deadline moves on from the last deadline and not from the present time, so a
                // late wake-up does not add to the delay of the blocks after it.
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);  // a real-time source: one block per 10 ms
            }
        });
        done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(10));
}

// Returns once the change has run, so callers may read what it wrote. It must not be called on the
// io thread, which would then wait for work that it has to run itself.
void RtcTestClient::on_io(const std::function<void()>& change) {
    std::promise<void> done;
    asio::post(io_, [&] {
        change();
        done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(10));
}

// Finds the sender by its track id, which is the cid. False means that no sender has that track or
// that the removal failed, and then no offer is made. The new offer is started but not awaited.
bool RtcTestClient::unpublish(const std::string& cid) {
    bool removed = false;
    on_io([this, &cid, &removed] {
        auto& s = *state_;
        for (auto& transceiver : s.publisher.pc->transceivers()) {
            const auto track = transceiver.sender().track();
            if (!track || track->id() != cid) continue;
            removed = s.publisher.pc->remove_track(transceiver.sender()).has_value();
            if (removed)
                asio::co_spawn(
                    s.executor(), [self = state_]() { return self->negotiate(); }, asio::detached);
            return;
        }
    });
    return removed;
}

// Stops later updates from being stored. Qualities stored before this call are still applied after
// each answer.
void RtcTestClient::ignore_quality_updates() {
    on_io([this] { state_->follow_qualities = false; });
}

// Affects descriptions made from now on, so call it before the negotiation that should ask for
// stereo.
void RtcTestClient::ask_for_stereo() {
    on_io([this] { state_->stereo = true; });
}

// The announced size goes into the request alone; the pictures themselves are 320 by 180 whatever
// is announced.
void RtcTestClient::publish_picture(const std::string& cid, std::uint32_t announced_width,
                                    std::uint32_t announced_height) {
    publish_pictures(cid, announced_width, announced_height, {});
}

// The list must name at least one feature, since an empty one publishes the track without a
// trailer writer.
void RtcTestClient::publish_picture_with_trailer(const std::string& cid, std::vector<std::int32_t> trailer_features) {
    publish_pictures(cid, 320, 180, {}, std::move(trailer_features));
}

void RtcTestClient::read_packet_trailers() {
    on_io([this] { state_->read_trailers = true; });
}

void RtcTestClient::publish_layered_picture(const std::string& cid, const std::vector<std::string>& rids) {
    publish_pictures(cid, 320, 180, rids);
}

void RtcTestClient::publish_pictures(const std::string& cid, std::uint32_t announced_width,
                                     std::uint32_t announced_height, const std::vector<std::string>& rids,
                                     std::vector<std::int32_t> trailer_features) {
    std::promise<void> done;
    asio::post(io_, [&] {
        auto& s = *state_;
        auto camera = s.factory.create_video_source(0, 0, false);
        proto::AddTrackRequest add;
        add.cid = cid;
        add.name = "camera";
        add.type = static_cast<std::int32_t>(proto::TrackType::Video);
        add.width = announced_width;
        add.height = announced_height;
        add.source = static_cast<std::int32_t>(proto::TrackSource::Camera);
        add.packet_trailer_features = std::move(trailer_features);
        std::vector<wb::RtpEncodingParameters> encodings;
        // Each rid yields an encoding for the sender and a layer for the request, both with the
        // same scale. For 320 by 180, "q" announces 80 by 45, "h" 160 by 90, and any other rid the
        // full size.
        for (const auto& rid : rids) {
            const double scale = rid == "q" ? 4 : rid == "h" ? 2 : 1;
            encodings.push_back({.scale_resolution_down_by = scale, .rid = rid});
            add.layers.push_back(
                proto::VideoLayer{.quality = static_cast<std::int32_t>(rid == "q"   ? proto::VideoQuality::Low
                                                                       : rid == "h" ? proto::VideoQuality::Medium
                                                                                    : proto::VideoQuality::High),
                                  .width = static_cast<std::uint32_t>(announced_width / scale),
                                  .height = static_cast<std::uint32_t>(announced_height / scale)});
        }
        // Read here because the request is moved into publish() on the next line.
        const bool trailed = !add.packet_trailer_features.empty();
        auto sender = s.publish(s.factory.create_video_track(cid, camera), std::move(add), std::move(encodings));
        // The writer needs the sender that publish() returns. It is attached before the capture
        // thread starts, so the first picture already passes through it.
        if (trailed && sender)
            if (auto writer = wb::PacketTrailerHandler::new_for_rtp_sender(s.factory, *sender))
                camera->set_packet_trailer_handler(std::move(*writer));
        s.picture_threads.emplace_back([camera, trailed, stop = &s.picture_stop] {
            // One flat colour throughout, so the centre samples that FrameCollector records can be
            // compared with 81, 90 and 240. The chroma planes are half as wide and half as high.
            auto picture = wb::I420Buffer::create(320, 180);
            std::fill_n(picture->data(0), 320 * 180, 81);
            std::fill_n(picture->data(1), 160 * 90, 90);
            std::fill_n(picture->data(2), 160 * 90, 240);
            auto next = std::chrono::steady_clock::now();
            // Counts from 1 and serves as both timestamp and frame id, so a test can match a
            // trailer it received to the picture that was sent.
            for (std::uint32_t n = 1; !stop->load(); ++n) {
                wb::VideoFrame frame{picture, 0, 0, 0};
                if (trailed) frame.frame_metadata = wb::FrameMetadata{.user_timestamp = n, .frame_id = n};
                camera->on_captured_frame(frame);
                next += std::chrono::milliseconds(33);
                std::this_thread::sleep_until(next);  // a real-time camera: 30 pictures a second
            }
        });
        done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(10));
}

// Unlike publish_pictures(), this one captures moving pictures at the size it announces and gives
// each layer its own bitrate and frame rate limits, so the encoder has real work to do.
void RtcTestClient::publish_camera(const std::string& cid, std::uint32_t width, std::uint32_t height,
                                   const std::vector<CameraLayer>& layers, std::optional<std::uint32_t> start_kbps) {
    std::promise<void> done;
    asio::post(io_, [&] {
        auto& s = *state_;
        // Replaces the value for all later offers too, and none given clears it. It is set before
        // publish(), whose offer reads it; below, 2000 kbps becomes 2000000 bits per second.
        s.start_kbps = start_kbps;
        // As the client does: the estimate starts there before the encoder exists, not
        // only once the answer brings the offer's start bitrate into effect.
        if (start_kbps) (void)s.publisher.pc->set_bitrate({.start_bitrate_bps = std::uint64_t{*start_kbps} * 1000});
        auto camera =
            s.factory.create_video_source(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), false);
        proto::AddTrackRequest add;
        add.cid = cid;
        add.name = "camera";
        add.type = static_cast<std::int32_t>(proto::TrackType::Video);
        add.width = width;
        add.height = height;
        add.source = static_cast<std::int32_t>(proto::TrackSource::Camera);
        std::vector<wb::RtpEncodingParameters> encodings;
        // Request and encoding are filled from the same layer so that they agree: a width of 1280
        // with scale 4 is announced as 320.
        for (const auto& layer : layers) {
            encodings.push_back({.max_bitrate = layer.max_bitrate,
                                 .max_framerate = layer.max_framerate,
                                 .scale_resolution_down_by = layer.scale,
                                 .rid = layer.rid});
            add.layers.push_back(proto::VideoLayer{.quality = State::quality_of_rid(layer.rid),
                                                   .width = static_cast<std::uint32_t>(width / layer.scale),
                                                   .height = static_cast<std::uint32_t>(height / layer.scale)});
        }
        (void)s.publish(s.factory.create_video_track(cid, camera), std::move(add), std::move(encodings));
        s.picture_threads.emplace_back([camera, width, height, stop = &s.picture_stop] {
            auto next = std::chrono::steady_clock::now();
            for (std::uint32_t n = 1; !stop->load(); ++n) {
                // A fresh buffer for each picture, so one already handed over is not overwritten
                // while it may still be in use. The bands are 32 wide and shift by 3: where row +
                // col is 28, picture 1 gives 31 / 32 = 0 and dark 40, picture 2 gives 34 / 32 = 1
                // and bright 200.
                auto picture =
                    wb::I420Buffer::create(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
                // Diagonal bands that drift by a few pixels a picture.
                for (std::uint32_t row = 0; row < height; ++row)
                    for (std::uint32_t col = 0; col < width; ++col)
                        picture->data(0)[row * static_cast<std::uint32_t>(picture->stride(0)) + col] =
                            static_cast<std::uint8_t>(((row + col + n * 3) / 32 % 2) ? 200 : 40);
                // A chroma value of 128 is neutral, so the bands are grey. The stride sets the
                // count, so any padding at the row ends is filled as well.
                std::fill_n(picture->data(1), static_cast<std::size_t>(picture->stride(1)) * height / 2, 128);
                std::fill_n(picture->data(2), static_cast<std::size_t>(picture->stride(2)) * height / 2, 128);
                camera->on_captured_frame(wb::VideoFrame{picture, 0, 0, 0});
                next += std::chrono::milliseconds(33);
                std::this_thread::sleep_until(next);
            }
        });
        done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(10));
}

// Sums the PLI and FIR requests that the video senders received, by rid. Tracks that share a rid
// add up under it, and a track without layers appears under the empty rid. A failed report or a
// timeout gives an empty map.
std::map<std::string, std::uint64_t> RtcTestClient::key_frame_requests_by_layer() {
    namespace rs = model::rtc_stats;
    auto read = asio::co_spawn(
        io_,
        [s = state_]() -> asio::awaitable<std::map<std::string, std::uint64_t>> {
            std::map<std::string, std::uint64_t> out;
            if (!s->publisher.pc) co_return out;
            auto report = co_await s->publisher.pc->get_stats();
            if (!report) co_return out;
            for (const auto& record : *report)
                if (const auto* sent = std::get_if<rs::OutboundRtpStats>(&record);
                    sent && sent->rtp_stream.kind == "video")
                    out[sent->outbound.rid] += sent->outbound.pli_count + sent->outbound.fir_count;
            co_return out;
        },
        asio::use_future);
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    return read.get();
}

// False covers a client with no signalling connection, a resume that fails and one that takes over
// 20 seconds.
bool RtcTestClient::resume() {
    auto resumed = asio::co_spawn(
        io_,
        [s = state_]() -> asio::awaitable<bool> {
            if (!s->signal) co_return false;
            auto r = co_await sc::signal_resume(*s->signal, 1);
            co_return r.has_value();
        },
        asio::use_future);
    return resumed.wait_for(std::chrono::seconds(20)) == std::future_status::ready && resumed.get();
}

// A second call returns at once because the io thread has been joined by then, so the destructor
// may follow an explicit close. It must not run on the io thread, which it waits for and joins.
void RtcTestClient::close() {
    if (!thread_.joinable()) return;
    std::promise<void> done;
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
            auto& s = *state_;
            // Set first, so callbacks still queued by later() do nothing and the events loop stops
            // at its next event.
            s.closed = true;
            s.tone_stop = true;
            for (auto* p : {&s.publisher, &s.subscriber}) {
                if (!p->pc) continue;
                p->pc->on_connection_change({});
                p->pc->on_ice_candidate({});
                p->pc->on_data_channel({});
                p->pc->on_track({});
            }
            // These handlers point to the client itself, so they are taken off while it still
            // exists.
            for (auto& [label, c] : s.own_channels) c.on_state_change({});
            for (auto& c : s.server_channels) {
                c.on_state_change({});
                c.on_message({});
            }
            if (s.signal) co_await sc::signal_close(*s.signal);
            // A connection the server ended is closed already, and its client still holds
            // the sender of the events that the events task waits on while holding this
            // state: let it go so that the task ends instead of leaving the two to hold
            // each other.
            s.signal.reset();
            for (auto* p : {&s.publisher, &s.subscriber})
                if (p->pc) p->pc->close();
            s.remote_tracks.clear();  // their sinks go with them
        },
        [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait_for(std::chrono::seconds(20));
    state_->picture_stop = true;
    // The capture threads hold plain pointers to the stop flags in the state, so they are joined
    // here, after both flags are set and before the state can go.
    if (state_->tone_thread.joinable()) state_->tone_thread.join();
    for (auto& t : state_->picture_threads)
        if (t.joinable()) t.join();
    // Without the guard run() could return by itself, but a coroutine that is still waiting would
    // hold it; stop() makes it return regardless, so the join cannot hang on such work.
    work_.reset();
    io_.stop();
    thread_.join();
}

// Looks at the last half second alone, 24000 samples at 48000 Hz, so older sound cannot make up
// for present silence; with less than that the answer is false. Power at 440 Hz must be over 100
// times that at 1000 Hz, which rules out broadband noise, and above a fixed floor, which rules out
// faint remains.
bool has_tone(const std::vector<std::int16_t>& audio, std::uint32_t rate) {
    const std::size_t half = rate / 2;
    if (audio.size() < half) return false;
    std::vector<std::int16_t> last(audio.end() - static_cast<std::ptrdiff_t>(half), audio.end());
    const double tone = oru::test::goertzel_power(last, 440, rate);
    return tone > 100 * oru::test::goertzel_power(last, 1000, rate) && tone > 1e12;
}

}  // namespace oru::media_server::testing
