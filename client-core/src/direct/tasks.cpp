// What a direct call asks of the service besides the join: the lease and its renewal
// (which also drives the pairs' connect deadlines), the pairs' signals and the leave;
// and the sink through which the direct voice engine hands back its offers, answers,
// candidates and connection changes. Failures are logged, never shown.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "oru/base/log.hpp"
#include "oru/base/task.hpp"
#include "oru/client_core/client.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/client_core/log_text.hpp"
#include "oru/client_core/signal_body.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/codec/voice/grants.hpp"
#include "oru/json/writer.hpp"
#include "oru/wire/gateway.hpp"
#include "../parts/media_access.hpp"
#include "direct_log.hpp"

namespace oru::client_core {

namespace m = oru::model;
namespace asio = boost::asio;
using Clock = DirectClock;

namespace {

std::uint64_t current_generation(Client& client) { return voice_media(client).direct_generation; }

}  // namespace

std::string_view direct_signal_kind_name(m::DirectSignalKind kind) {
    static constexpr std::string_view names[] = {"Open",      "Offer",  "Answer", "Candidate", "Restart",
                                                 "Connected", "Failed", "Close",  "Unknown"};
    const auto i = static_cast<std::size_t>(kind);
    return i < std::size(names) ? names[i] : "Unknown";
}

std::string direct_signal_body(m::DirectSignalKind kind, const std::optional<std::string>& data,
                               std::optional<m::DirectCloseReason> reason) {
    return signal_body(kind, data, reason);
}

bool direct_renewal_retryable(const m::ClientError& error) {
    const auto* api = error.api();
    if (!api) return true;
    if (api->is<m::ApiError::RateLimited>() || api->is<m::ApiError::UploadsBusy>() || api->is<m::ApiError::Internal>())
        return true;
    const auto* unknown = api->get_if<m::ApiError::Unknown>();
    if (!unknown) return false;
    const auto code = unknown->code;
    // Without the wait to honour, a rate limit is not worth hammering.
    if (code == 42900 || code == 42902) return false;
    if (code >= 40800 && code <= 40899) return true;
    return code >= 50000 && code != 50301 && code != 50304;
}

asio::awaitable<std::expected<m::DirectVoiceRoom, m::ClientError>> renew_direct_lease(
    RestHandle handle, Snowflake channel_id, std::optional<Snowflake> connection_id) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    if (connection_id) {
        w.key("connectionId");
        w.string(std::to_string(connection_id->value));
    }
    w.end_object();
    co_return co_await rest_get_json<m::DirectVoiceRoom>(
        std::move(handle), "PUT", fmt::format("/v1/channels/{}/voice/direct", channel_id.value), std::move(body));
}

asio::awaitable<std::expected<void, m::ClientError>> direct_voice_request(RestHandle handle, Snowflake channel_id,
                                                                          std::optional<Snowflake> connection_id) {
    const auto suffix = connection_id ? fmt::format("?connectionId={}", connection_id->value) : std::string();
    co_return co_await rest_send(std::move(handle), "DELETE",
                                 fmt::format("/v1/channels/{}/voice/direct{}", channel_id.value, suffix));
}

asio::awaitable<std::expected<void, m::ClientError>> post_direct_signal(RestHandle handle, Snowflake pair_id,
                                                                        m::DirectSignalKind kind,
                                                                        std::optional<std::string> data,
                                                                        std::optional<m::DirectCloseReason> reason) {
    co_return co_await rest_send(std::move(handle), "POST", fmt::format("/v1/voice/direct/{}", pair_id.value),
                                 direct_signal_body(kind, data, reason));
}

asio::awaitable<void> leave_direct_voice_task(RestHandle handle, std::optional<Snowflake> connection_id,
                                              Snowflake channel_id, std::string area) {
    const auto token = handle.token;
    auto left = co_await direct_voice_request(std::move(handle), channel_id, connection_id);
    if (!left) base::logger(area)->debug("direct voice: leaving failed: {}", server_error_for_log(left.error(), token));
}

asio::awaitable<void> direct_lease_renewal_task(std::weak_ptr<Client> weak, std::uint64_t generation,
                                                DirectTimings timings) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last_renewal = Clock::now();
    auto next_tick = Clock::now();
    for (;;) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
        // Missed ticks are skipped, not made up.
        next_tick = std::max(next_tick + timings.tick, Clock::now());
        auto client = weak.lock();
        if (!client || current_generation(*client) != generation) co_return;
        expire_direct_pairs(client);
        struct Due {
            std::chrono::seconds period;
            std::optional<Snowflake> connection_id;
            Snowflake channel_id;
            bool fresh_list_wanted;
        };
        const auto now = Clock::now();
        std::optional<Due> due;
        if (const auto& call = voice_media(*client).direct_call)
            due = Due{call->record.renewal_period, call->record.connection_id, call->channel_id,
                      call->record.table.wants_fresh_list(now)};
        if (!due) continue;
        // A kept offer is answered only once a list opens its pair, and it lives no
        // longer than a pair may take to connect: its list is asked for each time a
        // retry would be, not a whole period after the last one, while the offer lives
        // (the service may not yet have seen the member whose place it takes leave),
        // a few times for each member.
        const auto since = now - last_renewal;
        if (since < due->period && !(due->fresh_list_wanted && since >= timings.retry_after)) continue;
        last_renewal = now;
        auto handle = client->session_rest_handle();
        if (!handle) continue;
        // The list counts for the members whose kept offers wait for it, so that one
        // whose offers no list opens stops asking for more before the period.
        if (auto& call = voice_media(*client).direct_call) call->record.table.fresh_list_asked(now);
        client.reset();  // not held across the request
        const auto token = handle->token;
        auto renewed = co_await renew_direct_lease(std::move(*handle), due->channel_id, due->connection_id);
        client = weak.lock();
        if (!client) co_return;
        if (renewed) {
            // `now` was taken before the request went out: a pair opened after it may be
            // missing from the reply only because the reply is older.
            if (current_generation(*client) == generation) sync_direct_pairs(client, renewed->pairs, now);
            continue;
        }
        const auto text = server_error_for_log(renewed.error(), token);
        if (direct_renewal_retryable(renewed.error())) {
            direct_voice_log()->debug("direct voice: renewing failed: {}", text);
            const auto back = due->period - timings.retry_after;
            last_renewal = back.count() > 0 ? Clock::now() - back : Clock::now();
            continue;
        }
        direct_voice_log()->warn("direct voice: renewing failed: {}", text);
        // The server no longer holds the call: voice control joins again.
        if (current_generation(*client) == generation) {
            if (auto* session = VoiceSession::of(*client)) {
                const auto connection = session_state(*session).connection_generation;
                (void)base::spawn_detached(client->executor(),
                                           session->rejoin_voice(client, connection, "DirectLeaseRefused"),
                                           "client_core::direct_voice", "rejoining after a refused lease");
            }
        }
        co_return;
    }
}

namespace {

asio::awaitable<void> send_engine_signal_task(std::shared_ptr<Client> client, Snowflake pair_id,
                                              m::DirectSignalKind kind, std::string data) {
    auto handle = client->session_rest_handle();
    std::expected<void, m::ClientError> sent = std::unexpected(m::ClientError::not_signed_in());
    std::optional<std::string> token;
    if (handle) {
        client.reset();
        token = handle->token;
        sent = co_await post_direct_signal(std::move(*handle), pair_id, kind, std::move(data), std::nullopt);
    }
    if (!sent)
        base::logger("client_core::direct_media")
            ->debug("direct voice: sending {} for {} failed: {}", direct_signal_kind_name(kind), pair_id.value,
                    server_error_for_log(sent.error(), token));
}

class ClientMediaSink final : public DirectMediaSink {
public:
    ClientMediaSink(std::weak_ptr<Client> client, asio::any_io_executor executor)
        : client_(std::move(client)), executor_(std::move(executor)) {}

    void send_offer(std::uint64_t pair_id, std::string sdp) override {
        send(pair_id, m::DirectSignalKind::offer, std::move(sdp));
    }
    void send_answer(std::uint64_t pair_id, std::string sdp) override {
        send(pair_id, m::DirectSignalKind::answer, std::move(sdp));
    }
    void send_candidate(std::uint64_t pair_id, std::string candidate) override {
        send(pair_id, m::DirectSignalKind::candidate, std::move(candidate));
    }
    void pair_connected(std::uint64_t pair_id) override {
        if (!client_.lock()) return;
        asio::post(executor_, [weak = client_, pair_id] {
            if (auto client = weak.lock()) direct_pair_connected(client, Snowflake{pair_id});
        });
    }
    void pair_lost(std::uint64_t pair_id) override {
        if (!client_.lock()) return;
        asio::post(executor_, [weak = client_, pair_id] {
            if (auto client = weak.lock()) direct_pair_lost(client, Snowflake{pair_id});
        });
    }

private:
    void send(std::uint64_t pair_id, m::DirectSignalKind kind, std::string text) {
        auto client = client_.lock();
        if (!client) return;
        (void)base::spawn_detached(
            executor_, send_engine_signal_task(std::move(client), Snowflake{pair_id}, kind, std::move(text)),
            "client_core::direct_media", "sending a direct voice signal");
    }

    std::weak_ptr<Client> client_;
    asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<DirectMediaSink> make_direct_media_sink(std::weak_ptr<Client> client, asio::any_io_executor executor) {
    return std::make_shared<ClientMediaSink>(std::move(client), std::move(executor));
}

}  // namespace oru::client_core
