// The signed-in session's slot, generation numbers, HTTP client and connection state.

#include "oru/client_core/parts/session_part.hpp"

namespace oru::client_core {

namespace m = oru::model;

// Holds the slot for the signed-in session and the generation number by which other code tells
// whether its work still belongs to that session. A number comes from next_generation, install
// fills the slot and take empties it; lookups answer with nothing or an error when the slot is
// empty or the generation differs. The slot itself has no lock here, while http_ is guarded by its
// mutex. Gateway commands are dropped when there is no open channel.
void SignedInSession::send_gateway_command(GatewayCommand command) const {
    if (gateway_commands && !gateway_commands->is_closed()) (void)gateway_commands->send(command);
}

std::shared_ptr<SignedInSession> SessionPart::current() const { return session_; }

std::optional<std::uint64_t> SessionPart::current_generation() const {
    if (!session_) return std::nullopt;
    return session_->generation;
}

std::optional<std::string> SessionPart::server_url() const {
    if (!session_) return std::nullopt;
    return session_->server_url;
}

std::expected<RestHandle, m::ClientError> SessionPart::rest_handle() const {
    if (!session_) return std::unexpected(m::ClientError::not_signed_in());
    return session_->rest;
}

std::optional<RestHandle> SessionPart::rest_handle_for(std::uint64_t generation) const {
    if (!session_ || session_->generation != generation) return std::nullopt;
    return session_->rest;
}

// The receiver comes from the same session as the handle, so an upload can end when that session
// stops.
std::expected<std::pair<RestHandle, base::WatchReceiver<bool>>, m::ClientError> SessionPart::upload_handle() const {
    if (!session_) return std::unexpected(m::ClientError::not_signed_in());
    return std::make_pair(session_->rest, session_->stop.subscribe());
}

void SessionPart::send_gateway_command(GatewayCommand command) const {
    if (session_) session_->send_gateway_command(command);
}

std::shared_ptr<HttpClient> SessionPart::http() const {
    std::lock_guard lock(http_mutex_);
    return http_;
}

void SessionPart::replace_http(std::shared_ptr<HttpClient> fresh) {
    {
        std::lock_guard lock(http_mutex_);
        http_ = fresh;
    }
    if (!session_) return;
    // The session's handle keeps its own pointer to the client, so it is swapped too; handles
    // copied out earlier keep the old one.
    session_->rest.http = std::move(fresh);
}

std::uint64_t SessionPart::next_generation() {
    // fetch_add returns the value before the increment: from 0 the first generation is 1, which
    // leaves 0 to mean no session.
    const std::uint64_t generation = generation_.fetch_add(1) + 1;
    ++changes_;
    return generation;
}

std::shared_ptr<SignedInSession> SessionPart::install(std::shared_ptr<SignedInSession> session) {
    current_generation_ = session ? session->generation : 0;
    return std::exchange(session_, std::move(session));
}

std::shared_ptr<SignedInSession> SessionPart::take(std::optional<std::uint64_t> generation) {
    // Without a number any session is taken. With one, a late sign-out for generation 3 leaves
    // generation 4 in place.
    if (!session_ || (generation && session_->generation != *generation)) return nullptr;
    current_generation_ = 0;
    return std::exchange(session_, nullptr);
}

m::ConnectionStatus SessionPart::connection() const { return connection_; }

bool SessionPart::set_connection(std::uint64_t generation, m::ConnectionStatus status) {
    // A late report from an earlier session must not overwrite the state of the current one.
    if (!session_ || session_->generation != generation) return false;
    const bool changed = !(connection_ == status);
    connection_ = status;
    return changed;
}

void SessionPart::set_offline() { connection_ = m::ConnectionStatus{m::GatewayConnectionState::offline, std::nullopt}; }

}  // namespace oru::client_core
