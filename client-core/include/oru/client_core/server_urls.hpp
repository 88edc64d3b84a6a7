#pragma once

// Server addresses: which attachment addresses belong to the signed-in server, the
// origins under which the same server was known before or after a move, and which
// media server addresses a voice grant may point at.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oru::client_core {

// The path of an absolute address with its dot segments ("." and "..", also written
// with "%2e"/"%2E") resolved; query and fragment are kept as they are.
[[nodiscard]] std::string remove_dot_segments(std::string_view path);

// The address written onto `base` when, after `base` or one of `further` (tried in that
// order, compared byte for byte), it continues with "/v1/attachments/"; none otherwise.
// An address whose path still holds a dot segment is never an attachment address.
[[nodiscard]] std::optional<std::string> rebase_attachment_url(std::string_view address, std::string_view base,
                                                               const std::vector<std::string>& further);

// For each move (earlier, later) whose addresses both parse: the earlier address when
// the later one is `base`, else the later one when the earlier one is `base`.
[[nodiscard]] std::vector<std::string> alternate_server_origins(
    const std::vector<std::pair<std::string, std::string>>& moves, std::string_view base);

// An attachment address from a message (relative ones are taken onto `base`), parsed,
// its dot segments resolved, then rebased; none when it is not an attachment of `base`.
[[nodiscard]] std::optional<std::string> resolve_server_url(std::string_view base,
                                                            const std::vector<std::string>& further,
                                                            std::string_view address);

// Whether the client may connect to the media server at `media_url` (white space
// around it ignored): an absolute address with a host, by wss or https, or by ws or
// http only when the service at `base` is itself reached without TLS.
[[nodiscard]] bool voice_server_url(std::string_view base, std::string_view media_url);

}  // namespace oru::client_core
