#pragma once

#include "session/SessionPorts.h"

namespace velmora {

/// @brief The updater as the classroom session sees it. Completions arrive on the updater's
/// main loop (UpdateChecker::setMainLoop), which must be the session's.
class SessionUpdater final : public UpdateService {
  public:
    void checkForUpdate(CheckCompletion completion) override;
    void downloadAndPrepare(std::string url, Progress progress,
                            std::function<void(Preparation)> completion) override;
    std::optional<std::string> restartAndApply(const std::filesystem::path& stagedApp) override;
    std::string localDisplayVersion() override;
};

}  // namespace velmora
