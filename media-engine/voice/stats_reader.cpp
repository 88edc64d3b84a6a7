#include "oru/media_engine/voice/stats_reader.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "oru/base/run_on.hpp"

namespace oru::media_engine::voice {

namespace asio = boost::asio;

asio::any_io_executor stats_executor() {
    // One thread: `run_on` needs an executor that runs one thing at a time, and one
    // stuck question only holds up the next statistics sample, never the caller.
    static asio::thread_pool pool(1);
    static const bool named = [] {
        asio::post(pool, [] { pthread_setname_np(pthread_self(), "oru-voice-stats"); });
        return true;
    }();
    (void)named;
    return pool.get_executor();
}

namespace {

asio::awaitable<std::expected<std::vector<model::rtc_stats::RtcStats>, webrtc_binding::RtcError>> ask(
    webrtc_binding::PeerConnection connection) {
    co_return co_await connection.get_stats();
}

}  // namespace

asio::awaitable<std::expected<std::vector<model::rtc_stats::RtcStats>, webrtc_binding::RtcError>> read_connection_stats(
    webrtc_binding::PeerConnection connection) {
    co_return co_await base::run_on(stats_executor(), ask(std::move(connection)));
}

}  // namespace oru::media_engine::voice
