// The forms a published track is forwarded in: video passed on undecoded, or decoded
// and encoded again, plain or with its trailer rewritten (see forwarding.hpp).

#include "forwarding.hpp"

#include "oru/base/log.hpp"

#include <algorithm>
#include <cctype>

namespace oru::media_server {

namespace {

const auto& forwarding_log() {
    static auto logger = base::logger("media_server::rtc");
    return logger;
}

// The trailers are read once for every subscriber: by the publisher's receiver, or by
// the relay where it holds the receiver's frames. Made on the server's thread only, so
// no other forward makes a second reader.
void read_trailers(wb::PeerConnectionFactory& factory, std::string_view who, std::string_view track,
                   MediaSource& media) {
    std::shared_ptr<wb::PacketTrailerHandler> reader;
    {
        std::lock_guard lock(media.video->mutex);
        reader = media.video->trailer;
    }
    if (media.relay) {
        if (!reader) reader = std::make_shared<wb::PacketTrailerHandler>();
        media.relay->read_trailers(reader);
        std::lock_guard lock(media.video->mutex);
        media.video->trailer = std::move(reader);
        return;
    }
    if (reader || !media.receiver) return;
    auto made = wb::PacketTrailerHandler::new_for_rtp_receiver(factory, *media.receiver);
    if (made) {
        std::lock_guard lock(media.video->mutex);
        media.video->trailer = std::move(*made);
    } else {
        forwarding_log()->warn("{}: no trailer reader for {}: {}", who, track, made.error());
    }
}

// The publisher's frames, undecoded, for the subscribers that get them so: made once.
void relay_frames(std::string_view who, std::string_view track, MediaSource& media) {
    if (media.relay || !media.receiver) return;
    auto made = media_bridge::relay_encoded_frames(*media.receiver, media.payload_codecs);
    if (!made) {
        forwarding_log()->warn("{}: cannot pass {} on undecoded: {}", who, track, made.error());
        return;
    }
    media.relay = std::move(*made);
    media.relay->set_decoding(media.decoded_for > 0);
    // The relay takes the receiver's frames from a trailer reader made before it.
    if (media.video) {
        std::lock_guard lock(media.video->mutex);
        if (media.video->trailer) media.relay->read_trailers(media.video->trailer);
    }
}

// Trailer rewrite: the publisher's receiver (or the relay) reads the trailers, and this
// subscriber's own source and its sender write them again.
void prepare_trailer_source(wb::PeerConnectionFactory& factory, std::string_view who, const std::string& track_sid,
                            ForwardedTrack& f) {
    auto& media = *f.media;
    read_trailers(factory, who, track_sid, media);
    f.own_source = factory.create_video_source(0, 0, false);
    f.own_track = factory.create_video_track(media.local.id(), f.own_source);
    media.video->add_trailer_source(f.own_source);
}

// Encrypted pass-through: the publisher's frames, undecoded, to this subscriber's own
// source, whose sender sends them as they are (a trailer in them goes along).
void prepare_relay(wb::PeerConnectionFactory& factory, std::string_view who, const std::string& track_sid,
                   ForwardedTrack& f) {
    auto& media = *f.media;
    relay_frames(who, track_sid, media);
    if (!media.relay) return;
    f.own_source = factory.create_video_source(0, 0, false);
    f.own_track = factory.create_video_track(media.local.id(), f.own_source);
    media.relay->add_source(f.own_source);
}

// Audio pass-through: the publisher's frames go out on this subscriber's sender, from
// a source of its own that the relay keeps in time with them. Where the relay cannot
// be made the subscriber gets the shared, decoded and encoded again, track instead.
void prepare_audio_relay(wb::PeerConnectionFactory& factory, std::string_view who, const std::string& track_sid,
                         ForwardedTrack& f) {
    auto& media = *f.media;
    if (!media.audio_relay && media.receiver) {
        auto made = media_bridge::relay_encoded_audio(*media.receiver, media.payload_codecs);
        if (!made) {
            forwarding_log()->warn("{}: cannot pass {} on undecoded: {}", who, track_sid, made.error());
            return;
        }
        media.audio_relay = std::move(*made);
    }
    if (!media.audio_relay) return;
    f.own_audio_source = wb::NativeAudioSource::create({}, 48000, f.how.stereo ? 2 : 1, 0);
    f.own_track = factory.create_audio_track(media.local.id(), f.own_audio_source);
}

void feed_audio(std::string_view who, const std::string& track_sid, ForwardedTrack& f, const wb::RtpSender& sender) {
    auto fed = f.media->audio_relay->feed(sender, f.own_audio_source);
    if (!fed) {
        forwarding_log()->warn("{}: cannot pass {} on undecoded: {}", who, track_sid, fed.error());
        return;
    }
    f.audio_feed = std::move(*fed);
}

// The subscriber's media section for `track` offers the one codec its frames are in,
// with its retransmission format.
void pin_codec(wb::PeerConnection& pc, wb::PeerConnectionFactory& factory, std::string_view who,
               const std::string& track_sid, const wb::MediaStreamTrack& track, const std::string& codec) {
    const auto lower = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::vector<wb::RtpCodecCapability> codecs, retransmission;
    for (const auto& capability : factory.sender_capabilities(wb::MediaType::Video).codecs) {
        const auto mime = lower(capability.mime_type);
        if (mime == "video/" + lower(codec)) codecs.push_back(capability);
        if (mime == "video/rtx") retransmission.push_back(capability);
    }
    // Resent packets, and the padding the congestion controller probes the link with,
    // keep a stream of their own. On the picture's own sequence numbers a lost padding
    // packet can never be resent, and a receiver of a picture without ids (H.264) waits
    // behind that gap until the next key frame: seconds without a picture on a lossy link.
    codecs.insert(codecs.end(), retransmission.begin(), retransmission.end());
    for (const auto& transceiver : pc.transceivers()) {
        const auto sending = transceiver.sender().track();
        if (!sending || sending->id() != track.id()) continue;
        if (auto set = transceiver.set_codec_preferences(codecs); !set)
            forwarding_log()->warn("{}: cannot send {} in {}: {}", who, track_sid, codec, set.error().text());
        return;
    }
}

}  // namespace

std::shared_ptr<MediaSource> receive_published_track(wb::PeerConnectionFactory& factory, const wb::TrackEvent& event) {
    const auto& track = event.track;
    const auto id = track.id();
    std::shared_ptr<MediaSource> media;
    if (track.kind() == wb::MediaType::Audio) {
        auto source = wb::NativeAudioSource::create({}, 48000, 1, 0);
        media = std::make_shared<MediaSource>(track, factory.create_audio_track(id, source));
        media->audio = std::make_shared<AudioForward>(source);
        track.add_audio_sink(media->audio);
    } else {
        auto source = factory.create_video_source(0, 0, false);
        media = std::make_shared<MediaSource>(track, factory.create_video_track(id, source));
        media->video = std::make_shared<VideoForward>(source);
        track.add_video_sink(media->video);
    }
    media->receiver = event.receiver;
    return media;
}

void take_publisher_frames(wb::PeerConnectionFactory& factory, std::string_view who, MediaSource& media,
                           const Forwarding& how, Reencode reencode) {
    if (!media.video) return;
    const auto track = media.remote.id();
    // The same choice as a subscriber's forward makes at its own scale (see relays()).
    // A trailer is part of the encoded frame, so the relay passes it on as it came.
    if (how.encrypted || (!reencode.video && !media.video_codec.empty()))
        relay_frames(who, track, media);
    else if (how.packet_trailer)
        read_trailers(factory, who, track, media);
}

bool relays(const ForwardedTrack& f, std::optional<double> scale, Reencode reencode) {
    if (!f.media->video) return false;
    if (f.how.encrypted) return true;
    // The subscriber's sender must send the codec the publisher's frames are in.
    if (f.media->video_codec.empty()) return false;
    return !reencode.video && (!scale || *scale <= 1);
}

void attach_forwarded(wb::PeerConnection& pc, wb::PeerConnectionFactory& factory, std::string_view who,
                      const std::string& track_sid, ForwardedTrack& f, std::optional<double> scale, Reencode reencode,
                      const std::optional<wb::RtpTransceiver>& into) {
    // The forms with a source of this subscriber's own; the decoded form sends the
    // shared local track.
    if (f.media->video && !f.own_source) {
        if (relays(f, scale, reencode))
            prepare_relay(factory, who, track_sid, f);
        else if (f.how.packet_trailer)
            prepare_trailer_source(factory, who, track_sid, f);
    }
    if (f.media->audio && !reencode.audio && !f.own_audio_source) prepare_audio_relay(factory, who, track_sid, f);
    f.relayed = f.own_source && f.media->relay && relays(f, scale, reencode);
    // Sent from the shared local track: made here from what was decoded.
    if (((f.media->video && !f.relayed) || (f.media->audio && !f.own_audio_source)) && !f.decodes) {
        f.decodes = true;
        f.media->decoded_use(1);
    }
    const auto& track = f.own_track ? *f.own_track : f.media->local;
    const std::vector<std::string> streams{f.media->publisher_sid + "|" + track_sid};
    auto sender = into ? into->send_track(track, streams) : pc.add_track(track, streams);
    if (!sender) {
        forwarding_log()->warn("{}: cannot forward {}: {}", who, track_sid, sender.error().text());
        return;
    }
    // The forwarded picture keeps the size its publisher sent: a subscriber must
    // see what was published, and the server's own encoder would otherwise start
    // small and take tens of seconds to grow back.
    if (f.media->local.kind() == wb::MediaType::Video) {
        auto parameters = sender->parameters();
        parameters.degradation_preference = 2;  // maintain resolution
        if (auto set = sender->set_parameters(parameters); !set)
            forwarding_log()->warn("{}: cannot keep {}'s resolution: {}", who, track_sid, set.error().text());
        if (f.relayed) {
            // Frames already encoded cannot be scaled, nor sent in another codec.
            sender->set_video_encoder_backend(wb::VideoEncoderBackend::Preencoded);
            if (!f.how.encrypted) pin_codec(pc, factory, who, track_sid, *f.own_track, f.media->video_codec);
        } else if (scale) {
            scale_forwarded_sender(who, track_sid, *sender, *scale);
        }
        if (f.own_source && !f.relayed) {
            auto writer = wb::PacketTrailerHandler::new_for_rtp_sender(factory, *sender);
            if (writer)
                f.own_source->set_packet_trailer_handler(std::move(*writer));
            else
                forwarding_log()->warn("{}: no trailer writer for {}: {}", who, track_sid, writer.error());
        }
    }
    if (f.own_audio_source) feed_audio(who, track_sid, f, *sender);
    f.sender = std::move(*sender);
}

void scale_forwarded_sender(std::string_view who, const std::string& track_sid, const wb::RtpSender& sender,
                            double scale) {
    auto parameters = sender.parameters();
    if (parameters.encodings.empty()) return;
    for (auto& encoding : parameters.encodings) encoding.scale_resolution_down_by = scale;
    if (auto set = sender.set_parameters(parameters); !set)
        forwarding_log()->warn("{}: cannot scale {} down by {}: {}", who, track_sid, scale, set.error().text());
}

// The codec names of an offer's payload types, from its "a=rtpmap:<pt> <name>/<rate>" lines.
std::map<std::uint8_t, std::string> payload_codecs(const std::string& sdp) {
    std::map<std::uint8_t, std::string> out;
    std::size_t at = 0;
    while ((at = sdp.find("a=rtpmap:", at)) != std::string::npos) {
        at += 9;
        const auto space = sdp.find(' ', at);
        const auto slash = space == std::string::npos ? space : sdp.find('/', space);
        if (slash == std::string::npos) break;
        const auto number = sdp.substr(at, space - at);
        if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto value = std::stoi(number);
        if (value <= 127) out[static_cast<std::uint8_t>(value)] = sdp.substr(space + 1, slash - space - 1);
    }
    return out;
}

namespace {

std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A description cut into its lines (without their line ends): the session part, then
// one part per media section, each beginning with its "m=" line.
std::vector<std::vector<std::string>> sdp_sections(const std::string& sdp) {
    std::vector<std::vector<std::string>> sections(1);
    std::size_t at = 0;
    while (at < sdp.size()) {
        auto end = sdp.find('\n', at);
        if (end == std::string::npos) end = sdp.size();
        auto line = sdp.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("m=")) sections.emplace_back();
        sections.back().push_back(std::move(line));
        at = end + 1;
    }
    return sections;
}

std::optional<std::string> section_mid(const std::vector<std::string>& section) {
    for (const auto& line : section)
        if (line.starts_with("a=mid:")) return line.substr(6);
    return std::nullopt;
}

// The payload type of the section's Opus format ("a=rtpmap:<pt> opus/48000/2").
std::optional<std::string> opus_payload(const std::vector<std::string>& section) {
    for (const auto& line : section) {
        if (!line.starts_with("a=rtpmap:")) continue;
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        if (lowered(line.substr(space + 1)).starts_with("opus/")) return line.substr(9, space - 9);
    }
    return std::nullopt;
}

}  // namespace

std::string first_video_codec(const std::string& sdp) {
    // Sections that only receive (a single connection carries the client's receiving
    // ones too) list the client's decoders, not what it sends.
    for (const auto& section : sdp_sections(sdp)) {
        if (section.empty() || !section.front().starts_with("m=video ")) continue;
        if (std::ranges::any_of(section,
                                [](const std::string& line) { return line == "a=recvonly" || line == "a=inactive"; }))
            continue;
        // "m=video <port> <proto> <pt> <pt> ..."
        const auto& line = section.front();
        std::size_t at = 0;
        for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
        if (at == std::string::npos) return {};
        const auto next = line.find(' ', at + 1);
        const auto number = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos)
            return {};
        const auto value = std::stoi(number);
        if (value > 127) return {};
        const auto codecs = payload_codecs(sdp);
        const auto it = codecs.find(static_cast<std::uint8_t>(value));
        return it == codecs.end() ? std::string() : it->second;
    }
    return {};
}

std::set<std::string> stereo_opus_mids(const std::string& sdp) {
    std::set<std::string> out;
    for (const auto& section : sdp_sections(sdp)) {
        const auto mid = section_mid(section);
        const auto pt = opus_payload(section);
        if (!mid || !pt) continue;
        const auto fmtp = "a=fmtp:" + *pt + " ";
        for (const auto& line : section) {
            if (!line.starts_with(fmtp)) continue;
            const auto params = ";" + line.substr(fmtp.size());
            if (params.find(";stereo=1") != std::string::npos) out.insert(*mid);
        }
    }
    return out;
}

std::set<std::string> mids_sending(const std::string& sdp, const std::set<std::string>& track_ids) {
    std::set<std::string> out;
    if (track_ids.empty()) return out;
    for (const auto& section : sdp_sections(sdp)) {
        const auto mid = section_mid(section);
        if (!mid) continue;
        for (const auto& line : section) {
            if (!line.starts_with("a=msid:")) continue;
            const auto space = line.find(' ');
            if (space != std::string::npos && track_ids.contains(line.substr(space + 1))) out.insert(*mid);
        }
    }
    return out;
}

std::string with_stereo_opus(const std::string& sdp, const std::set<std::string>& mids) {
    if (mids.empty()) return sdp;
    std::string out;
    for (auto& section : sdp_sections(sdp)) {
        const auto mid = section_mid(section);
        const auto pt = mid && mids.contains(*mid) ? opus_payload(section) : std::nullopt;
        if (pt) {
            const auto fmtp = "a=fmtp:" + *pt + " ";
            auto line = std::ranges::find_if(section, [&](const std::string& l) { return l.starts_with(fmtp); });
            if (line == section.end()) {
                const auto rtpmap = "a=rtpmap:" + *pt + " ";
                auto after = std::ranges::find_if(section, [&](const std::string& l) { return l.starts_with(rtpmap); });
                section.insert(after + 1, fmtp + "stereo=1");
            } else if (line->find("stereo=") == std::string::npos) {
                *line += ";stereo=1";
            }
        }
        for (const auto& l : section) {
            out += l;
            out += "\r\n";
        }
    }
    return out;
}

std::string with_codec_first(const std::string& sdp, const std::map<std::string, std::string>& by_mid) {
    if (by_mid.empty()) return sdp;
    std::string out;
    for (auto& section : sdp_sections(sdp)) {
        const auto mid = section_mid(section);
        const auto codec = mid ? by_mid.find(*mid) : by_mid.end();
        if (codec != by_mid.end() && section.front().starts_with("m=")) {
            // "m=video <port> <proto> <pt> <pt> ..."
            std::vector<std::string> fields;
            std::size_t at = 0;
            const auto& line = section.front();
            while (at <= line.size()) {
                auto end = line.find(' ', at);
                if (end == std::string::npos) end = line.size();
                fields.push_back(line.substr(at, end - at));
                at = end + 1;
            }
            const auto rank = [&](const std::string& pt) {
                const auto rtpmap = "a=rtpmap:" + pt + " ";
                const bool named = std::ranges::any_of(section, [&](const std::string& l) {
                    return l.starts_with(rtpmap) &&
                           lowered(l.substr(rtpmap.size())).starts_with(lowered(codec->second) + "/");
                });
                if (!named) return 2;
                const auto fmtp = "a=fmtp:" + pt + " ";
                const bool fragments = std::ranges::any_of(section, [&](const std::string& l) {
                    return l.starts_with(fmtp) && l.find("packetization-mode=1") != std::string::npos;
                });
                return fragments ? 0 : 1;
            };
            if (fields.size() > 3) {
                std::stable_sort(fields.begin() + 3, fields.end(),
                                 [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
                std::string joined;
                for (const auto& f : fields) joined += (joined.empty() ? "" : " ") + f;
                section.front() = std::move(joined);
            }
        }
        for (const auto& l : section) {
            out += l;
            out += "\r\n";
        }
    }
    return out;
}

std::vector<SimulcastSend> simulcast_sends(const std::string& offer) {
    std::vector<SimulcastSend> out;
    for (const auto& section : sdp_sections(offer)) {
        const auto mid = section_mid(section);
        if (!mid) continue;
        SimulcastSend send{.mid = *mid, .track_id = {}, .rids = {}};
        for (const auto& line : section) {
            if (line.starts_with("a=msid:")) {
                const auto space = line.find(' ');
                if (space != std::string::npos) send.track_id = line.substr(space + 1);
            }
            if (!line.starts_with("a=simulcast:send ")) continue;
            // "q;h;f": each stream may list alternatives ("a,b"), and "~" marks one paused;
            // the first alternative of each stream is the layer.
            std::string list = line.substr(17);
            if (const auto space = list.find(' '); space != std::string::npos) list.resize(space);
            std::size_t at = 0;
            while (at <= list.size()) {
                auto end = list.find(';', at);
                if (end == std::string::npos) end = list.size();
                auto rid = list.substr(at, end - at);
                rid = rid.substr(0, rid.find(','));
                if (rid.starts_with('~')) rid.erase(0, 1);
                if (!rid.empty()) send.rids.push_back(std::move(rid));
                at = end + 1;
            }
        }
        if (!send.rids.empty()) out.push_back(std::move(send));
    }
    return out;
}

std::string with_simulcast_receive(const std::string& answer, const std::vector<SimulcastSend>& sends,
                                   const std::map<std::string, std::string>& taken_by_mid) {
    if (sends.empty()) return answer;
    std::string out;
    for (auto& section : sdp_sections(answer)) {
        const auto mid = section_mid(section);
        const auto send =
            mid ? std::ranges::find_if(sends, [&](const SimulcastSend& s) { return s.mid == *mid; }) : sends.end();
        // A rejected section (port 0) receives nothing.
        if (send != sends.end() && !section.front().starts_with("m=video 0 ") &&
            !section.front().starts_with("m=audio 0 ")) {
            const auto taken = taken_by_mid.find(*mid);
            std::string list;
            for (const auto& rid : send->rids) {
                section.push_back("a=rid:" + rid + " recv");
                if (!list.empty()) list += ';';
                if (taken == taken_by_mid.end() || taken->second != rid) list += '~';
                list += rid;
            }
            section.push_back("a=simulcast:recv " + list);
        }
        for (const auto& l : section) {
            out += l;
            out += "\r\n";
        }
    }
    return out;
}

}  // namespace oru::media_server
