// A connect whose upgrades fail: which paths it tries, what it logs on the way, and how
// the validate request's answer (or its silence) decides the error the caller gets.

#include "oru/room/signal_client/client.hpp"

#include "fake_transport.hpp"

#include "../../../base/tests/async_support.hpp"
#include "../../rtc_engine/tests/log_capture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace oru::room::signal_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every upgrade fails with the next error of its script; the URLs asked for are kept.
class RefusingConnector final : public WebSocketConnector {
public:
    // The script is copied into the connector's own deque, so connect can use it up while the row
    // it came from keeps its list.
    explicit RefusingConnector(std::vector<TransportError> script) : script_(script.begin(), script.end()) {}
    asio::awaitable<std::expected<std::shared_ptr<WebSocketConnection>, TransportError>> connect(
        std::string url, HeaderList, std::uint64_t) override {
        // Recorded before the script is looked at, so an upgrade beyond the script still shows up
        // in the count the test checks.
        urls.push_back(std::move(url));
        // An upgrade past the end of the script gets an error of its own, because front and
        // pop_front on an empty deque are undefined.
        if (script_.empty()) co_return std::unexpected(TransportError{transport_error::Other{"no more upgrades"}});
        auto next = script_.front();
        script_.pop_front();
        co_return std::unexpected(std::move(next));
    }
    std::vector<std::string> urls;

private:
    std::deque<TransportError> script_;
};

// The validate endpoint, answering as a test sets it.
class ValidateStandIn final : public HttpClient {
public:
    asio::awaitable<std::expected<HttpResponse, TransportError>> request(HttpMethod, std::string url, HeaderList,
                                                                         std::optional<Bytes>) override {
        // Kept before the wait, so a request the caller stops waiting for still counts: the row
        // with the 600ms delay also expects one validate URL.
        urls.push_back(std::move(url));
        // With a zero delay the answer comes without a timer. Otherwise the coroutine suspends on
        // its executor, which leaves the caller's own time bound free to run out first.
        if (delay.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return HttpResponse{.status = status, .headers = {}, .body = Bytes(reply.begin(), reply.end())};
    }
    // A plain 16-bit number with no range check, so a test can answer with 99 or 1000, which are
    // no HTTP statuses.
    std::uint16_t status = 200;
    std::string reply;
    std::chrono::milliseconds delay{0};
    std::vector<std::string> urls;
};

// The stand-in in the process-wide HTTP slot for one test case only.
class ScopedHttpClient {
public:
    // registered_ is initialised by a call that reads client_, so client_ has to stay declared
    // before it.
    explicit ScopedHttpClient(std::shared_ptr<HttpClient> client)
        : client_(std::move(client)), registered_(register_http_client(client_)) {}
    ~ScopedHttpClient() {
        // A guard whose registration was turned down leaves the slot as it found it.
        if (registered_) (void)unregister_http_client(client_);
    }
    // A copy would unregister the same client a second time when it is destroyed.
    ScopedHttpClient(const ScopedHttpClient&) = delete;
    ScopedHttpClient& operator=(const ScopedHttpClient&) = delete;
    bool registered() const { return registered_; }

private:
    std::shared_ptr<HttpClient> client_;
    bool registered_;
};

TEST(ConnectPath, FailedUpgradesAreLoggedAndTheValidateAnswerDecidesTheError) {
    namespace te = transport_error;
    const TransportError refused{te::Connection{"refused"}};
    const TransportError not_found{te::Http{404}};
    // These texts are looked up as substrings of the captured log, level word included, so a
    // change to the client's wording or to an error's debug form has to be repeated here.
    constexpr auto v0_failed = "warning signal connection failed on v0 path: Connection(\"refused\")";
    constexpr auto v1_failed = "warning signal connection failed on v1 path: Handshake { status: 404 }";
    constexpr auto falling_back = "warning v1 path not found (404), falling back to v0 path";
    // A validate status outside the HTTP range comes out as Server(502) with the reply as its
    // text, and a 401 as Client(401). A 200, or an answer that comes too late, leaves the error of
    // the last upgrade standing: in the fourth row that is the v0 refusal, not the earlier v1 404.
    const struct {
        const char* what;
        bool single_pc;
        std::vector<TransportError> upgrades;
        std::uint16_t validate_status;
        std::chrono::milliseconds validate_delay;
        std::string error;               // the caller's error, in its debug form
        std::vector<std::string> lines;  // the connect's log lines, in order
    } cases[] = {
        {"validate answers status 99", false, {refused}, 99, 0ms, "Server(502, \"why\")", {v0_failed}},
        {"validate answers status 1000", false, {refused}, 1000, 0ms, "Server(502, \"why\")", {v0_failed}},
        {"validate answers 503 after its bound", false, {refused}, 503, 600ms, "Connection(\"refused\")", {v0_failed}},
        {"v1 not found, v0 refused, validate 200",
         true,
         {not_found, refused},
         200,
         0ms,
         "Connection(\"refused\")",
         {v1_failed, falling_back, "error v0 fallback also failed: Connection(\"refused\")"}},
        {"v1 not found, v0 not found, validate 401",
         true,
         {not_found, not_found},
         401,
         0ms,
         "Client(401, \"why\")",
         {v1_failed, falling_back, "error v0 fallback also failed: Handshake { status: 404 }"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture and both registrations live for one pass of the loop. Their destructors free
        // the process-wide slots before the next row registers, also when an ASSERT returns early.
        rtc_engine::LogCapture lines("signal_client");
        const auto connector = std::make_shared<RefusingConnector>(c.upgrades);
        const testing::ScopedConnector registration(connector);
        ASSERT_TRUE(registration.registered()) << "another connector was left registered";
        const auto validate = std::make_shared<ValidateStandIn>();
        const ScopedHttpClient validating(validate);
        ASSERT_TRUE(validating.registered()) << "another HTTP client was left registered";
        // The answer is set before the connect starts, since request reads these fields while the
        // connect runs.
        validate->status = c.validate_status;
        validate->reply = "why";
        validate->delay = c.validate_delay;
        SignalOptions options;
        options.single_pc_mode = c.single_pc;
        // The late row depends on the order of three numbers: this 200ms bound, the 500ms allowed
        // for the whole connect, and the 600ms the answer takes. Waiting for the answer would
        // overrun the 500ms.
        options.timings.validate = 200ms;
        asio::io_context io;
        const auto started = std::chrono::steady_clock::now();
        // The options go in as a parameter, so they live in the coroutine's frame. Both outcomes
        // become a string, and an unexpected success fails the comparison as "connected".
        const auto error = oru::test::run(io, [](SignalOptions options) -> asio::awaitable<std::string> {
            auto connected = co_await signal_connect("ws://validate.test", "token", std::move(options));
            co_return connected ? std::string("connected") : connected.error().debug();
        }(std::move(options)));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(error, c.error);
        // A validate that does not answer within its bound is not waited for.
        EXPECT_LT(took, 500ms);

        // One upgrade per path tried: v1 first when asked for, v0 only after its 404.
        ASSERT_EQ(connector->urls.size(), c.single_pc ? 2u : 1u);
        // The first URL has the v1 path exactly when single_pc is set.
        EXPECT_EQ(connector->urls.front().find("/rtc/v1?") != std::string::npos, c.single_pc) << connector->urls[0];
        EXPECT_EQ(connector->urls.back().find("/rtc?"), std::string("ws://validate.test").size())
            << connector->urls.back();
        // The validate request asks about the last path tried.
        ASSERT_EQ(validate->urls.size(), 1u);
        // rfind with position 0 can match only at the start, which makes this a prefix check. The
        // scheme has changed from ws to http.
        EXPECT_EQ(validate->urls[0].rfind("http://validate.test/rtc/validate?", 0), 0u) << validate->urls[0];

        const auto text = lines.text();
        std::size_t at = 0;
        for (const auto& line : c.lines) {
            // Each search starts where the previous line was found, so a line that was logged
            // earlier than its predecessor is not found.
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        }
        // One even when two upgrades fail: the v0 failure after a fallback is logged with the "v0
        // fallback also failed" wording instead.
        EXPECT_EQ(lines.count("signal connection failed on"), 1u) << text;
        EXPECT_EQ(lines.count("falling back to v0 path"), c.single_pc ? 1u : 0u) << text;
        EXPECT_EQ(lines.count("v0 fallback also failed"), c.single_pc ? 1u : 0u) << text;
    }
}

}  // namespace
}  // namespace oru::room::signal_client
