#pragma once

// A peer's flood of remote candidates, and the check that it holds nobody up: the
// runtime's thread runs other work meanwhile and ending the flooded session is quick.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace oru::testing {

// The `i`th candidate of the flood: each a host candidate of its own.
inline std::string flood_candidate(int i) {
    return fmt::format(R"({{"candidate":"candidate:{} 1 udp 2122260223 10.{}.{}.1 {} typ host","sdpMid":"0",)"
                       R"("sdpMLineIndex":0}})",
                       i, i / 250, i % 250, 10000 + i);
}

// After the flood: a task posted to `io` runs within 10 s, and `end` (ending the
// session and waiting for the engine) returns within 10 s.
template <class End>
void expect_answering_after_flood(boost::asio::io_context& io, End end) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    auto other = std::make_shared<std::promise<void>>();
    boost::asio::post(io, [other] { other->set_value(); });
    EXPECT_EQ(other->get_future().wait_for(10s), std::future_status::ready) << "the runtime's thread is held";
    end();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("ending the session after the flood took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 10s);
}

}  // namespace oru::testing
