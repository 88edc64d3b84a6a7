#pragma once

// How one stand-in tells the other of something: a JSON body posted to a plain
// "http://host:port/path" address (loopback between the two), bounded in time. The
// body carries a token signed with the shared key, so the receiver knows the sender.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace oru::media_token {

// The answer's status, or why there was none.
[[nodiscard]] boost::asio::awaitable<std::expected<unsigned, std::string>> post_json(
    boost::asio::any_io_executor executor, std::string address, std::string body,
    std::chrono::milliseconds bound = std::chrono::seconds(5));

}  // namespace oru::media_token
