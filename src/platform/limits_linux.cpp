/*
 * Lifts the soft open-descriptor limit to the hard one when it is lower, and silently ignores any
 * failure.
 */
#include <sys/resource.h>

#include "platform/limits.h"

namespace corvelle::platform {

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace corvelle::platform
