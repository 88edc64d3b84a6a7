#pragma once
// The packaged WebRTC library was built with its debug checks on, and several of its classes
// carry checker members only then (the simulcast encoder adapter is 88 bytes larger, for
// one). Code that makes such an object with the wrong setting allocates too little for what
// the library's constructor writes, and corrupts the heap in ways no sanitizer of ours sees,
// since the library itself is not instrumented. Every translation unit that constructs
// library objects includes this, so a build without DCHECK_ALWAYS_ON stops here.

#include "rtc_base/checks.h"

static_assert(RTC_DCHECK_IS_ON, "compile code that includes the WebRTC library's headers with DCHECK_ALWAYS_ON");
