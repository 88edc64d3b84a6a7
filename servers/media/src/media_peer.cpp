/*
 * Provides a media backend that carries no media: its peers accept every call of the MediaPeer
 * interface, answer none through their context, and remember only whether they were closed.
 */
#include "media_peer.hpp"

namespace oru::media_server {

namespace {

class SignallingOnlyPeer final : public MediaPeer {
public:
    explicit SignallingOnlyPeer(MediaPeerContext context) : context_(std::move(context)) {}
    void start() override {}
    void restart() override {}
    void on_offer(const room::proto::SessionDescription&) override {}
    void on_answer(const room::proto::SessionDescription&) override {}
    void on_trickle(const room::proto::TrickleRequest&) override {}
    // One state per connection, so the count follows single_pc. Nothing ever connects, so the
    // states go straight from "new" to "closed".
    std::vector<std::string> connection_states() const override {
        if (closed_)
            return context_.single_pc ? std::vector<std::string>{"closed"}
                                      : std::vector<std::string>{"closed", "closed"};
        return context_.single_pc ? std::vector<std::string>{"new"} : std::vector<std::string>{"new", "new"};
    }
    // Closing a single connection leaves the reported states as they were; only close() changes
    // them.
    void close_connection(int) override {}
    void close() override { closed_ = true; }
    // False tells the caller that the channel is not open, which holds here for every kind.
    bool send_data(DataKind, std::span<const std::uint8_t>) override { return false; }
    std::shared_ptr<MediaSource> published_media(const std::string&) override { return nullptr; }
    void forward(const std::string&, std::shared_ptr<MediaSource>, Forwarding) override {}
    void stop_forwarding(const std::string&) override {}
    void set_forward_picture(const std::string&, PictureWanted) override {}

private:
    MediaPeerContext context_;
    bool closed_ = false;
};

class SignallingOnlyBackend final : public MediaBackend {
public:
    // Each call makes a separate peer that takes over the context given to it.
    std::unique_ptr<MediaPeer> create(MediaPeerContext context) override {
        return std::make_unique<SignallingOnlyPeer>(std::move(context));
    }
};

}  // namespace

std::unique_ptr<MediaBackend> make_signalling_only_backend() { return std::make_unique<SignallingOnlyBackend>(); }

}  // namespace oru::media_server
