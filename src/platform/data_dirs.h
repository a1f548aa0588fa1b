// Where the agent may keep its data when no directory is configured.
#ifndef CORVELLE_PLATFORM_DATA_DIRS_H_
#define CORVELLE_PLATFORM_DATA_DIRS_H_

#include <string>
#include <vector>

namespace corvelle::platform {

// The machine-wide and per-user application-data folders, in the order they
// are tried, already joined with the product's folder name. Entries come only
// from variables that are set; values are not trimmed. Possibly empty.
std::vector<std::string> DataDirCandidates();

// The system's temporary folder (TMPDIR, else /tmp), the last resort.
std::string TempDir();

}  // namespace corvelle::platform

#endif  // CORVELLE_PLATFORM_DATA_DIRS_H_
