// Process limits.
#ifndef CORVELLE_PLATFORM_LIMITS_H_
#define CORVELLE_PLATFORM_LIMITS_H_

namespace corvelle::platform {

// Raises the soft limit on open files to the hard limit, so that many screens
// with keep-alive connections and parallel downloads do not run out of
// descriptors. Best effort.
void RaiseOpenFileLimit();

}  // namespace corvelle::platform

#endif  // CORVELLE_PLATFORM_LIMITS_H_
