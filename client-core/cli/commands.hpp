#pragma once

// The commands the command-line host offers, by the front end's command names and
// argument shapes. Each answers with the JSON text of its reply.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "oru/client_core/client.hpp"
#include "oru/json/value.hpp"

namespace oru::cli {

boost::asio::awaitable<std::expected<std::string, model::ClientError>> run_command(client_core::ClientPtr client,
                                                                                   std::string name,
                                                                                   json::Value args);

}  // namespace oru::cli
