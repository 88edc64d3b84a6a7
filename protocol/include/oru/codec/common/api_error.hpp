#pragma once

// The error object every failure reaches the front end as: the rejection of a failing
// command, the data of the "error" event and the `error` of the "messageFailed" event.
// A local client error gives {"code", "message"}; a service error gives the service's
// error body rebuilt from it, each extra key only when the error carries it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oru/codec/account/account.hpp"
#include "oru/json/error.hpp"
#include "oru/json/record.hpp"
#include "oru/json/value.hpp"
#include "oru/json/writer.hpp"
#include "oru/model/common/api_error.hpp"
#include "oru/model/common/client_error.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::FieldError)
// Read from the body of a refused request; written with every optional key left out
// when none (`errors` when empty, `guildIds` kept when empty).
ORU_JSON_DECLARE_RECORD(oru::model::ErrorBody)

namespace oru::codec {

// The error reply as JSON text, keys in the written order: code, message,
// retryAfterMs, key, errors, verification, otherDevice, deletionDueAt, guildIds.
void write_error_reply_json(json::Writer& w, const model::ClientError& error);

// The same keys as a value tree (whose objects list their keys sorted).
[[nodiscard]] json::Value error_reply_to_value(const model::ClientError& error);

// {"code", "message"} as a value tree.
[[nodiscard]] json::Value code_message_to_value(std::uint32_t code, std::string_view message);

// A failing command's rejection: a client error's reply, or a command-layer error's
// {"code", "message"}.
[[nodiscard]] json::Value command_error_to_value(const model::CommandError& error);

// The data of the "messageFailed" event: {"nonce", "error"}.
void write_message_failed_json(json::Writer& w, std::string_view nonce, const model::ClientError& error);

// The number of a member of the error body by its name, in the order code 0, message
// 1, retryAfterMs 2, key 3, errors 4, verification 5, otherDevice 6, deletionDueAt 7,
// guildIds 8; any other name is 9, a member to pass over. Exact; never fails.
[[nodiscard]] std::size_t error_body_member(std::string_view name);

// A reply that did not read: the client error Protocol with the reader's whole text.
[[nodiscard]] model::ClientError protocol_error(const json::JsonError& error);

}  // namespace oru::codec
