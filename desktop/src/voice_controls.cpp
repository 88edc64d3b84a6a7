/*
 * Connects push-to-talk, mute and key-binding input to a client through returned callbacks and
 * registered shell commands. Whatever needs the client holds it weakly, so none of this keeps it
 * alive: once it is gone, the callbacks do nothing and the binding commands answer with a
 * rejection. The two setters share ownership of the input hook instead.
 */
#include "oru/desktop/voice_controls.hpp"

#include <boost/asio/post.hpp>

#include "oru/client_core/client.hpp"
#include "oru/codec/shell/shell.hpp"
#include "oru/desktop/shell_commands.hpp"
#include "oru/json/document.hpp"

namespace oru::desktop {

std::function<void(bool)> push_to_talk_reporter(const client_core::ClientPtr& client) {
    return [weak = std::weak_ptr<client_core::Client>(client)](bool held) {
        if (auto c = weak.lock()) c->set_push_to_talk_pressed(held);
    };
}

std::function<void(bool)> self_flag_action(const client_core::ClientPtr& client, client_core::SelfFlag flag) {
    return [weak = std::weak_ptr<client_core::Client>(client), flag](bool on) {
        auto c = weak.lock();
        if (!c) return;
        auto executor = c->executor();
        // The change runs as a task on the client's executor, not inside the caller's call. The
        // weak pointer is locked again there, since the client may go away while the task is
        // queued.
        boost::asio::post(executor, [weak, flag, on] {
            if (auto later = weak.lock()) later->apply_self_mute_deaf(flag, on);
        });
    };
}

void register_input_commands(std::shared_ptr<InputHook> hook, const client_core::ClientPtr& client) {
    using Answer = std::expected<std::string, std::string>;
    register_shell_command("set_keybinds", [hook](const InvokeMessage& call) -> Answer {
        auto binds = record_argument<std::vector<model::KeybindSpec>>(call, "binds");
        if (!binds) return std::unexpected(binds.error());
        // Reached only with a parsed list, so a rejected argument leaves the hook's present binds
        // as they are.
        set_keybind_list(hook->binds, *binds);
        return "null";
    });
    std::weak_ptr<client_core::Client> weak = client;
    register_shell_command("set_ptt_binding", [hook, weak](const InvokeMessage& call) -> Answer {
        auto binding = optional_record_argument<client_core::PttBinding>(call, "binding");
        if (!binding) return std::unexpected(binding.error());
        auto c = weak.lock();
        if (!c) return std::unexpected(argument_rejection("the client has shut down"));
        c->replace_ptt_binding(*binding);
        // The hook watches what was stored, not what was asked for: a binding whose
        // code is only white space is stored as none and must not reach the key table.
        set_ptt_key(*hook, c->ptt_binding());
        return "null";
    });
    register_shell_command("get_ptt_binding", [weak](const InvokeMessage&) -> Answer {
        auto c = weak.lock();
        if (!c) return std::unexpected(argument_rejection("the client has shut down"));
        const auto binding = c->ptt_binding();
        // No stored binding is answered with the JSON text null, which is also what both setters
        // return on success.
        return binding ? json::to_text(*binding) : std::string("null");
    });
}

}  // namespace oru::desktop
