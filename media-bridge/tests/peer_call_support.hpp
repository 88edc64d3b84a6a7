#pragma once

// Two connections of one process in a call: each side's events, candidates trickled
// both ways, and a picture sent until the other side shows it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "call_support.hpp"
#include "oru/webrtc_binding/peer_connection.hpp"
#include "oru/webrtc_binding/streams.hpp"

namespace oru::test {

namespace wb = webrtc_binding;
namespace asio = boost::asio;

// One side of the call. Candidates that arrive before the remote description are
// held back and added after it, in order.
struct Side {
    explicit Side(wb::PeerConnection connection) : pc(std::move(connection)) {}
    wb::PeerConnection pc;
    Signal signal;
    wb::PeerConnectionState state = wb::PeerConnectionState::New;
    std::vector<wb::DataChannel> remote_channels;
    std::vector<wb::TrackEvent> tracks;
};

inline void pair_candidates(Loop& loop, Side& from, Side& to, std::shared_ptr<std::atomic<bool>> remote_set,
                            std::shared_ptr<std::vector<wb::IceCandidate>> pending, std::shared_ptr<std::mutex> mutex) {
    from.pc.on_ice_candidate([&loop, &to, remote_set, pending, mutex](wb::IceCandidate candidate) {
        std::lock_guard lock(*mutex);
        if (!remote_set->load()) {
            pending->push_back(std::move(candidate));
            return;
        }
        asio::co_spawn(
            loop.io,
            [&to, candidate]() -> asio::awaitable<void> {
                auto added = co_await to.pc.add_ice_candidate(candidate);
                EXPECT_TRUE(added.has_value()) << added.error().text();
            },
            asio::detached);
    });
}

struct FrameSink final : wb::bridge::VideoSink {
    void on_frame(const wb::VideoFrame& frame) override {
        const auto& b = *frame.i420();
        const auto mid = [&](int plane) {
            return b.data(plane)[static_cast<std::size_t>(b.rows(plane) / 2) * b.stride(plane) + b.stride(plane) / 2];
        };
        signal.update([&] {
            ++frames;
            width = b.width();
            height = b.height();
            y = mid(0);
            u = mid(1);
            v = mid(2);
        });
    }
    Signal signal;
    int frames = 0, width = 0, height = 0, y = 0, u = 0, v = 0;
};

// Trickled candidates both ways; those that come before the remote description wait
// and are added, in order, once it is set.
struct Pairing {
    Pairing(Loop& loop, Side& a, Side& b) {
        pair_candidates(loop, a, b, b_remote, a_pending, a_mutex);  // a's candidates go to b
        pair_candidates(loop, b, a, a_remote, b_pending, b_mutex);
    }
    asio::awaitable<void> flush(Side& a, Side& b) {
        for (auto [remote, pending, mutex, target] :
             {std::tuple{a_remote, b_pending, b_mutex, &a}, std::tuple{b_remote, a_pending, a_mutex, &b}}) {
            std::vector<wb::IceCandidate> held;
            {
                std::lock_guard lock(*mutex);
                remote->store(true);
                held.swap(*pending);
            }
            for (auto& c : held) {
                auto added = co_await target->pc.add_ice_candidate(c);
                EXPECT_TRUE(added.has_value()) << added.error().text();
            }
        }
    }
    std::shared_ptr<std::atomic<bool>> a_remote = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> b_remote = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::vector<wb::IceCandidate>> a_pending = std::make_shared<std::vector<wb::IceCandidate>>();
    std::shared_ptr<std::vector<wb::IceCandidate>> b_pending = std::make_shared<std::vector<wb::IceCandidate>>();
    std::shared_ptr<std::mutex> a_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::mutex> b_mutex = std::make_shared<std::mutex>();
};

// Feeds a red 320x180 picture at 30 frames a second until the sink shows that size.
template <typename Camera>
inline bool send_red_until_seen(Camera& camera, FrameSink& sink) {
    auto picture = wb::I420Buffer::create(320, 180);
    std::fill_n(picture->data(0), 320 * 180, 81);  // red in limited range
    std::fill_n(picture->data(1), 160 * 90, 90);
    std::fill_n(picture->data(2), 160 * 90, 240);
    std::atomic<bool> stop{false};
    std::thread frames([&] {
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            camera.on_captured_frame({picture, 0, 0, 0});
            next += 33ms;
            std::this_thread::sleep_until(next);
        }
    });
    // The first pictures of a call may be starved grey while the bitrate ramps up: wait for red.
    const bool arrived = sink.signal.wait(
        [&] {
            return sink.width == 320 && sink.height == 180 && std::abs(sink.y - 81) <= 12 &&
                   std::abs(sink.v - 240) <= 12;
        },
        30s);
    stop = true;
    frames.join();
    return arrived;
}

// The codec of the first payload type on the video line.
inline std::string first_video_codec(const std::string& sdp) {
    const auto m = sdp.find("m=video ");
    if (m == std::string::npos) return {};
    std::istringstream words(sdp.substr(m, sdp.find('\n', m) - m));
    std::string skip, pt;
    words >> skip >> skip >> skip >> pt;
    const auto map = sdp.find("a=rtpmap:" + pt + " ", m);
    if (map == std::string::npos) return {};
    const auto start = map + 10 + pt.size();
    return sdp.substr(start, sdp.find('/', start) - start);
}

}  // namespace oru::test
