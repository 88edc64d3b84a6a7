#pragma once

// Set-ups the attack tests share: a guild with a text channel, and a plain TCP
// connection for requests no well-behaved HTTP client sends.

#include "fixture.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace oru::chat::testing {

struct Hall {
    std::string guild;
    std::string channel;  // its first text channel
};
Hall make_hall(HttpClient& http, const Account& owner, const std::string& name = "Hall");
void invite(HttpClient& http, const Hall& hall, const Account& owner, const Account& who);
// Posts a message and gives its id.
std::string post_text(HttpClient& http, const std::string& channel, const Account& who, const std::string& text);

// Raw bytes over TCP; every wait is bounded.
class RawConnection {
public:
    explicit RawConnection(const ServerProcess& server);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False when the peer no longer takes bytes.
    bool write(std::string_view bytes);
    // Reads until `marker` has arrived, the peer closes, or `within` passes, and
    // gives what arrived up to the marker (all of it without one); the next call
    // starts after it.
    std::string read_until(std::string_view marker, std::chrono::milliseconds within);
    // True when the peer closed (or reset) the connection within the time.
    bool closed_within(std::chrono::milliseconds within);
    void close();

private:
    int fd_ = -1;
    std::string got_;
};

}  // namespace oru::chat::testing
