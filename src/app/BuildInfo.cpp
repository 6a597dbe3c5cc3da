/*
 * Returns the version and source-revision strings fixed at build time.
 */
#include "app/BuildInfo.h"

#include "app/BuildConstants.h"

namespace velmora {

std::string BuildInfo::version() { return VELMORA_VERSION; }
std::string BuildInfo::gitHash() { return VELMORA_GIT_HASH; }

}  // namespace velmora
