#pragma once

// The client's handle, for headers that only pass a client along: the client's own
// header (client.hpp) brings every part of the client with it.

#include <memory>

namespace oru::client_core {

class Client;
using ClientPtr = std::shared_ptr<Client>;

}  // namespace oru::client_core
