// Update actions: the start-up check, the manual check, staging and the restart.
#include "session/TeacherViewModel.h"

namespace velmora {

namespace {
bool isValidURL(const std::string& url) {
    const auto scheme = url.find("://");
    return scheme != std::string::npos && scheme > 0 && url.size() > scheme + 3 &&
           url.find_first_of(" \t\r\n") == std::string::npos;
}
}  // namespace

// A quiet check: only a found update is reported, and up-to-date or failed answers are ignored.
// The weak lifetime token makes the callback do nothing once the view model is gone.
void TeacherViewModel::checkForUpdates() {
    if (env.updates == nullptr) return;
    std::weak_ptr<int> weak = lifetime;
    env.updates->checkForUpdate([this, weak](std::optional<AvailableUpdate> info, bool) {
        if (!weak.lock() || !info) return;
        update.available = info;
        notifier.changed(SessionProperty::updates);
        appendLog("發現新版本（" + info->version + "），可前往 GitHub 下載");
    });
}

void TeacherViewModel::checkForUpdatesManually() {
    if (env.updates == nullptr) return;
    update.checking = true;
    update.status = "正在檢查更新…";
    notifier.changed(SessionProperty::updates);
    appendLog("正在檢查更新…");
    std::weak_ptr<int> weak = lifetime;
    // The completed flag tells "checked, nothing newer" apart from a failed check. checking is
    // cleared in every case before the single notification.
    env.updates->checkForUpdate([this, weak](std::optional<AvailableUpdate> info, bool completed) {
        if (!weak.lock()) return;
        update.checking = false;
        if (info) {
            update.available = info;
            update.status = "發現新版本（" + info->version + "）";
            appendLog(*update.status);
        } else if (completed) {
            const std::string version = env.updates->localDisplayVersion();
            update.status = "目前已是最新版本（" + version + "）";
            appendLog("已是最新版本（" + version + "）");
        } else {
            update.status = "檢查失敗（無法連線 GitHub）";
            appendLog(*update.status);
        }
        notifier.changed(SessionProperty::updates);
    });
}

void TeacherViewModel::startInPlaceUpdate() {
    // A second press while a download runs, or an unusable URL, does nothing. Clearing staged
    // below keeps restart from applying an older package during the new download.
    if (env.updates == nullptr || !update.available || !isValidURL(update.available->url) ||
        update.downloading) {
        return;
    }
    update.downloading = true;
    update.staged.reset();
    notifier.changed(SessionProperty::updates);
    appendLog("開始下載更新套件（" + update.available->version + "）...");
    std::weak_ptr<int> weak = lifetime;
    env.updates->downloadAndPrepare(
        update.available->url,
        [this, weak](double fraction, std::string message) {
            if (!weak.lock()) return;
            update.progress = fraction;
            update.status = std::move(message);
            notifier.changed(SessionProperty::updates);
        },
        [this, weak](UpdateService::Preparation result) {
            // downloading is cleared on both outcomes, but staged is set only when a package was
            // prepared.
            if (!weak.lock()) return;
            update.downloading = false;
            if (result.stagedApp) {
                update.staged = result.stagedApp;
                update.status = "更新已就緒，點擊「立即重啟」即可完成更新";
                appendLog("更新已解壓就緒：" + result.stagedApp->string());
            } else {
                update.staged.reset();
                update.status = "更新準備失敗：" + result.error;
                appendLog(*update.status);
            }
            notifier.changed(SessionProperty::updates);
        });
}

void TeacherViewModel::restartAndApplyUpdate() {
    if (env.updates == nullptr || !update.staged) return;
    appendLog("正在啟動就地更新腳本並重啟...");
    // restartAndApply returns failure text only, so only a failed restart is logged.
    if (auto failure = env.updates->restartAndApply(*update.staged))
        appendLog("重啟更新失敗：" + *failure);
}

}  // namespace velmora
