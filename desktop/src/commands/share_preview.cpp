// The share picker's pictures: a small still of each listed source, and a larger
// one of the source under the pointer, which the page asks for about four times a
// second and receives as raw bytes. Both are made afresh on each call, on threads of
// their own: taking a frame of a screen or window blocks.

#include "modules.hpp"
#include "oru/base/blocking_pool.hpp"
#include "oru/client_core/voice_session.hpp"
#include "oru/client_core/voice_share.hpp"
#include "oru/json/writer.hpp"

namespace oru::desktop::commands {

namespace {

namespace cc = oru::client_core;
namespace m = oru::model;

// The picker's list asks for at most three pictures at a time, the live picture for
// one more; a caller beyond the queue gets no picture rather than a long wait.
base::BlockingPool& picture_pool() {
    static base::BlockingPool pool("oru-share-pic", 4, 16);
    return pool;
}

struct Box {
    std::uint32_t width, height;
};
constexpr Box list_box{384, 216};
constexpr Box live_box{960, 540};

// The JPEG bytes of the source within the box; none without share media (a host
// without capture), for an id that is not a source id, or without a picture.
boost::asio::awaitable<std::optional<std::string>> picture(const CommandContext& ctx, m::ShareSourceKind kind,
                                                           std::string source_id, Box box) {
    auto* session = ctx.client ? cc::VoiceSession::of(*ctx.client) : nullptr;
    if (!session || !session->share()) co_return std::nullopt;
    auto job = [sources = session->share()->sources(), kind, source_id = std::move(source_id), box] {
        return sources->snapshot(kind, source_id, box.width, box.height);
    };
    auto taken = co_await picture_pool().run(std::move(job));
    if (!taken) co_return std::nullopt;
    co_return std::move(*taken);
}

boost::asio::awaitable<CommandResult> share_preview(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(kind, command_arg_enum(arg(call, "kind"), enum_names::share_source_kind));
    ORU_TRY_ARG(source_id, command_arg_string(arg(call, "sourceId")));
    auto jpeg = co_await picture(ctx, static_cast<m::ShareSourceKind>(kind), std::move(source_id), list_box);
    if (!jpeg) co_return std::string("null");
    std::string out;
    json::Writer w(out);
    w.string(jpeg_data_url(*jpeg));
    co_return out;
}

// Raw bytes: the JPEG, or nothing at all when there is no picture.
boost::asio::awaitable<CommandResult> share_preview_live(const CommandContext& ctx, const InvokeMessage& call) {
    ORU_TRY_ARG(kind, command_arg_enum(arg(call, "kind"), enum_names::share_source_kind));
    ORU_TRY_ARG(source_id, command_arg_string(arg(call, "sourceId")));
    auto jpeg = co_await picture(ctx, static_cast<m::ShareSourceKind>(kind), std::move(source_id), live_box);
    co_return jpeg ? std::move(*jpeg) : std::string();
}

constexpr Entry share_preview_entries[] = {
    {"share_preview", share_preview},
    {"share_preview_live", share_preview_live},
};

}  // namespace

std::span<const Entry> share_preview_commands() { return share_preview_entries; }

}  // namespace oru::desktop::commands
