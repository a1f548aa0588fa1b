/*
 * Gives media types their text names and finds media entries through the ad-id index that Parse
 * fills.
 */
#include "manifest/model.h"

namespace corvelle::manifest {

std::string_view ToString(MediaType type) {
  return type == MediaType::kVideo ? "video" : "image";
}

const MediaEntry* Manifest::Media_(std::string_view ad_id) const {
  auto it = mediaByID.find(ad_id);
  if (it == mediaByID.end()) return nullptr;
  return &Media[it->second];
}

}  // namespace corvelle::manifest
