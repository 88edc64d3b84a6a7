#include "rtc_backend.hpp"

#include "forwarding.hpp"
#include "media_counters.hpp"

#include "oru/base/log.hpp"
#include "oru/base/log_limit.hpp"
#include "oru/base/task.hpp"
#include "oru/json/value.hpp"
#include "oru/media_bridge/audio_relay.hpp"
#include "oru/media_bridge/encoded_relay.hpp"
#include "oru/media_bridge/runtime.hpp"
#include "oru/webrtc_binding/candidate_budget.hpp"
#include "oru/webrtc_binding/packet_trailer.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "oru/webrtc_binding/unsent_streams.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <set>
#include <mutex>

namespace oru::media_server {

namespace asio = boost::asio;
namespace wb = webrtc_binding;
namespace proto = room::proto;
namespace sr = proto::signal_response;

namespace {

const auto& log() {
    static auto logger = base::logger("media_server::rtc");
    return logger;
}

constexpr std::int32_t kPublisher = 0;
constexpr std::int32_t kSubscriber = 1;

std::string state_text(wb::PeerConnectionState state) {
    auto name = std::string(wb::peer_connection_state_name(state));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// A candidate as the client's trickle carries it: one compact JSON object.
std::string candidate_json(const wb::IceCandidate& candidate) {
    auto o = json::Value::object();
    o.insert("sdpMid", json::Value::string(candidate.sdp_mid()));
    o.insert("sdpMLineIndex", json::Value::i64(candidate.sdp_mline_index()));
    o.insert("candidate", json::Value::string(candidate.candidate()));
    return o.to_text();
}

[[nodiscard]] std::expected<wb::IceCandidate, std::string> candidate_from_json(std::string_view text) {
    auto parsed = json::Value::parse(text);
    if (!parsed || !parsed->is_object()) return std::unexpected("candidate is not a JSON object");
    const auto* mid = parsed->find("sdpMid");
    const auto* index = parsed->find("sdpMLineIndex");
    const auto* line = parsed->find("candidate");
    if (!line || !line->is_string()) return std::unexpected("candidate without a candidate line");
    std::int32_t mline = 0;
    if (index && index->kind() == json::Value::Kind::u64)
        mline = static_cast<std::int32_t>(index->as_u64());
    else if (index && index->kind() == json::Value::Kind::i64)
        mline = static_cast<std::int32_t>(index->as_i64());
    auto candidate = wb::IceCandidate::parse(mid && mid->is_string() ? mid->as_string() : "", mline, line->as_string());
    if (!candidate) return std::unexpected(candidate.error().text());
    return std::move(*candidate);
}

struct Engine {
    wb::PeerConnectionFactory factory = wb::PeerConnectionFactory::create(false, true);
    Reencode reencode;  // what is decoded and encoded again, for measuring
    // Remote audio is decoded by the device's playout, which mixes every remote track
    // every 10 ms. It runs while a subscriber gets a track from its decoded form, or
    // always where asked (the test mode's counters read what the playout saw);
    // otherwise the device is held with external playout on and nothing pulls it.
    bool play_out_always = true;
    int audio_decoded_for = 0;
    std::shared_ptr<wb::AudioDevice> silenced;
    void audio_use(int change) {
        audio_decoded_for += change;
        const bool play = play_out_always || reencode.audio || audio_decoded_for > 0;
        if (play)
            silenced.reset();
        else if (!silenced)
            silenced = factory.audio_device_controller();
    }
};

// One peer connection of a participant with its negotiation bookkeeping. Touched on
// the server's thread only; engine events are posted there.
struct Transport {
    std::optional<wb::PeerConnection> pc;
    std::int32_t target = kPublisher;
    wb::PeerConnectionState state = wb::PeerConnectionState::New;
    bool remote_set = false;
    // The library's work for each remote candidate grows with those it holds, and the
    // server's one thread waits on it for every member's new connection: a member gets
    // as many candidates per connection as a client takes from a server, the rest are
    // dropped. Those waiting for the remote description count against the same figure.
    wb::RemoteCandidateBudget candidate_budget;
    std::vector<wb::IceCandidate> pending_candidates;
    // Subscriber side: an offer of ours waits for its answer; another was asked for meanwhile.
    bool awaiting_answer = false;
    bool renegotiate = false;
    bool closed = false;
};

class RtcPeer final : public std::enable_shared_from_this<RtcPeer> {
public:
    RtcPeer(std::shared_ptr<Engine> engine, MediaPeerContext context)
        : engine_(std::move(engine)), context_(std::move(context)) {}

    [[nodiscard]] std::expected<void, std::string> open() {
        publisher_.target = kPublisher;
        if (auto made = make_connection(publisher_); !made) return made;
        if (context_.single_pc) return {};
        subscriber_.target = kSubscriber;
        if (auto made = make_connection(subscriber_); !made) return made;
        return open_channels(subscriber_);
    }

    void start() {
        if (!context_.single_pc) enqueue([self = shared_from_this()]() { return self->negotiate_subscriber(); });
    }

    // After a resume: the subscriber connection gets new ICE credentials.
    void restart() {
        if (!context_.single_pc) enqueue([self = shared_from_this()]() { return self->negotiate_subscriber(true); });
    }

    void on_offer(proto::SessionDescription offer) {
        enqueue([self = shared_from_this(), offer = std::move(offer)]() { return self->answer(offer); });
    }

    void on_answer(proto::SessionDescription answer) {
        enqueue([self = shared_from_this(), answer = std::move(answer)]() { return self->apply_answer(answer); });
    }

    void on_trickle(const proto::TrickleRequest& request) {
        auto candidate = candidate_from_json(request.candidate_init);
        if (!candidate) {
            // A member may trickle garbage as fast as it likes, and the parser's text
            // repeats the member's line: one short line per interval.
            ORU_LOG_LIMITED(log(), spdlog::level::warn, "{}: ignoring a trickled candidate: {}",
                            context_.participant_sid, base::peer_text(candidate.error()));
            return;
        }
        Transport& t = (context_.single_pc || request.target != kSubscriber) ? publisher_ : subscriber_;
        enqueue([self = shared_from_this(), &t, c = std::move(*candidate)]() { return self->add_candidate(t, c); });
    }

    std::vector<std::string> states() const {
        std::vector<std::string> out{state_text(publisher_.state)};
        if (!context_.single_pc) out.push_back(state_text(subscriber_.state));
        return out;
    }

    // The connections still open, for reading their statistics.
    std::vector<wb::PeerConnection> connections() const {
        std::vector<wb::PeerConnection> out;
        for (const auto* t : {&publisher_, &subscriber_})
            if (t->pc && !t->closed) out.push_back(*t->pc);
        return out;
    }

    void close_one(int target) {
        Transport& t = (context_.single_pc || target != kSubscriber) ? publisher_ : subscriber_;
        close_transport(t);
    }

    void close() {
        closed_ = true;
        waiting_reliable_.clear();
        for (auto& [label, channel] : channels_) channel.on_state_change({});
        for (auto& channel : incoming_) channel.on_message({});
        incoming_.clear();
        forwarded_.clear();
        published_.clear();
        close_transport(publisher_);
        close_transport(subscriber_);
        queue_.clear();
    }

    // Reliable packets for a channel that is not open yet wait for it (up to a bound);
    // lossy ones are dropped, as they would be on the wire.
    bool send_data(DataKind kind, std::span<const std::uint8_t> bytes) {
        if (closed_) return false;
        auto it = channels_.find(kind == DataKind::Reliable    ? "_reliable"
                                 : kind == DataKind::DataTrack ? "_data_track"
                                                               : "_lossy");
        const bool open = it != channels_.end() && it->second.state() == wb::DataChannelState::Open;
        if (kind == DataKind::Reliable && (!open || !waiting_reliable_.empty())) {
            if (waiting_reliable_.size() >= kWaitingReliableLimit) {
                // One per packet any member sends while this one's channel is not open.
                ORU_LOG_LIMITED(log(), spdlog::level::warn,
                                "{}: reliable data dropped, {} packets already wait for the channel",
                                context_.participant_sid, waiting_reliable_.size());
                return false;
            }
            waiting_reliable_.emplace_back(bytes.begin(), bytes.end());
            if (open) flush_reliable();
            return true;
        }
        if (!open) return false;
        return it->second.send({bytes, true}).has_value();
    }

    void flush_reliable() {
        auto it = channels_.find("_reliable");
        if (it == channels_.end()) return;
        while (!waiting_reliable_.empty() && it->second.state() == wb::DataChannelState::Open) {
            const auto& bytes = waiting_reliable_.front();
            if (!it->second.send({bytes, true})) break;
            waiting_reliable_.pop_front();
        }
    }

    std::shared_ptr<MediaSource> published_media(const std::string& track_id) {
        auto it = published_.find(track_id);
        return it == published_.end() ? nullptr : it->second;
    }

    void forward(const std::string& track_sid, std::shared_ptr<MediaSource> media, Forwarding how) {
        if (closed_ || !media || forwarded_.contains(track_sid)) return;
        if (media->local.kind() != wb::MediaType::Video) how = Forwarding{.stereo = how.stereo};
        if (!context_.single_pc) {
            auto& f = forwarded_.emplace(track_sid, ForwardedTrack{std::move(media), std::nullopt, how}).first->second;
            attach(subscriber_, track_sid, f);
            enqueue([self = shared_from_this()]() { return self->negotiate_subscriber(); });
            return;
        }
        // On one connection only the client offers: it is asked for a media section to
        // receive in, and the track goes into a free one when its next offer is answered.
        const bool video = media->local.kind() == wb::MediaType::Video;
        forwarded_.emplace(track_sid, ForwardedTrack{std::move(media), std::nullopt, how});
        proto::SignalResponse out;
        out.message.emplace<sr::MediaSectionsRequirement>(
            proto::MediaSectionsRequirement{.num_audios = video ? 0u : 1u, .num_videos = video ? 1u : 0u});
        context_.send(std::move(out));
    }

    void stop_forwarding(const std::string& track_sid) {
        auto it = forwarded_.find(track_sid);
        if (it == forwarded_.end()) return;
        Transport& t = context_.single_pc ? publisher_ : subscriber_;
        if (t.pc && it->second.sender) {
            // On its own connection the section is stopped too, or each track that comes
            // and goes (a camera turned off and on) would add a section to every later
            // offer for good; a stopped one is rejected and the next track takes it over.
            std::optional<wb::RtpTransceiver> section;
            if (!context_.single_pc)
                if (auto track = it->second.sender->track())
                    for (auto& transceiver : t.pc->transceivers())
                        if (auto sent = transceiver.sender().track(); sent && sent->id() == track->id())
                            section = transceiver;
            (void)t.pc->remove_track(*it->second.sender);
            if (section) (void)section->stop();
        }
        forwarded_.erase(it);
        if (!context_.single_pc) enqueue([self = shared_from_this()]() { return self->negotiate_subscriber(); });
    }

    void set_forward_picture(const std::string& track_sid, PictureWanted wanted) {
        wanted_[track_sid] = wanted;
        follow_pictures();
        apply_wanted(track_sid);
    }

private:
    // How far down the forwarded track's picture is scaled now: what the subscriber's
    // settings ask of the picture that arrives; none where it asked nothing.
    [[nodiscard]] std::optional<double> wanted_scale(const std::string& track_sid, const MediaSource& media) const {
        const auto it = wanted_.find(track_sid);
        if (it == wanted_.end() || !media.video) return std::nullopt;
        return it->second.scale_for(media.arriving_size());
    }

    // Brings a forwarded video track in line with what its subscriber wants of the
    // picture that arrives now. A picture smaller than the one arriving must be encoded
    // here, and one at the arriving size goes on undecoded: where that changes, the
    // track is put on the connection anew in its other form (on one connection, in the
    // section the client's next offer brings). That happens when the subscriber's
    // settings change, or when the publisher switches layers; a smaller picture asked
    // for again only rescales the encoding made here.
    void apply_wanted(const std::string& track_sid) {
        auto it = forwarded_.find(track_sid);
        if (it == forwarded_.end() || !it->second.sender) return;
        auto& f = it->second;
        const auto scale = wanted_scale(track_sid, *f.media);
        if (!scale) return;
        // Passed on undecoded only with the relay the publisher's frames were taken by
        // before they arrived; without it the track stays decoded.
        bool relay = f.media->relay && relays(f, *scale, engine_->reencode);
        // The layer asked of the publisher comes within moments: putting the track on the
        // connection anew twice meanwhile would cost the subscriber more than a larger
        // picture for that long.
        const auto now = std::chrono::steady_clock::now();
        if (relay || !f.relayed || !wanted_.at(track_sid).layer_coming) {
            larger_since_.erase(track_sid);
        } else if (const auto since = larger_since_.try_emplace(track_sid, now).first->second;
                   now - since < kLayerComingWait) {
            relay = true;
        }
        if (relay != f.relayed) {
            log()->debug("{}: {} now {} (scaled down by {})", context_.participant_sid, track_sid,
                         relay ? "passed on undecoded" : "encoded here", *scale);
            auto media = f.media;
            const auto how = f.how;
            stop_forwarding(track_sid);
            forward(track_sid, std::move(media), how);
            return;
        }
        if (f.relayed) return;
        if (const auto applied = scales_.find(track_sid); applied != scales_.end() && applied->second == *scale) return;
        scales_[track_sid] = *scale;
        scale_forwarded_sender(context_.participant_sid, track_sid, *f.sender, *scale);
    }

    // The pictures that arrive are watched while this subscriber asked something of a
    // forwarded video track: a publisher that switches layers changes them under it.
    void follow_pictures() {
        if (following_ || closed_) return;
        following_ = true;
        (void)base::spawn_detached(context_.executor, watch_pictures(weak_from_this()), "media_server::rtc",
                                   "following the pictures that arrive");
    }

    static asio::awaitable<void> watch_pictures(std::weak_ptr<RtcPeer> weak) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(kPictureWatchInterval);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto self = weak.lock();
            if (!self || self->closed_) co_return;
            std::vector<std::string> sids;
            for (const auto& [sid, f] : self->forwarded_)
                if (self->wanted_.contains(sid)) sids.push_back(sid);
            for (const auto& sid : sids) self->apply_wanted(sid);
        }
    }

    // A scale given to a sender before its connection was negotiated never reaches its
    // encoder: it is given again once the negotiation is done.
    void scale_again() {
        for (const auto& [sid, f] : forwarded_) {
            if (!f.sender || f.relayed || f.media->local.kind() != wb::MediaType::Video) continue;
            if (auto scale = scales_.find(sid); scale != scales_.end())
                scale_forwarded_sender(context_.participant_sid, sid, *f.sender, scale->second);
        }
    }

    void attach(Transport& t, const std::string& track_sid, ForwardedTrack& f) {
        if (!t.pc || f.sender) return;
        std::optional<wb::RtpTransceiver> into;
        if (context_.single_pc) {
            // On one connection the client's own sections are there too: the track goes
            // into a section the client offered to receive in, or waits for the one it
            // was asked to add.
            into = free_receiving_section(t, f.media->local.kind());
            if (!into) return;
        }
        const auto scale = wanted_scale(track_sid, *f.media);
        if (scale)
            scales_[track_sid] = *scale;
        else
            scales_.erase(track_sid);
        attach_forwarded(*t.pc, engine_->factory, context_.participant_sid, track_sid, f, scale, engine_->reencode,
                         into);
        if (into && f.sender)
            if (auto mid = into->mid()) sent_in_.insert(*mid);
    }

    // A section of the client's last offer that receives only, of the kind, that no
    // forwarded track has been sent in yet. Never one the client publishes in: a track
    // put there is never sent, since the answer can only receive in it. A section that
    // carried a track before stays out too, as adding a track leaves it.
    std::optional<wb::RtpTransceiver> free_receiving_section(const Transport& t, wb::MediaType kind) const {
        for (const auto& transceiver : t.pc->transceivers()) {
            const auto mid = transceiver.mid();
            if (!mid || sent_in_.contains(*mid)) continue;
            const auto offered = receiving_sections_.find(*mid);
            if (offered == receiving_sections_.end() || offered->second != kind) continue;
            if (transceiver.sender().track()) continue;
            return transceiver;
        }
        return std::nullopt;
    }

    // The offer's audio and video sections in which the client only receives, by mid.
    static std::map<std::string, wb::MediaType> receive_only_sections(const std::string& sdp) {
        std::map<std::string, wb::MediaType> out;
        for (std::size_t at = sdp.find("m="); at != std::string::npos;) {
            const auto next = sdp.find("\nm=", at);
            const auto section = sdp.substr(at, next == std::string::npos ? std::string::npos : next - at);
            at = next == std::string::npos ? next : next + 1;
            const bool audio = section.starts_with("m=audio"), video = section.starts_with("m=video");
            const auto mid = section.find("a=mid:");
            if ((!audio && !video) || mid == std::string::npos || section.find("a=recvonly") == std::string::npos)
                continue;
            const auto end = section.find_first_of("\r\n", mid);
            out.emplace(section.substr(mid + 6, end == std::string::npos ? std::string::npos : end - mid - 6),
                        video ? wb::MediaType::Video : wb::MediaType::Audio);
        }
        return out;
    }

    using Step = std::function<asio::awaitable<void>()>;

    // Negotiation steps run one after another, in arrival order.
    void enqueue(Step step) {
        if (closed_) return;
        queue_.push_back(std::move(step));
        if (running_) return;
        running_ = true;
        (void)base::spawn_detached(context_.executor, drain(shared_from_this()), "media_server::rtc",
                                   "a negotiation step");
    }

    static asio::awaitable<void> drain(std::shared_ptr<RtcPeer> self) {
        while (!self->queue_.empty() && !self->closed_) {
            auto step = std::move(self->queue_.front());
            self->queue_.pop_front();
            co_await step();
        }
        self->running_ = false;
    }

    // Engine events arrive on the engine's threads; they are handled on the server's.
    template <typename F>
    static void on_server_thread(const asio::any_io_executor& executor, std::weak_ptr<RtcPeer> weak, F&& f) {
        asio::post(executor, [weak = std::move(weak), f = std::forward<F>(f)]() mutable {
            if (auto self = weak.lock(); self && !self->closed_) f(*self);
        });
    }

    [[nodiscard]] std::expected<void, std::string> make_connection(Transport& t) {
        // Media runs over UDP here. The engine's TCP candidates stay off: a TCP path
        // whose socket fills while a participant's link is down ends this engine build
        // on its own check, and every room on the server with it.
        wb::RtcConfiguration configuration;
        configuration.tcp_candidates = false;
        auto pc = engine_->factory.create_peer_connection(std::move(configuration));
        if (!pc) return std::unexpected(pc.error().text());
        t.pc.emplace(std::move(*pc));
        auto weak = weak_from_this();
        const auto exec = context_.executor;
        Transport* tp = &t;  // lives as long as the peer, which the posted handlers check
        t.pc->on_connection_change([exec, weak, tp](wb::PeerConnectionState state) {
            on_server_thread(exec, weak, [tp, state](RtcPeer&) { tp->state = state; });
        });
        t.pc->on_ice_candidate([exec, weak, tp](wb::IceCandidate candidate) {
            on_server_thread(exec, weak, [tp, candidate = std::move(candidate)](RtcPeer& self) {
                proto::SignalResponse out;
                out.message.emplace<sr::Trickle>(proto::TrickleRequest{candidate_json(candidate), tp->target, false});
                self.context_.send(std::move(out));
            });
        });
        // The client may send the moment its channel opens: the message handler goes on
        // here, in the channel's own callback, so nothing arrives before anyone listens.
        t.pc->on_data_channel([exec, weak](wb::DataChannel channel) {
            if (!listen(channel, exec, weak)) return;
            on_server_thread(exec, weak,
                             [channel = std::move(channel)](RtcPeer& self) { self.incoming_.push_back(channel); });
        });
        t.pc->on_track([exec, weak](wb::TrackEvent event) {
            on_server_thread(exec, weak, [event = std::move(event)](RtcPeer& self) { self.on_remote_track(event); });
        });
        return {};
    }

    // The server's channels, on the connection the client receives on.
    [[nodiscard]] std::expected<void, std::string> open_channels(Transport& t) {
        wb::DataChannelInit reliable;
        wb::DataChannelInit lossy;
        lossy.ordered = false;
        lossy.max_retransmits = 0;
        for (const auto& [label, init] :
             {std::pair{"_reliable", reliable}, std::pair{"_lossy", lossy}, std::pair{"_data_track", lossy}}) {
            auto channel = t.pc->create_data_channel(label, init);
            if (!channel) return std::unexpected(channel.error().text());
            channels_.insert_or_assign(label, *channel);
        }
        channels_.at("_reliable")
            .on_state_change([exec = context_.executor, weak = weak_from_this()](wb::DataChannelState state) {
                if (state == wb::DataChannelState::Open)
                    on_server_thread(exec, weak, [](RtcPeer& self) { self.flush_reliable(); });
            });
        return {};
    }

    // A channel the client opened: what arrives on "_reliable" or "_lossy" is data for
    // the room, and on "_data_track" the packets of its data tracks. False for a channel
    // the room does not read.
    static bool listen(const wb::DataChannel& channel, const asio::any_io_executor& exec,
                       const std::weak_ptr<RtcPeer>& weak) {
        const auto label = channel.label();
        if (label != "_reliable" && label != "_lossy" && label != "_data_track") return false;
        const auto kind = label == "_reliable"     ? DataKind::Reliable
                          : label == "_data_track" ? DataKind::DataTrack
                                                   : DataKind::Lossy;
        channel.on_message([exec, weak, kind](const wb::DataChannelMessage& message) {
            if (!message.binary) return;
            std::vector<std::uint8_t> bytes(message.data.begin(), message.data.end());
            on_server_thread(exec, weak, [kind, bytes = std::move(bytes)](RtcPeer& self) mutable {
                if (self.context_.on_data) self.context_.on_data(kind, std::move(bytes));
            });
        });
        return true;
    }

    void on_remote_track(const wb::TrackEvent& event) {
        const auto id = event.track.id();
        if (published_.contains(id)) return;
        auto media = receive_published_track(engine_->factory, event);
        media->payload_codecs = payload_codecs_;
        media->video_codec = video_codec_;
        media->publisher_sid = context_.participant_sid;
        media->on_audio_decoded = [weak = std::weak_ptr<Engine>(engine_)](int change) {
            if (auto engine = weak.lock()) engine->audio_use(change);
        };
        // Before its first packet: see take_publisher_frames.
        if (context_.forwarding_of)
            if (const auto how = context_.forwarding_of(id))
                take_publisher_frames(engine_->factory, context_.participant_sid, *media, *how, engine_->reencode);
        published_.emplace(id, media);
        if (context_.on_media) context_.on_media(id, event.track.kind() == wb::MediaType::Video);
    }

    // Closes the connection; once this returns the engine calls none of our handlers.
    void close_transport(Transport& t) {
        if (!t.pc || t.closed) return;
        t.closed = true;
        t.pc->on_connection_change({});
        t.pc->on_ice_candidate({});
        t.pc->on_data_channel({});
        t.pc->on_track({});
        t.pc->close();
        t.state = wb::PeerConnectionState::Closed;
    }

    // The offer's sections that ask for stereo Opus and send a track published in stereo.
    std::set<std::string> stereo_sections(const std::string& sdp) const {
        auto asked = stereo_opus_mids(sdp);
        if (asked.empty() || !context_.is_stereo) return {};
        std::set<std::string> ids;
        for (const auto& transceiver : publisher_.pc->transceivers())
            if (auto track = transceiver.receiver().track(); track && context_.is_stereo(track->id()))
                ids.insert(track->id());
        std::set<std::string> out;
        for (const auto& mid : mids_sending(sdp, ids))
            if (asked.contains(mid)) out.insert(mid);
        return out;
    }

    // The description with "stereo=1" on the Opus format of the sections named.
    [[nodiscard]] static std::expected<void, std::string> with_stereo(wb::SessionDescription& d,
                                                                      const std::set<std::string>& mids) {
        if (mids.empty()) return {};
        auto parsed = wb::SessionDescription::parse(with_stereo_opus(d.to_string(), mids), d.sdp_type());
        if (!parsed) return std::unexpected(parsed.error().text());
        d = std::move(*parsed);
        return {};
    }

    // The description without the stream lines of the sections this side no longer
    // sends in: a forwarded track that stopped would otherwise keep its encoder here
    // and its decoder at the subscriber until the connection closes.
    [[nodiscard]] static std::expected<void, std::string> without_unsent(wb::SessionDescription& d) {
        const auto text = d.to_string();
        auto stripped = wb::without_unsent_streams(text);
        if (stripped == text) return {};
        auto parsed = wb::SessionDescription::parse(stripped, d.sdp_type());
        if (!parsed) return std::unexpected(parsed.error().text());
        d = std::move(*parsed);
        return {};
    }

    static proto::SessionDescription to_proto(const wb::SessionDescription& d) {
        return proto::SessionDescription{
            .type = std::string(wb::sdp_type_text(d.sdp_type())), .sdp = d.to_string(), .id = 0, .mid_to_track_id = {}};
    }

    asio::awaitable<bool> set_remote(Transport& t, const proto::SessionDescription& d) {
        auto type = wb::parse_sdp_type(d.type);
        if (!type) {
            // The member's description, refused: the errors quote what it sent.
            ORU_LOG_LIMITED(log(), spdlog::level::warn, "{}: {}", context_.participant_sid,
                            base::peer_text(type.error()));
            co_return false;
        }
        auto parsed = wb::SessionDescription::parse(d.sdp, *type);
        if (!parsed) {
            ORU_LOG_LIMITED(log(), spdlog::level::warn, "{}: {}", context_.participant_sid,
                            base::peer_text(parsed.error().text()));
            co_return false;
        }
        auto set = co_await t.pc->set_remote_description(std::move(*parsed));
        if (!set) {
            ORU_LOG_LIMITED(log(), spdlog::level::warn, "{}: setting the remote description failed: {}",
                            context_.participant_sid, base::peer_text(set.error().text()));
            co_return false;
        }
        t.remote_set = true;
        t.candidate_budget.described(d.sdp);
        auto held = std::move(t.pending_candidates);
        t.pending_candidates.clear();
        for (auto& c : held) {
            if (!admitted(t, c)) continue;
            auto added = co_await t.pc->add_ice_candidate(c);
            if (!added)
                ORU_LOG_LIMITED(log(), spdlog::level::warn, "{}: a held candidate failed: {}", context_.participant_sid,
                                base::peer_text(added.error().text()));
        }
        co_return true;
    }

    // The mids of the offer's media sections that send nothing any more.
    static std::set<std::string> silent_mids(const std::string& sdp) {
        std::set<std::string> out;
        std::size_t at = sdp.find("m=");
        while (at != std::string::npos) {
            const auto next = sdp.find("\nm=", at);
            const auto section = sdp.substr(at, next == std::string::npos ? std::string::npos : next - at);
            const auto mid = section.find("a=mid:");
            if (mid != std::string::npos &&
                (section.find("a=inactive") != std::string::npos || section.find("a=recvonly") != std::string::npos)) {
                auto end = section.find_first_of("\r\n", mid);
                out.insert(section.substr(mid + 6, end == std::string::npos ? std::string::npos : end - mid - 6));
            }
            at = next == std::string::npos ? next : next + 1;
        }
        return out;
    }

    // Published tracks whose sections the publisher's new offer switched off.
    void forget_removed_tracks(Transport& t, const std::string& sdp) {
        const auto silent = silent_mids(sdp);
        if (silent.empty()) return;
        for (const auto& transceiver : t.pc->transceivers()) {
            const auto mid = transceiver.mid();
            if (!mid || !silent.contains(*mid)) continue;
            const auto track = transceiver.receiver().track();
            if (!track) continue;
            const auto id = track->id();
            if (published_.erase(id) == 0) continue;
            if (context_.on_media_removed) context_.on_media_removed(id);
        }
    }

    asio::awaitable<void> answer(proto::SessionDescription offer) {
        Transport& t = publisher_;
        if (t.closed) co_return;
        // Known before the offer is applied: its tracks may be forwarded at once.
        payload_codecs_ = payload_codecs(offer.sdp);
        video_codec_ = first_video_codec(offer.sdp);
        for (auto& [id, media] : published_) {
            media->payload_codecs = payload_codecs_;
            media->video_codec = video_codec_;
        }
        // The pictures already passed on undecoded keep their codec first from the
        // start: applied in the offer's own order, the section's sender would send in
        // the viewer's first format (VP8) until the offer is applied again below, and a
        // frame in between makes its encoder ask for VP8 for good.
        if (context_.single_pc)
            if (const auto first = relayed_codecs(t); !first.empty()) offer.sdp = with_codec_first(offer.sdp, first);
        if (!co_await set_remote(t, offer)) co_return;
        forget_removed_tracks(t, offer.sdp);
        if (context_.single_pc) receiving_sections_ = receive_only_sections(offer.sdp);
        if (context_.single_pc && channels_.empty()) {
            // The client's offer brought the data section: the server's channels may open now.
            if (auto opened = open_channels(t); !opened)
                log()->warn("{}: cannot open data channels: {}", context_.participant_sid, opened.error());
        }
        if (context_.single_pc) {
            for (auto& [sid, f] : forwarded_) attach(t, sid, f);
            // As the answerer this side sends in the first format the offer lists for a
            // section, whatever its answer says: frames passed on undecoded need their
            // own codec first, or the sender refuses every one of them. The tracks just
            // put on the connection have sent nothing yet.
            if (const auto first = relayed_codecs(t); !first.empty()) {
                auto again = offer;
                again.sdp = with_codec_first(offer.sdp, first);
                if (again.sdp != offer.sdp && !co_await set_remote(t, again)) co_return;
            }
        }
        auto made = co_await t.pc->create_answer({});
        if (!made) {
            log()->warn("{}: cannot answer: {}", context_.participant_sid, made.error().text());
            co_return;
        }
        // Audio published in stereo and offered in two channels is taken in two: without
        // it in the answer the publisher's encoder sends one. A client may ask for two
        // channels for every track; a mono one is answered in one.
        if (auto stereo = with_stereo(*made, stereo_sections(offer.sdp)); !stereo) {
            log()->warn("{}: cannot answer in stereo: {}", context_.participant_sid, stereo.error());
            co_return;
        }
        if (auto stripped = without_unsent(*made); !stripped)
            log()->warn("{}: the answer keeps its unsent streams: {}", context_.participant_sid, stripped.error());
        auto reply = to_proto(*made);
        reply.sdp = receiving_layers(offer.sdp, reply.sdp);
        if (context_.single_pc) reply.mid_to_track_id = mids_of_forwarded(t);
        auto set = co_await t.pc->set_local_description(std::move(*made));
        if (!set) {
            log()->warn("{}: cannot apply the answer: {}", context_.participant_sid, set.error().text());
            co_return;
        }
        if (closed_) co_return;
        if (context_.single_pc) scale_again();
        proto::SignalResponse out;
        out.message.emplace<sr::Answer>(std::move(reply));
        context_.send(std::move(out));
    }

    // The answer as the publisher reads it: a track offered in layers is received in
    // one of them, the others paused. The library here takes in one stream per media
    // section: the layers come without their SSRCs in the offer, told apart only by
    // their rid, and the section's one stream is the first that arrives. A publisher
    // told to send every layer sends all three while the server takes in one, not the
    // one chosen, and drops the others. An answer without the layers makes it send only
    // the first it lists, which may be its smallest. Only the text sent changes: the
    // description applied here receives the one stream either way.
    std::string receiving_layers(const std::string& offer, const std::string& answer) const {
        const auto sends = simulcast_sends(offer);
        if (sends.empty()) return answer;
        std::map<std::string, std::string> taken;
        for (const auto& send : sends) {
            taken[send.mid] =
                context_.layer_to_take ? context_.layer_to_take(send.track_id, send.rids) : send.rids.front();
            log()->debug("{}: takes {} in layer {}", context_.participant_sid, send.track_id, taken[send.mid]);
        }
        return with_simulcast_receive(answer, sends, taken);
    }

    // The media sections that carry video passed on undecoded, to the codec its frames are in.
    std::map<std::string, std::string> relayed_codecs(const Transport& t) const {
        std::map<std::string, std::string> codec_of;  // local track id -> codec
        for (const auto& [sid, f] : forwarded_)
            if (f.relayed && f.own_track && !f.media->video_codec.empty())
                codec_of[f.own_track->id()] = f.media->video_codec;
        std::map<std::string, std::string> out;
        if (codec_of.empty()) return out;
        for (const auto& transceiver : t.pc->transceivers()) {
            auto mid = transceiver.mid();
            auto track = transceiver.sender().track();
            if (!mid || !track) continue;
            if (auto it = codec_of.find(track->id()); it != codec_of.end()) out[*mid] = it->second;
        }
        return out;
    }

    // The media sections that carry forwarded tracks, to the tracks' sids.
    proto::StringMap mids_of_forwarded(const Transport& t) const {
        std::map<std::string, std::string> sid_of;  // local track id -> track sid
        for (const auto& [sid, f] : forwarded_) sid_of[f.media->local.id()] = sid;
        proto::StringMap map;
        for (const auto& transceiver : t.pc->transceivers()) {
            auto mid = transceiver.mid();
            auto track = transceiver.sender().track();
            if (!mid || !track) continue;
            if (auto it = sid_of.find(track->id()); it != sid_of.end()) map[*mid] = it->second;
        }
        return map;
    }

    asio::awaitable<void> negotiate_subscriber(bool ice_restart = false) {
        Transport& t = subscriber_;
        if (t.closed || !t.pc) co_return;
        if (t.awaiting_answer && !ice_restart) {
            t.renegotiate = true;
            co_return;
        }
        // A restart replaces an offer whose answer may have been lost with the old connection.
        const wb::OfferOptions options{.ice_restart = ice_restart};
        auto offer = co_await t.pc->create_offer(options);
        if (!offer) {
            log()->warn("{}: cannot make the subscriber offer: {}", context_.participant_sid, offer.error().text());
            co_return;
        }
        std::set<std::string> stereo_tracks;
        for (const auto& [sid, f] : forwarded_)
            if (f.how.stereo) stereo_tracks.insert(f.own_track ? f.own_track->id() : f.media->local.id());
        if (auto stereo = with_stereo(*offer, mids_sending(offer->to_string(), stereo_tracks)); !stereo) {
            log()->warn("{}: cannot offer in stereo: {}", context_.participant_sid, stereo.error());
            co_return;
        }
        if (auto stripped = without_unsent(*offer); !stripped)
            log()->warn("{}: the subscriber offer keeps its unsent streams: {}", context_.participant_sid,
                        stripped.error());
        auto sent = to_proto(*offer);
        auto set = co_await t.pc->set_local_description(std::move(*offer));
        if (!set) {
            log()->warn("{}: cannot apply the subscriber offer: {}", context_.participant_sid, set.error().text());
            co_return;
        }
        if (closed_) co_return;
        t.awaiting_answer = true;
        proto::SignalResponse out;
        out.message.emplace<sr::Offer>(std::move(sent));
        context_.send(std::move(out));
    }

    asio::awaitable<void> apply_answer(proto::SessionDescription answer) {
        Transport& t = context_.single_pc ? publisher_ : subscriber_;
        if (t.closed || !t.awaiting_answer) co_return;
        (void)co_await set_remote(t, answer);
        t.awaiting_answer = false;
        scale_again();
        if (t.renegotiate) {
            t.renegotiate = false;
            co_await negotiate_subscriber();
        }
    }

    bool admitted(Transport& t, const wb::IceCandidate& candidate) {
        const auto verdict = t.candidate_budget.admit(std::chrono::steady_clock::now(), candidate.candidate());
        if (verdict == wb::RemoteCandidateBudget::Verdict::taken) return true;
        refused(verdict, t);
        return false;
    }

    void refused(wb::RemoteCandidateBudget::Verdict verdict, const Transport& t) {
        static base::LogLimiter limiter;
        base::log_limited(limiter, *log(), spdlog::level::warn, "{}: dropping a trickled candidate ({}): {}",
                          base::peer_text(context_.participant_sid),
                          t.target == kSubscriber ? "subscriber" : "publisher",
                          wb::refusal_reason(verdict, t.candidate_budget.limits()));
    }

    asio::awaitable<void> add_candidate(Transport& t, wb::IceCandidate candidate) {
        if (t.closed || !t.pc) co_return;
        if (!t.remote_set) {
            if (t.pending_candidates.size() >= t.candidate_budget.limits().per_generation) {
                refused(wb::RemoteCandidateBudget::Verdict::generation_full, t);
                co_return;
            }
            t.pending_candidates.push_back(std::move(candidate));
            co_return;
        }
        if (!admitted(t, candidate)) co_return;
        auto added = co_await t.pc->add_ice_candidate(candidate);
        if (!added)
            ORU_LOG_LIMITED(log(), spdlog::level::warn, "{}: a candidate failed: {}", context_.participant_sid,
                            base::peer_text(added.error().text()));
    }

    std::shared_ptr<Engine> engine_;
    MediaPeerContext context_;
    Transport publisher_;
    Transport subscriber_;
    std::map<std::string, wb::DataChannel> channels_;                // the channels this participant receives on
    std::vector<wb::DataChannel> incoming_;                          // the client's own channels
    std::map<std::string, std::shared_ptr<MediaSource>> published_;  // by the client's track id
    std::map<std::string, ForwardedTrack> forwarded_;                // by track sid
    std::map<std::string, PictureWanted> wanted_;                    // by track sid, as the settings asked
    std::map<std::string, double> scales_;                           // by track sid, the one applied
    static constexpr auto kPictureWatchInterval = std::chrono::milliseconds(200);
    static constexpr auto kLayerComingWait = std::chrono::seconds(2);
    // By track sid: since when a larger picture than wanted arrives while the layer
    // asked of its publisher is on its way.
    std::map<std::string, std::chrono::steady_clock::time_point> larger_since_;
    bool following_ = false;
    std::map<std::uint8_t, std::string> payload_codecs_;  // of the publisher's last offer
    std::string video_codec_;                             // the video codec it sends
    // One connection: the sections the client's last offer receives in, and those a
    // forwarded track has been sent in.
    std::map<std::string, wb::MediaType> receiving_sections_;
    std::set<std::string> sent_in_;
    static constexpr std::size_t kWaitingReliableLimit = 1024;
    std::deque<std::vector<std::uint8_t>> waiting_reliable_;
    std::deque<Step> queue_;
    bool running_ = false;
    bool closed_ = false;
};

// The seam's face of a peer; closing it on destruction ends its connections.
class RtcMediaPeer final : public MediaPeer {
public:
    explicit RtcMediaPeer(std::shared_ptr<RtcPeer> peer) : peer_(std::move(peer)) {}
    ~RtcMediaPeer() override { peer_->close(); }
    void start() override { peer_->start(); }
    void restart() override { peer_->restart(); }
    void on_offer(const proto::SessionDescription& offer) override { peer_->on_offer(offer); }
    void on_answer(const proto::SessionDescription& answer) override { peer_->on_answer(answer); }
    void on_trickle(const proto::TrickleRequest& candidate) override { peer_->on_trickle(candidate); }
    std::vector<std::string> connection_states() const override { return peer_->states(); }
    void close_connection(int target) override { peer_->close_one(target); }
    void close() override { peer_->close(); }
    bool send_data(DataKind kind, std::span<const std::uint8_t> bytes) override {
        return peer_->send_data(kind, bytes);
    }
    std::shared_ptr<MediaSource> published_media(const std::string& track_id) override {
        return peer_->published_media(track_id);
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> arriving_size(const std::string& track_id) override {
        auto media = peer_->published_media(track_id);
        if (!media) return std::nullopt;
        const auto size = media->arriving_size();
        if (size.first == 0 || size.second == 0) return std::nullopt;
        return size;
    }
    void forward(const std::string& track_sid, std::shared_ptr<MediaSource> media, Forwarding how) override {
        peer_->forward(track_sid, std::move(media), how);
    }
    void stop_forwarding(const std::string& track_sid) override { peer_->stop_forwarding(track_sid); }
    void set_forward_picture(const std::string& track_sid, PictureWanted wanted) override {
        peer_->set_forward_picture(track_sid, wanted);
    }
    boost::asio::awaitable<json::Value> media_counters() override { return read_media_counters(peer_->connections()); }

private:
    std::shared_ptr<RtcPeer> peer_;
};

// A participant whose connections could not be made: signalling goes on without media.
class NoMediaPeer final : public MediaPeer {
public:
    explicit NoMediaPeer(bool single_pc) : single_pc_(single_pc) {}
    void start() override {}
    void restart() override {}
    void on_offer(const proto::SessionDescription&) override {}
    void on_answer(const proto::SessionDescription&) override {}
    void on_trickle(const proto::TrickleRequest&) override {}
    std::vector<std::string> connection_states() const override {
        return single_pc_ ? std::vector<std::string>{"failed"} : std::vector<std::string>{"failed", "failed"};
    }
    void close_connection(int) override {}
    void close() override {}
    bool send_data(DataKind, std::span<const std::uint8_t>) override { return false; }
    std::shared_ptr<MediaSource> published_media(const std::string&) override { return nullptr; }
    void forward(const std::string&, std::shared_ptr<MediaSource>, Forwarding) override {}
    void stop_forwarding(const std::string&) override {}
    void set_forward_picture(const std::string&, PictureWanted) override {}

private:
    bool single_pc_;
};

class RtcBackend final : public MediaBackend {
public:
    RtcBackend(Reencode reencode, bool play_out_always) : engine_(std::make_shared<Engine>()) {
        engine_->reencode = reencode;
        engine_->play_out_always = play_out_always;
        engine_->audio_use(0);
    }
    std::unique_ptr<MediaPeer> create(MediaPeerContext context) override {
        const bool single_pc = context.single_pc;
        const auto sid = context.participant_sid;
        auto peer = std::make_shared<RtcPeer>(engine_, std::move(context));
        if (auto opened = peer->open(); !opened) {
            log()->error("{}: cannot make the peer connections: {}", sid, opened.error());
            peer->close();
            return std::make_unique<NoMediaPeer>(single_pc);
        }
        return std::make_unique<RtcMediaPeer>(std::move(peer));
    }

private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace

std::unique_ptr<MediaBackend> make_rtc_backend(bool reencode_video, bool reencode_audio, bool play_out_always) {
    media_bridge::install_bridge();
    // Before the engine's factory: its senders of relayed audio must not encode.
    media_bridge::use_relayable_audio_encoders();
    return std::make_unique<RtcBackend>(Reencode{.video = reencode_video, .audio = reencode_audio}, play_out_always);
}

}  // namespace oru::media_server
