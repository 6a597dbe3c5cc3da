/*
 * Adapts UpdateChecker's static calls to the session's UpdateService port. Each completion is
 * wrapped so that the checker's UpdateInfo, UpdatePreparation or UpdateError becomes
 * AvailableUpdate, Preparation or a plain description string before the session's callback runs.
 */
#include "app/SessionUpdater.h"

#include "app/UpdateChecker.h"

namespace velmora {

void SessionUpdater::checkForUpdate(CheckCompletion completion) {
    UpdateChecker::checkForUpdate(
        [completion = std::move(completion)](std::optional<UpdateInfo> info, bool completed) {
            std::optional<AvailableUpdate> update;
            // The completed flag is forwarded unchanged, whether or not an update was found.
            if (info) update = AvailableUpdate{info->version, info->url};
            completion(std::move(update), completed);
        });
}

void SessionUpdater::downloadAndPrepare(std::string url, Progress progress,
                                        std::function<void(Preparation)> completion) {
    UpdateChecker::downloadAndPrepareInPlaceUpdate(
        std::move(url), std::move(progress),
        [completion = std::move(completion)](UpdatePreparation outcome) {
            Preparation result;
            // The outcome holds either the staged app's path or an UpdateError, so exactly one of
            // stagedApp and error is set.
            if (const auto* staged = std::get_if<std::filesystem::path>(&outcome)) {
                result.stagedApp = *staged;
            } else {
                result.error = std::get<UpdateError>(outcome).description();
            }
            completion(std::move(result));
        });
}

std::optional<std::string> SessionUpdater::restartAndApply(const std::filesystem::path& stagedApp) {
    // An empty optional means the restart was handed off without error.
    if (auto failure = UpdateChecker::restartAndApplyUpdate(stagedApp))
        return failure->description();
    return std::nullopt;
}

std::string SessionUpdater::localDisplayVersion() {
    return UpdateChecker::localDisplayVersion();
}

}  // namespace velmora
