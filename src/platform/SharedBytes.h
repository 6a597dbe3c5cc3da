#pragma once

#include <memory>

#include "platform/Bytes.h"

namespace velmora {

/// A message buffer shared by every connection it is sent on (one copy per broadcast frame).
using SharedBytes = std::shared_ptr<const Bytes>;

}  // namespace velmora
