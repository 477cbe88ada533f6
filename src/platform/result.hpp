#pragma once

#include <boost/system/result.hpp>

#include "platform/os_error.hpp"

namespace quorvex::platform {

// Outcome of a platform call that fails with an operating-system error.
template <class T>
using Result = boost::system::result<T, OsError>;

}  // namespace quorvex::platform
