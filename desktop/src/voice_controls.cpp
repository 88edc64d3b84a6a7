#include "oru/desktop/voice_controls.hpp"

#include <boost/asio/post.hpp>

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
        boost::asio::post(executor, [weak, flag, on] {
            if (auto later = weak.lock()) later->apply_self_mute_deaf(flag, on);
        });
    };
}

}  // namespace oru::desktop
