#pragma once

// A room participant for the media server's tests: the project's signalling client
// and peer connections through the media bridge, on a thread of its own. It answers
// the server's subscriber offers, offers its own publisher connection, trickles both
// ways, and records what arrives (connection states, data packets, remote audio).

#include "oru/room/proto/data_packet.hpp"
#include "oru/room/proto/signal.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace oru::media_server::testing {

// What the client saw, read under the client's lock.
struct Observed {
    webrtc_binding::PeerConnectionState publisher = webrtc_binding::PeerConnectionState::New;
    webrtc_binding::PeerConnectionState subscriber = webrtc_binding::PeerConnectionState::New;
    std::vector<std::string> open_channels;  // "<pc>:<label>" of the server's channels once open
    std::vector<std::pair<std::string, room::proto::DataPacket>> data;  // label, packet
    std::vector<room::proto::SignalResponse> messages;
    int signal_closes = 0;                   // signalling connections that ended
    std::vector<std::string> track_streams;  // stream ids of remote tracks
    std::vector<std::int16_t> audio;         // remote audio, first channel, in arrival order
    std::vector<std::int16_t> audio_second;  // its second channel, when it has one
    std::uint32_t audio_rate = 48000;
    std::uint32_t audio_channels = 0;  // of the last remote audio block
    // The last remote video frame: its size and the Y, U, V values at its centre.
    int frames = 0, width = 0, height = 0, y = 0, u = 0, v = 0;
    // Per published layered track (its cid), the layers it sends: "q=on h=off f=off" in
    // the encodings' order, as the server's quality updates left them.
    std::map<std::string, std::string> sent_layers;
    // Remote video frames whose packet trailer was read (read_packet_trailers), and the
    // frame id the last one carried.
    int trailed = 0;
    std::uint32_t trailer_frame_id = 0;
};

class RtcTestClient {
public:
    // Joins; throws std::runtime_error when the join fails. On the v1 path the first
    // publisher offer (with the data channels and receive-only media sections) travels
    // in the join request.
    RtcTestClient(const std::string& url, const std::string& token, bool v1 = false);
    ~RtcTestClient();
    RtcTestClient(const RtcTestClient&) = delete;
    RtcTestClient& operator=(const RtcTestClient&) = delete;

    const std::string& sid() const { return sid_; }
    const room::proto::JoinResponse& join_response() const { return join_; }

    // Waits until `check` holds for what was observed (bounded); false when it never did.
    bool wait(const std::function<bool(const Observed&)>& check, std::chrono::seconds bound = std::chrono::seconds(30));
    template <typename F>
    auto read(F&& f) {
        std::lock_guard lock(mutex_);
        return f(observed_);
    }
    // Changes the record (to forget what came so far).
    template <typename F>
    void change(F&& f) {
        std::lock_guard lock(mutex_);
        f(observed_);
    }

    // Offers the publisher connection (its data channels and tracks) to the server.
    void negotiate();
    // Sends a data packet on the publisher's "_reliable" or "_lossy" channel; false when
    // that channel is not open.
    bool send_data(const std::string& label, room::proto::DataPacket packet);
    // Sends a signalling request.
    void request(room::proto::SignalRequest request);
    // Publishes a microphone track fed with a 440 Hz tone: AddTrack with `cid`, then a
    // publisher negotiation carrying it. In stereo the tone is on the first of two
    // channels, the AddTrack says so and the client asks for stereo (below). A client
    // that lies about what it sends announces the tone as another type and source.
    void publish_tone(const std::string& cid, bool stereo = false,
                      room::proto::TrackType type = room::proto::TrackType::Audio,
                      room::proto::TrackSource source = room::proto::TrackSource::Microphone);
    // Every Opus format of the client's descriptions from now on asks for two channels.
    void ask_for_stereo();
    // Publishes a camera track of 320x180 pictures of one colour (Y 81, U 90, V 240),
    // announced at that size or at the one given.
    void publish_picture(const std::string& cid, std::uint32_t announced_width = 320,
                         std::uint32_t announced_height = 180);
    // The same pictures, announced with the packet-trailer features given, each with a
    // trailer (its frame id and user timestamp count the pictures from 1).
    void publish_picture_with_trailer(const std::string& cid, std::vector<std::int32_t> trailer_features);
    // The remote video tracks that arrive from now on have their packet trailers read
    // (Observed::trailed).
    void read_packet_trailers();
    // The same pictures in layers, listed in the order given, each named by its rid
    // ("q" a quarter, "h" half, "f" the full size) and announced so in the AddTrack.
    void publish_layered_picture(const std::string& cid, const std::vector<std::string>& rids);
    // One layer of a camera sent in layers: its rid, how far it is scaled down from the
    // picture and the caps its encoding has.
    struct CameraLayer {
        std::string rid;
        double scale = 1;
        std::uint64_t max_bitrate = 0;
        double max_framerate = 30;
    };
    // A camera's pictures at `width` x `height` (a pattern that moves, so that the encoder
    // has something to spend its bits on), sent in the layers given, smallest first, with
    // the video formats of each offer starting the bandwidth estimate at `start_kbps`.
    void publish_camera(const std::string& cid, std::uint32_t width, std::uint32_t height,
                        const std::vector<CameraLayer>& layers, std::optional<std::uint32_t> start_kbps);
    // Takes the published track off the publisher connection and offers again: the
    // server sees its section switched off. False when no such track was taken off.
    [[nodiscard]] bool unpublish(const std::string& cid);
    // The server's quality updates are followed as a client with dynacast follows them
    // (each layer on or off as the update names its quality, applied again after each
    // answer), unless this turns that off.
    void ignore_quality_updates();
    // The key-frame requests (picture loss and full intra requests) the publisher
    // connection's video senders received, by the rid of the layer they were made of (""
    // for a track sent in one layer); empty when its statistics cannot be read.
    std::map<std::string, std::uint64_t> key_frame_requests_by_layer();
    // Resumes on a new signalling connection after the old one ended; true once the
    // server's ReconnectResponse came.
    bool resume();
    // Closes both connections and the signalling connection.
    void close();

    struct State;

private:
    void publish_pictures(const std::string& cid, std::uint32_t announced_width, std::uint32_t announced_height,
                          const std::vector<std::string>& rids, std::vector<std::int32_t> trailer_features = {});
    void observe(const std::function<void(Observed&)>& change);
    // Runs `change` on the client's own thread, where its state lives, and waits for it.
    void on_io(const std::function<void()>& change);

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Observed observed_;
    std::string sid_;
    room::proto::JoinResponse join_;
    std::shared_ptr<State> state_;
};

// The last half second of `audio` holds a clear 440 Hz tone.
bool has_tone(const std::vector<std::int16_t>& audio, std::uint32_t rate);

}  // namespace oru::media_server::testing
