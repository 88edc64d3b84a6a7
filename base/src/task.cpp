#include "oru/base/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace oru::base::detail {

TaskError task_error_from(std::exception_ptr error, bool cancel_requested) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (cancel_requested || e.code() == boost::asio::error::operation_aborted) {
            return TaskError{TaskError::Kind::cancelled, {}};
        }
        return TaskError{TaskError::Kind::failed, e.what()};
    } catch (const std::exception& e) {
        if (cancel_requested) return TaskError{TaskError::Kind::cancelled, {}};
        return TaskError{TaskError::Kind::failed, e.what()};
    } catch (...) {
        if (cancel_requested) return TaskError{TaskError::Kind::cancelled, {}};
        return TaskError{TaskError::Kind::failed, "unknown exception"};
    }
}

}  // namespace oru::base::detail
