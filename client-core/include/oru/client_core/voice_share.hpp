#pragma once

// The user's own screen share and the streams of others the user watches, inside the
// voice session: starting, changing and ending the share under the voice operation
// lock, the share modes a grant and a plan allow, watching a member's stream through
// the room, and what the end of a stream or of the session does to the watches. The
// capture, the published tracks and the received pictures belong to the media side,
// which the host plugs in through `ShareMedia`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "oru/base/async_mutex.hpp"
#include "oru/client_core/voice.hpp"
#include "oru/model/common/client_error.hpp"
#include "oru/model/voice/grants.hpp"
#include "oru/model/voice/share.hpp"
#include "oru/model/voice/voice.hpp"

namespace oru::client_core {

class VoiceSession;

// A share's settings as the capture keeps them.
struct CaptureSettings {
    std::string label;
    std::uint64_t source_id = 0;
    model::ShareSourceKind kind = model::ShareSourceKind::screen;
    std::uint32_t fps = 30;  // 15, 30 or 60
    model::ShareContent content = model::ShareContent::motion;
    bool cursor = true;
    bool direct = false;
    model::ShareAudioChoice audio = model::ShareAudioChoice::app;
    std::optional<std::uint32_t> max_lines = 1080;  // none: the source's own size
    friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};

// 15 below 23, 30 below 46, else 60.
[[nodiscard]] std::uint32_t share_frame_rate(std::uint32_t fps);
// A direct share's source never changes: the new settings take the running source's
// label, id, kind and cursor.
void keep_direct_source(CaptureSettings& fresh, const CaptureSettings& current);
// The height cap of a resolution choice; none for "source".
[[nodiscard]] std::optional<std::uint32_t> share_max_lines(model::ShareResolutionCap cap);
// The settings of a share's arguments; a source id that is not an unsigned decimal
// number is the validation error on "sourceId".
[[nodiscard]] std::expected<CaptureSettings, model::ClientError> capture_settings_from_args(
    const model::ShareSettings& args, bool direct);

struct ShareResult {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool audio = false;
    friend bool operator==(const ShareResult&, const ShareResult&) = default;
};
// {"width","height","audio"}
[[nodiscard]] std::string share_result_json(const ShareResult& result);

struct ShareModes {
    bool p2p = false;
    bool server = false;
    bool server_needs_plan = false;
    friend bool operator==(const ShareModes&, const ShareModes&) = default;
};
// What a grant (none outside a voice connection) and the plan's server streaming allow.
[[nodiscard]] ShareModes share_modes_of(const std::optional<model::VoiceGrants>& grant, bool plan_server_stream);
// {"p2p","server","serverNeedsPlan"}
[[nodiscard]] std::string share_modes_json(const ShareModes& modes);

// The running local share as the media side holds it.
class LocalShare {
public:
    virtual ~LocalShare() = default;
    [[nodiscard]] virtual ShareResult state() const = 0;
    [[nodiscard]] virtual CaptureSettings settings() const = 0;
    // The captured window or screen went away.
    [[nodiscard]] virtual bool source_lost() const = 0;
    // Applies new settings to the running share (a new source switched inside the
    // running capture; rate, cap, content and sound live): the new size and sound, or
    // the failure text.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<ShareResult, std::string>> change(
        CaptureSettings settings) = 0;
    // Stops the capture and the sound and unpublishes the tracks; never fails.
    virtual boost::asio::awaitable<void> stop() = 0;
    // Sets the encoder ceilings of the share's size, rate and content on its track
    // again (a reconnected room may have renegotiated them away).
    virtual void apply_ceilings() {}
    // The share's own picture for the user's own view; none when it has none.
    [[nodiscard]] virtual std::shared_ptr<FrameSource> preview(bool on) {
        (void)on;
        return nullptr;
    }
};

// What the share picker reads: the sources and their pictures. Both block (window and
// graphics calls), so callers run them on a blocking pool.
class ShareSources {
public:
    virtual ~ShareSources() = default;
    // Every screen, then every window, that can be shared.
    [[nodiscard]] virtual std::vector<model::ShareSource> sources() = 0;
    // The JPEG picture of a source, named by its decimal id, within the box; none when
    // the id is not a source id or the source gives no picture.
    [[nodiscard]] virtual std::optional<std::string> snapshot(model::ShareSourceKind kind, std::string_view source_id,
                                                              std::uint32_t max_width, std::uint32_t max_height) = 0;
};

// The share side of the media engine.
class ShareMedia : public ShareSources {
public:
    // Captures and publishes in the room: the share or the media error's text.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::shared_ptr<LocalShare>, std::string>> start(
        VoiceRoomHandle room, CaptureSettings settings) = 0;
    // Subscribes to the stream of the participant `identity` and attaches its picture:
    // the watch (released: unsubscribed) or the failure text.
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::shared_ptr<FrameSource>, std::string>> watch(
        VoiceRoomHandle room, std::string identity) = 0;
};

class VoiceShare {
public:
    VoiceShare(VoiceSession& session, std::shared_ptr<ShareMedia> media);

    // The picker's side of the share media.
    [[nodiscard]] std::shared_ptr<ShareSources> sources() const { return media_; }

    // `start_screen_share`: a new share in the room, replacing a running one.
    [[nodiscard]] boost::asio::awaitable<std::expected<ShareResult, model::ClientError>> share_screen_in_voice(
        ClientPtr client, model::ShareSettings args, model::StreamMode mode);
    // `update_screen_share`: new settings for the running share.
    [[nodiscard]] boost::asio::awaitable<std::expected<ShareResult, model::ClientError>> update_screen_share(
        ClientPtr client, model::ShareSettings args);
    // Ends the running share under the voice operation lock; nothing when none runs.
    boost::asio::awaitable<void> end_screen_share(ClientPtr client, std::string reason, bool source_lost);
    // The same without the lock (the caller holds it).
    boost::asio::awaitable<void> end_share_body(ClientPtr client, std::string reason, bool source_lost);
    // The service ended our direct share, `reported` (the one running when it said so):
    // under the voice operation lock it ends only while it is still the running share
    // and a direct one. An operation that held the lock meanwhile may have ended it or
    // replaced it, and the report is not about the share that replaced it.
    boost::asio::awaitable<void> end_direct_share_the_server_ended(ClientPtr client,
                                                                   std::weak_ptr<LocalShare> reported);
    [[nodiscard]] ShareModes compute_share_modes(const ClientPtr& client);

    // `watch_stream`'s operation: the member's stream watched through the room.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, model::ClientError>> watch_stream(ClientPtr client,
                                                                                               Snowflake user_id);
    // The user stops watching: the watch goes (event and service update when there was
    // one), and a watch of the member still being made fails too.
    void stop_watching_stream(const ClientPtr& client, Snowflake user_id);
    // The picture of a watched stream, or of the own running share for the own id. The
    // own share fills its picture while any copy handed out here is held.
    [[nodiscard]] std::shared_ptr<FrameSource> stream_video_view(const ClientPtr& client, Snowflake user_id);
    // The own share's picture for its viewer window, which holds it weakly: kept here
    // until that window closes (`stop_watching_stream` of the own id) or the share ends.
    [[nodiscard]] std::shared_ptr<FrameSource> hold_own_picture_for_viewer(const ClientPtr& client);
    // The member's stream ended or the member left: the watch goes.
    void stream_ended(const ClientPtr& client, Snowflake user_id);
    // Another member's voice state changed. On the direct path no room tells of a
    // stream's end: a member counted as watched without a picture stops being watched
    // once its voice state names no stream here, or names one that goes peer to peer
    // (which a new watch then receives).
    void member_voice_state_changed(const ClientPtr& client, Snowflake user_id);
    // A viewer session of the member ended at the service: a member counted as watched
    // without a picture of its own is watched no more (`watching` false). A watched
    // entry is left to the end of its own session, which tells the page with the reason.
    void mark_stream_watched(const ClientPtr& client, Snowflake user_id, bool watching);
    // The voice media is torn down, in three steps: every watch goes (the ended ones
    // returned), the page is told of them, the share stops.
    [[nodiscard]] std::vector<Snowflake> end_watches(const ClientPtr& client);
    void emit_watches_ended(const ClientPtr& client, const std::vector<Snowflake>& ended);
    boost::asio::awaitable<void> stop_for_teardown(ClientPtr client);
    // Sends the watched list to the service (one request at a time).
    void sync_watched_streams(const ClientPtr& client);
    // The watched members, ascending, each once: those watched with a picture of
    // their own and those counted as watched on the direct path without one.
    [[nodiscard]] std::vector<Snowflake> watched_ids(Client& client) const;

    [[nodiscard]] std::shared_ptr<LocalShare> running() const;

    // The service's word on the own share, from this device's voice state. Once the
    // service has confirmed the share, a state saying it no longer streams is logged
    // once per share (viewers cannot watch it); the share runs on.
    void check_server_share(bool streaming);

private:
    // Keeps `share` as the running share, the service's confirmation still to come.
    void store_share(std::shared_ptr<LocalShare> share);
    // Takes the running share out; its viewer window's picture goes with it.
    [[nodiscard]] std::shared_ptr<LocalShare> take_share();

    // A share sent peer to peer: captured, announced to the service (and renewed),
    // handed to the peer-to-peer driver.
    boost::asio::awaitable<std::expected<ShareResult, model::ClientError>> start_direct_share(ClientPtr client,
                                                                                              VoiceRoomHandle room,
                                                                                              CaptureSettings settings);
    // Announces the running direct share: at its start the driver is handed the share
    // once the service took it; after a change (`change`) the driver's viewers get the
    // new size first, and the service is told whatever the driver. The error when the
    // service was not told (outside voice, signed out, refused).
    boost::asio::awaitable<std::expected<void, model::ClientError>> announce_direct_share(
        ClientPtr client, std::shared_ptr<LocalShare> share, bool change);
    // The direct share ends whole: its viewers' sessions through the driver and, while
    // it is announced, its state (with "p2pShare" and its renewal) and its announcement
    // at the service.
    boost::asio::awaitable<void> withdraw_direct_share(ClientPtr client);
    // Stops a share taken out of the session: its capture and tracks, and for a direct
    // share the driver's link and everything `withdraw_direct_share` ends.
    boost::asio::awaitable<void> stop_share(ClientPtr client, std::shared_ptr<LocalShare> share);
    boost::asio::awaitable<void> watch_source(std::weak_ptr<Client> client, std::weak_ptr<LocalShare> share);

    VoiceSession& session_;
    std::shared_ptr<ShareMedia> media_;
    // On the client's strand, as the session's state.
    std::shared_ptr<LocalShare> share_;
    std::chrono::steady_clock::time_point share_started_{};
    bool share_confirmed_ = false;
    bool share_loss_logged_ = false;
    // The handed-out copies of the own share's picture, counted.
    std::shared_ptr<struct OwnPreviewWishes> own_wishes_;
    std::shared_ptr<FrameSource> own_picture_for_viewer_;
    // The room watch being made, if any, and whether its stream ended meanwhile: it
    // then lets its watch go. Only one is made at a time (the operation lock).
    struct WatchInMaking {
        Snowflake user_id;
        bool stream_ended = false;
    };
    std::optional<WatchInMaking> watch_in_making_;
    // The member's watch goes (event and service update when there was one), with no
    // word to a watch of it still being made.
    void forget_watch(const ClientPtr& client, Snowflake user_id);
    // The members whose direct watch is being asked of the service, each with a lock
    // its maker holds until the request's outcome. The voice lock is not held across
    // that request, so a second watch of the member waits on this one instead: the
    // prepared entry is no watch yet and may still go when the request fails.
    std::map<Snowflake, std::shared_ptr<base::AsyncMutex>> direct_watch_in_making_;
    // How often the user stopped watching a member while watches of it were being
    // made, kept only while one is. A watch being made notes the count when it is
    // asked for: a stop given while it waits (for the lock, for a watch of the member
    // asked for before it, for the room's picture) finds nothing to take out yet, and
    // the watch must not come up after it as if the user had not stopped.
    struct WatchStops {
        std::uint64_t pending = 0;  // watches of the member being made
        std::uint64_t stops = 0;
    };
    std::map<Snowflake, WatchStops> watch_stops_;
    // Members counted as watched in a voice session on the direct path, where this
    // client holds no picture of their stream.
    std::set<Snowflake> watch_only_;
    std::shared_ptr<base::AsyncMutex> sync_lock_ = std::make_shared<base::AsyncMutex>();
};

// The own voice state's stream of a member in the session's channel (a desktop
// state first, then a mobile one); a state with `streaming` alone reads as a server
// stream.
[[nodiscard]] std::optional<model::StreamInfo> find_stream_info(const ClientPtr& client, VoiceSession& session,
                                                                Snowflake user_id);

}  // namespace oru::client_core
