#pragma once
// What the commands that end in a signed-in session share: the reply they give, the
// handle of a request made before any session, and the sign-in itself.

#include <string>

#include "modules.hpp"
#include "oru/client_core/client_ptr.hpp"
#include "oru/client_core/rest.hpp"
#include "oru/client_core/server_urls.hpp"

namespace oru::desktop::commands {

[[nodiscard]] std::string session_info_json(const model::SessionInfo& info);
// A request handle for the server without any token: no session speaks for it.
[[nodiscard]] client_core::RestHandle anonymous(const client_core::ClientPtr& client, std::string server_url);
// The server the page names, where the configuration moves it elsewhere.
[[nodiscard]] std::expected<std::string, model::ClientError> server_for(const client_core::ClientPtr& client,
                                                                        const std::string& url);
// Completes a sign-in from the service's reply; a refusal that asks for the e-mail
// address to be confirmed keeps the ticket in the client and answers without it.
boost::asio::awaitable<CommandResult> signed_in_from(client_core::ClientPtr client, std::string server_url,
                                                     std::expected<std::string, model::ClientError> reply);

// The signed-in user's videos go as their session ends: the viewer windows close and
// the inline view hides (its tiles show what that user watched or shares).
void close_session_videos(const CommandContext& ctx);

// Signs in with the call's server, user name and password at `path` (a sign-in, or
// the restore of an account waiting for its deletion).
boost::asio::awaitable<CommandResult> sign_in_with_password(const CommandContext& ctx, const InvokeMessage& call,
                                                            std::string_view path);

}  // namespace oru::desktop::commands
