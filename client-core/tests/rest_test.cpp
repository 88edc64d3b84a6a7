// Refused replies turned into the service's errors.

#include <gtest/gtest.h>

#include "oru/client_core/rest.hpp"

namespace cc = oru::client_core;
namespace m = oru::model;

TEST(ApiErrorFromReply, RecordOrStatusFallback) {
    auto unknown = [](std::uint32_t code, std::string text) {
        return m::ClientError::from_api(m::ApiError(m::ApiError::Unknown{code, std::move(text)}));
    };
    struct Case {
        unsigned status;
        std::string body;
        m::ClientError want;
    } cases[] = {
        {404, R"({"code":40400,"message":"not found"})", m::ClientError::from_api(m::ApiError(m::ApiError::NotFound{}))},
        {404, " \r\n{\"code\":40400,\"message\":\"not found\"}\t\n", m::ClientError::from_api(m::ApiError(m::ApiError::NotFound{}))},
        {404, "<html><body>Not here</body></html>", unknown(40400, "Not Found")},
        {502, "", unknown(50200, "Bad Gateway")},
        {599, "", unknown(59900, "error")},
        {500, R"({"code":40400,"message":"not found"} and more)", unknown(50000, "Internal Server Error")},
        {503, R"({"message":"no code"})", unknown(50300, "Service Unavailable")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cc::api_error_from_reply(c.status, c.body), c.want)
            << c.status << " " << c.body << ": " << m::debug_string(cc::api_error_from_reply(c.status, c.body));
}
