#pragma once

// An HTTP client on an event loop of the test's own, run on the test's thread until the
// task given to it ends. The configuration may be changed before the client is built.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "oru/client_core/credentials.hpp"
#include "oru/client_core/http.hpp"

#include <memory>

namespace oru::test {

struct HttpLoop {
    boost::asio::io_context io;
    client_core::ClientConfig config =
        client_core::client_config_in("Oru", "/tmp/unused", std::make_shared<client_core::MemoryCredentialStore>());

    std::shared_ptr<client_core::HttpClient> client() {
        return client_core::HttpClient::build(config, io.get_executor()).value();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.restart();
        io.run();
        return future.get();
    }
};

}  // namespace oru::test
