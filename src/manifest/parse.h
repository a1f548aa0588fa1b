// Reading and validating the manifest document, the JSON that describes what
// screens may play. One set of rules governs every path that reads it.
#ifndef CORVELLE_MANIFEST_PARSE_H_
#define CORVELLE_MANIFEST_PARSE_H_

#include <string_view>

#include "base/result.h"
#include "manifest/model.h"

namespace corvelle::manifest {

// Parses and validates a manifest document. Pure; safe for concurrent use.
// Every failure is of kind ManifestError and carries exactly one validation
// message; the first failing rule ends the parse:
//   "manifest is not valid JSON: ..." (bad syntax, or a value of the wrong
//   JSON type anywhere in the document), "missing field 'timezone'",
//   "generated_at is not an ISO timestamp", then media, schedule, fallback and
//   reference failures, in that order.
Result<Manifest> Parse(std::string_view document);

}  // namespace corvelle::manifest

#endif  // CORVELLE_MANIFEST_PARSE_H_
