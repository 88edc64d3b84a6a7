#pragma once

// The stand-in media server running in the test process on its own thread, with a
// fresh key, and a small blocking HTTP client for its control API.

#include "server.hpp"

#include "oru/json/value.hpp"
#include "oru/media_token/token.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace oru::media_server::testing {

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

class MediaServerFixture {
public:
    // Without a backend the participants take part in signalling only. The server runs
    // in test mode unless `test_mode` is false.
    explicit MediaServerFixture(ServerConfig config = {}, std::unique_ptr<MediaBackend> backend = nullptr,
                                bool test_mode = true);
    ~MediaServerFixture();

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    unsigned short port() const { return port_; }
    std::string token(const std::string& room, const std::string& identity, const std::string& name = "") const;
    const media_token::Key& key() const { return key_; }

    // A token for the issuer's change of what a member in a room may publish (the
    // sources it may still publish; none: nothing), issued now.
    std::string rights_token(const std::string& room, const std::string& identity,
                             const std::vector<std::string>& sources) const;
    // Posts that change to the server; its status.
    unsigned change_rights(const std::string& room, const std::string& identity,
                           const std::vector<std::string>& sources) const;

    HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                      const std::string& bearer = {}) const;
    // POSTs a control request; fails the test on a status other than 200.
    json::Value control(const std::string& what, const std::string& body = "{}") const;
    json::Value participants() const { return control_get("participants"); }
    json::Value control_get(const std::string& what) const;
    // The participant record of an identity in the control API's list, or null.
    json::Value participant(const std::string& identity) const;
    // Waits (bounded) until `check` holds for the participant list.
    bool wait_for(const std::function<bool(const json::Value&)>& check) const;

private:
    media_token::Key key_;
    boost::asio::io_context io_;
    std::shared_ptr<Server> server_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace oru::media_server::testing
