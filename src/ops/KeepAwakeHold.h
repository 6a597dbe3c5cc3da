#pragma once

namespace velmora {

/// @brief The display keep-awake as one holder sees it: one engage() per release(). The
/// broadcast and the stress test each hold it while they run.
class KeepAwakeHold {
  public:
    virtual ~KeepAwakeHold() = default;
    virtual void engage() = 0;
    virtual void release() = 0;
};

/// The process-wide keep-awake (DisplayKeepAlive::shared()) as a holder sees it.
KeepAwakeHold& sharedKeepAwakeHold();

}  // namespace velmora
