// Time zones by IANA name, from the zone database carried inside the binary,
// so that every name resolves on a host that has no zone database of its own.
// Linking this module hands the embedded data to cctz for the whole program.
#ifndef CORVELLE_PLATFORM_ZONES_H_
#define CORVELLE_PLATFORM_ZONES_H_

#include <cctz/time_zone.h>

#include <optional>
#include <string_view>

namespace corvelle::platform {

// Loads a zone by name. Safe for concurrent use.
//   ""  and "UTC"  -> UTC
//   "Local"        -> the machine's own zone: the TZ variable, else
//                     /etc/localtime; UTC when neither can be read
//   an IANA name   -> that zone ("Europe/Berlin", "Etc/GMT+5", "Asia/Karachi")
// Any other name, paths and fixed offsets included, gives nullopt: the
// database has no zone of that name.
std::optional<cctz::time_zone> LoadZone(std::string_view name);

}  // namespace corvelle::platform

#endif  // CORVELLE_PLATFORM_ZONES_H_
