#pragma once

#include "session/SessionPorts.h"

namespace velmora {

/// The console's multicast senders: each one a MulticastTransport of its own.
MulticastSenderFactory multicastTransportSenderFactory();

}  // namespace velmora
