#include "oru/media_engine/voice/stats_reader.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace oru::media_engine::voice {

namespace asio = boost::asio;

asio::awaitable<StatsRead> read_connection_stats(webrtc_binding::PeerConnection connection) {
    const auto caller = co_await asio::this_coro::executor;
    // Checked and counted in one step: of two reads of one connection started together,
    // only the first asks.
    const auto question = connection.ask_stats_unless_held(caller);
    if (!question)
        co_return std::unexpected(
            webrtc_binding::RtcError{webrtc_binding::RtcErrorKind::Internal, "get_stats still outstanding"});
    // Nothing of the read keeps the connection while its answer is awaited.
    { auto gone = std::move(connection); }
    auto answering = question->answer(stats_read_bound);
    co_return co_await std::move(answering);
}

asio::awaitable<TimedStatsRead> read_timed(webrtc_binding::PeerConnection connection) {
    auto reading = read_connection_stats(std::move(connection));
    auto stats = co_await std::move(reading);
    co_return TimedStatsRead{std::move(stats), std::chrono::steady_clock::now()};
}

}  // namespace oru::media_engine::voice
