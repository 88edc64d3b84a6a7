#pragma once

// A text that a server or a peer chose (an error's message, a frame's fault, a close's
// reason), made fit for one log line without the token of the request it answers.

#include <optional>
#include <string>
#include <string_view>

#include "oru/model/common/client_error.hpp"

namespace oru::client_core {

// How the text reaches the log: as the server sent it, as a debug form whose quoted
// strings show a backslash as two already (doubling it again would show four), or as a
// JSON reader's fault, whose quoted strings (`string "…"`) come escaped while the rest
// (the names it puts between backticks) is as the server sent it.
enum class LogTextForm { raw, debug_form, reader_fault };

// `text` made fit for one log line: `token` (of 8 bytes or more), should the server echo
// it, becomes a mark; control characters (C0, DEL and C1), the line and paragraph
// separators, the bidirectional controls and bytes that are not UTF-8 are written as
// escapes, and a backslash of a raw text as two, so that a line break cannot start a
// forged line, an escape sequence drive the terminal nor a reordering hide what follows;
// a long text is cut, never inside the mark or a character. `token` is the one the
// request or connection carried: the session signed in when the line is written may be
// another.
[[nodiscard]] std::string server_text_for_log(std::string_view text,
                                              const std::optional<std::string>& token = std::nullopt,
                                              LogTextForm form = LogTextForm::raw);
// A request's failure as `server_text_for_log` writes it: an unexpected reply's text is
// the JSON reader's fault, escaped as such, any other as the server sent it.
[[nodiscard]] std::string server_error_for_log(const model::ClientError& error,
                                               const std::optional<std::string>& token = std::nullopt);

}  // namespace oru::client_core
