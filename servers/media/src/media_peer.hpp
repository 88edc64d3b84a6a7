#pragma once

// The seam between signalling and media: each participant gets a MediaPeer that the
// join, negotiation and trickle paths call. Every call comes on the server's one
// thread, and every callback of the context is made on it too; a peer that works
// asynchronously (peer connections) answers later through the context.

#include "oru/json/value.hpp"
#include "oru/room/proto/signal.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace oru::media_server {

// A data packet as it crossed a data channel: its channel ("_reliable", "_lossy" or
// "_data_track") and its bytes.
enum class DataKind : std::uint8_t { Lossy = 0, Reliable = 1, DataTrack = 2 };

// A published track whose media the server has, seen from the forwarding side.
struct MediaSource;

// How a track is forwarded, from what its publisher announced.
struct Forwarding {
    // Video with trailer features: each frame's trailer is read from the publisher's
    // frames and written again on the frames sent on.
    bool packet_trailer = false;
    // End-to-end encrypted: the frames cannot be decoded here and go on as they came.
    bool encrypted = false;
    // Audio published in two channels: the subscriber is offered it so.
    bool stereo = false;
};

// What a subscriber wants of a forwarded video track's picture: a size (the picture is
// reduced to it, never enlarged), or, where it names none, how far down to scale the
// picture that arrives. Before the first picture arrives, the announced size stands in.
struct PictureWanted {
    std::uint32_t width = 0, height = 0;
    double scale_down = 1;
    std::uint32_t announced_width = 0, announced_height = 0;
    // The publisher was told to send a layer of that size: a larger picture arriving
    // meanwhile is passed on as it is for a while rather than encoded here.
    bool layer_coming = false;
    friend bool operator==(const PictureWanted&, const PictureWanted&) = default;
    // How far down the picture that arrives at `arriving` (zeros: none yet) is scaled.
    [[nodiscard]] double scale_for(std::pair<std::uint32_t, std::uint32_t> arriving) const {
        if (width == 0 && height == 0) return scale_down;
        if (arriving.first == 0 || arriving.second == 0) arriving = {announced_width, announced_height};
        if (arriving.first == 0 || arriving.second == 0) return 1;
        // A side left at zero asks nothing of it.
        const double by_width = static_cast<double>(arriving.first) / std::max<std::uint32_t>(width, 1);
        const double by_height = static_cast<double>(arriving.second) / std::max<std::uint32_t>(height, 1);
        return std::max(1.0, !width ? by_height : !height ? by_width : std::min(by_width, by_height));
    }
};

class MediaPeer {
public:
    virtual ~MediaPeer() = default;
    // After the join response went out: the server's side of the negotiation may start
    // (the subscriber offer).
    virtual void start() = 0;
    // After the participant resumed on a new signalling connection: the server's side
    // restarts ICE (a new subscriber offer).
    virtual void restart() = 0;
    // The client's offer (publisher, or the single connection on the v1 path); the
    // answer goes out through the context.
    virtual void on_offer(const room::proto::SessionDescription& offer) = 0;
    // The client's answer to an offer of ours (the subscriber side).
    virtual void on_answer(const room::proto::SessionDescription& answer) = 0;
    virtual void on_trickle(const room::proto::TrickleRequest& candidate) = 0;
    // The states of the peer's connections, for the control API ("new", "connected", ...):
    // publisher then subscriber, or the one connection.
    virtual std::vector<std::string> connection_states() const = 0;
    // Closes one connection (test control) or all of them (leave).
    virtual void close_connection(int target) = 0;
    virtual void close() = 0;
    // Sends a data packet's bytes to this participant on the channel of its kind; false
    // when the channel is not open.
    virtual bool send_data(DataKind kind, std::span<const std::uint8_t> bytes) = 0;
    // The media of a published track of this participant, once its media arrived (none
    // for a peer without media).
    virtual std::shared_ptr<MediaSource> published_media(const std::string& track_sid) = 0;
    // The size of the pictures that arrive of a published video track (which may be
    // smaller than the one announced); none before the first.
    virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> arriving_size(const std::string&) {
        return std::nullopt;
    }
    // Starts or stops forwarding another participant's track to this one.
    virtual void forward(const std::string& track_sid, std::shared_ptr<MediaSource> media, Forwarding how) = 0;
    virtual void stop_forwarding(const std::string& track_sid) = 0;
    // What this participant's track settings ask of a forwarded video track's picture.
    // Kept for a track not forwarded yet, and applied once it is; the scale follows the
    // picture that arrives (the publisher may switch layers).
    virtual void set_forward_picture(const std::string& track_sid, PictureWanted wanted) = 0;
    // What the engine counted of the media on this participant's connections, for the
    // control API: an object {"sent": {...}, "received": {...}} (see media_counters.hpp);
    // an empty object for a peer without media. The awaitable holds what it reads, so the
    // participant may leave while it runs.
    virtual boost::asio::awaitable<json::Value> media_counters() { co_return json::Value::object(); }
};

struct MediaPeerContext {
    std::string participant_sid;
    bool single_pc = false;
    boost::asio::any_io_executor executor;  // the server's thread
    // Sends a server message to this participant (an answer, a subscriber offer, a trickle).
    std::function<void(room::proto::SignalResponse)> send;
    // A data packet this participant sent (its bytes, undecoded).
    std::function<void(DataKind, std::vector<std::uint8_t>)> on_data;
    // The media of a published track started to arrive, named by the track id the
    // client gave it (the cid of its AddTrack request).
    std::function<void(std::string track_id, bool video)> on_media;
    // A published track's media section was switched off by the publisher's offer:
    // the track was unpublished.
    std::function<void(std::string track_id)> on_media_removed;
    // Whether the participant published the track of that id (the cid of its AddTrack
    // request) in stereo.
    std::function<bool(const std::string& track_id)> is_stereo;
    // How the track of that id (the cid of its AddTrack request) is forwarded, from what
    // its publisher announced; none for a track it did not announce.
    std::function<std::optional<Forwarding>(const std::string& track_id)> forwarding_of;
    // Of the layers a track of that id is offered in (their rids, in the offer's order),
    // the one the server takes in.
    std::function<std::string(const std::string& track_id, const std::vector<std::string>& rids)> layer_to_take;
};

class MediaBackend {
public:
    virtual ~MediaBackend() = default;
    virtual std::unique_ptr<MediaPeer> create(MediaPeerContext context) = 0;
};

// Peers without media: offers and candidates are recorded, nothing is answered.
std::unique_ptr<MediaBackend> make_signalling_only_backend();

}  // namespace oru::media_server
