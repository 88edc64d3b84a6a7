// The pairs of a direct voice call: their list, a new attempt on a pair that gave up,
// and the user's acceptance of the direct-voice notice. All three work on the client's
// memory only and cannot fail once their arguments are taken.

#include "modules.hpp"
#include "oru/client_core/direct.hpp"
#include "oru/codec/voice/direct.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace cc = oru::client_core;

boost::asio::awaitable<CommandResult> direct_pairs(const CommandContext& ctx, const InvokeMessage&) {
    std::string out = "[";
    bool first = true;
    for (const auto& pair : cc::direct_pairs_snapshot(*ctx.client)) {
        if (!first) out += ',';
        first = false;
        out += codec::write_direct_pair_event_data(pair);
    }
    out += ']';
    co_return out;
}

boost::asio::awaitable<CommandResult> retry_direct_pair(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(user, command_arg_id(arg(call, "userId")));
    cc::request_direct_pair_retry(ctx.client, user);
    co_return done;
}

boost::asio::awaitable<CommandResult> set_direct_voice_consent(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(accepted, command_arg_bool(arg(call, "accepted")));
    (void)cc::swap_direct_voice_consent(*ctx.client, accepted);
    co_return done;
}

constexpr Entry direct_entries[] = {
    {"direct_pairs", direct_pairs},
    {"retry_direct_pair", retry_direct_pair},
    {"set_direct_voice_consent", set_direct_voice_consent},
};

}  // namespace

std::span<const Entry> direct_commands() { return direct_entries; }

}  // namespace oru::desktop::commands
