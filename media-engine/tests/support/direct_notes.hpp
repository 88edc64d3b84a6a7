#pragma once

// What a direct call's media told the client, as notes: its offers and answers, and
// its pairs connected or lost.

#include <cstdint>
#include <string>

#include "oru/client_core/direct.hpp"
#include "notes.hpp"

namespace oru::testing {

class DirectNotes final : public client_core::DirectMediaSink, public Notes {
public:
    void send_offer(std::uint64_t pair, std::string) override { note("offer " + std::to_string(pair)); }
    void send_answer(std::uint64_t pair, std::string) override { note("answer " + std::to_string(pair)); }
    void send_candidate(std::uint64_t, std::string) override {}
    void pair_connected(std::uint64_t pair) override { note("connected " + std::to_string(pair)); }
    void pair_lost(std::uint64_t pair) override { note("lost " + std::to_string(pair)); }
};

}  // namespace oru::testing
