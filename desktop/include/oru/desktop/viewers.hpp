#pragma once
// The open stream viewer windows, as the shell lists them: each registered by the
// code that opened it together with the way to close it. Signing out and deleting
// the account close them all: a stream of the session that ended must not stay on
// screen.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace oru::desktop {

class Viewers {
public:
    using Close = std::function<void()>;

    // Registers an open viewer window; the id it is forgotten by.
    std::uint64_t opened(Close close);
    // Forgets a viewer window that closed by itself; an unknown id is ignored.
    void closed(std::uint64_t id);
    [[nodiscard]] std::size_t open_count() const;
    // Closes every open viewer window: they are taken out under the lock and closed
    // after it is released (closing one may call back into this list).
    void close_all();

private:
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Close> open_;
};

}  // namespace oru::desktop
