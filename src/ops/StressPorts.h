#pragma once

#include <cstddef>

namespace velmora {

/// @brief What the stress test needs from the classroom session, all on the main loop: whether
/// a broadcast runs, the selection, and starting or restarting the broadcast.
class StressSession {
  public:
    virtual ~StressSession() = default;
    virtual bool broadcastActive() const = 0;
    virtual std::size_t selectedCount() const = 0;
    virtual bool rosterEmpty() const = 0;
    /// Marks every student in the roster as selected.
    virtual void selectAllStudents() = 0;
    virtual void startBroadcast() = 0;
    virtual void restartBroadcast() = 0;
};

}  // namespace velmora
