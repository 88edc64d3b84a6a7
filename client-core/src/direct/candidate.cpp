// The bound on a peer's candidate text, shared by direct calls and direct shares.

#include <spdlog/logger.h>

#include "oru/base/log_limit.hpp"
#include "oru/client_core/direct.hpp"

namespace oru::client_core {

bool drop_oversized_candidate(std::size_t size, std::string_view area, std::uint64_t id, spdlog::logger& log,
                              base::LogLimiter& limiter) {
    if (size <= p2p_candidate_text_max) return false;
    base::log_limited(limiter, log, spdlog::level::warn, "{} {}: a candidate of {} bytes was ignored", area, id, size);
    return true;
}

}  // namespace oru::client_core
