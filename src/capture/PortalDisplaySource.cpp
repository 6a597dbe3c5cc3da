/*
 * Implements the Wayland portal screen source on a grant kept in the settings. Every operation
 * goes through open(), which starts a portal session on the stored restore token or, for
 * requestPermission, may show the dialog. open() stores the next token the portal hands out and
 * forgets the token when the portal refuses it. displays and screenshot use the session briefly
 * and let it close on return, while startCapture hands it to portal::startStream, which owns it
 * from then on. grantConfirmed lets preflight skip the portal after a successful start.
 */
#include "capture/PortalDisplaySource.h"

#include <errno.h>

#include "capture/CaptureGeometry.h"
#include "capture/FrameConverter.h"
#include "capture/PortalCaptureStream.h"
#include "capture/PortalSession.h"
#include "capture/X11CaptureStream.h"
#include "ops/DiagLog.h"
#include "platform/ProcessArgs.h"
#include "platform/Settings.h"

namespace velmora {
namespace {

// A kept grant is answered without a dialog; a portal that shows one anyway (the grant is
// no longer valid) gets this long before the check counts as failed.
constexpr std::chrono::seconds keptGrantAnswer{30};
// How long displays and screenshot wait for a stream's first picture.
constexpr std::chrono::seconds firstPictureWait{5};

// Prefers the first process argument and falls back to glibc's program_invocation_short_name, then
// drops any directory; for example, "/opt/app/bin/tool" gives "tool".
std::string processName() {
    auto args = ProcessArgs::get();
    std::string name = args && !args->empty() ? args->front() : program_invocation_short_name;
    std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Ids start at 1 so that 0 can stand for the first display in streamIndexOf; the first stream of
// the grant is reported as primary.
CaptureDisplay displayOf(const portal::PortalStream& stream, std::size_t index) {
    CaptureDisplay display;
    display.id = static_cast<std::uint32_t>(index + 1);
    display.name = "顯示器 " + std::to_string(index + 1);
    display.x = stream.x;
    display.y = stream.y;
    display.width = stream.width;
    display.height = stream.height;
    display.isPrimary = index == 0;
    return display;
}

/// The stream of the filter's display: identifiers are positions in the grant, from 1.
std::size_t streamIndexOf(const CaptureFilter& filter) {
    // For example, displayID 2 gives index 1. Indices out of range are rejected by startStream and
    // firstPicture.
    return filter.displayID == 0 ? 0 : filter.displayID - 1;
}

}  // namespace

struct PortalDisplaySource::Opened {
    std::unique_ptr<portal::PortalSession> session;
};

PortalDisplaySource::PortalDisplaySource(Options opts) : options(std::move(opts)) {}

// The lock spans everything from reading the token to storing the next one, so a second call sees
// the token the first call received.
CaptureResult<std::shared_ptr<PortalDisplaySource::Opened>> PortalDisplaySource::open(
    bool mayAsk, bool showsCursor) {
    std::shared_ptr<SettingsStore> settings =
        options.settings ? options.settings : Settings::shared();
    std::lock_guard lock(sessionMutex);
    std::optional<std::string> token = settings->string(restoreTokenKey);
    // An empty stored token counts as none.
    if (token && token->empty()) token.reset();
    // Without a grant and without leave to ask, it fails with the guidance and never contacts the
    // portal.
    if (!token && !mayAsk) {
        return CaptureError{CaptureError::Code::grabFailed, permissionGuidance()};
    }
    portal::SessionRequest request;
    request.busAddress = options.busAddress;
    request.restoreToken = token;
    request.showsCursor = showsCursor;
    // The shortened wait for an answer applies only when the dialog is not wanted.
    if (!mayAsk) request.answerTimeout = keptGrantAnswer;
    auto opened = portal::PortalSession::open(request, permissionGuidance());
    if (!opened) {
        // Only grabFailed (refused or revoked) forgets the token. Other failures, such as a lost
        // connection or a failed Start with a kept grant, keep it for the next try.
        grantConfirmed = false;
        if (opened.error().code == CaptureError::Code::grabFailed) {
            // Refused or revoked: the kept grant is worthless from now on.
            if (auto removed = settings->remove(restoreTokenKey); !removed) {
                DiagLog::log("portal screen source: cannot forget the grant: " + removed.error);
            }
        }
        return opened.error();
    }
    // A restore token is good for one start: the portal hands out the next one.
    const std::string& next = opened.value()->restoreToken();
    // Stored only when non-empty and new, so a portal that returns no token leaves the old one in
    // place.
    if (!next.empty() && next != token.value_or("")) {
        if (auto stored = settings->set(restoreTokenKey, next); !stored) {
            DiagLog::log("portal screen source: cannot keep the grant: " + stored.error);
        }
    }
    grantConfirmed = true;
    auto result = std::make_shared<Opened>();
    result->session = std::move(opened).value();
    return result;
}

CaptureResult<std::vector<CaptureDisplay>> PortalDisplaySource::displays() {
    auto opened = open(false, true);
    if (!opened) return opened.error();
    std::vector<CaptureDisplay> list;
    const auto& streams = opened.value()->session->streams();
    for (std::size_t i = 0; i < streams.size(); ++i) list.push_back(displayOf(streams[i], i));
    // A portal that leaves out the size: the first picture says it.
    for (std::size_t i = 0; i < list.size(); ++i) {
        // At most one picture is fetched, for the first display without a size; any later display
        // without a size stays at zero.
        if (list[i].width > 0 && list[i].height > 0) continue;
        auto picture = portal::firstPicture(*opened.value()->session, i, firstPictureWait);
        if (!picture) return picture.error();
        list[i].width = picture.value().width;
        list[i].height = picture.value().height;
        break;  // the remote's connection is used up by one stream
    }
    // The session closes when `opened` goes out of scope.
    return list;
}

CaptureResult<std::unique_ptr<DisplayStream>> PortalDisplaySource::startCapture(
    const CaptureFilter& filter, const CaptureConfiguration& configuration,
    std::shared_ptr<EventLoop> queue, DisplayStreamHandlers handlers) {
    // Normalizing first keeps an invalid configuration from starting a portal session.
    auto normalized = x11::normalizedConfiguration(configuration);
    if (!normalized) return normalized.error();
    auto opened = open(false, configuration.showsCursor);
    if (!opened) return opened.error();
    // The guidance also serves as the text reported for a revoked grant.
    return portal::startStream(std::move(opened.value()->session), streamIndexOf(filter),
                               normalized.value(), std::move(queue), std::move(handlers),
                               permissionGuidance());
}

CaptureResult<BgraImage> PortalDisplaySource::screenshot(const CaptureFilter& filter, int width,
                                                         bool showsCursor) {
    // A width of 0, or one above maximumSide, is rejected before the portal is contacted.
    if (width < 1 || width > CaptureConfiguration::maximumSide) {
        return CaptureError{CaptureError::Code::invalidConfiguration,
                            "擷取設定無效：寬度 " + std::to_string(width)};
    }
    auto opened = open(false, showsCursor);
    if (!opened) return opened.error();
    auto picture =
        portal::firstPicture(*opened.value()->session, streamIndexOf(filter), firstPictureWait);
    if (!picture) return picture.error();
    BgraImage& image = picture.value();
    // The height comes from previewHeight, given the picture's size and the requested width.
    int height = CaptureGeometry::previewHeight(image.width, image.height, width);
    return FrameConverter::scaled(
        BgraView{image.pixels.data(), image.width, image.height, image.stride}, width, height);
}

// Checks the stored token without the portal. Once a start has succeeded, it answers without the
// portal until open() fails and clears grantConfirmed; otherwise it opens a session on the kept
// grant and closes it at once.
CaptureStatus PortalDisplaySource::preflight() {
    std::shared_ptr<SettingsStore> settings =
        options.settings ? options.settings : Settings::shared();
    auto token = settings->string(restoreTokenKey);
    if (!token || token->empty()) {
        grantConfirmed = false;
        return CaptureError{CaptureError::Code::grabFailed, permissionGuidance()};
    }
    if (grantConfirmed) return {};
    auto opened = open(false, true);
    if (!opened) return opened.error();
    return {};
}

CaptureStatus PortalDisplaySource::requestPermission() {
    // The session closes on return; what remains is the token that open() stored.
    auto opened = open(true, true);
    if (!opened) return opened.error();
    return {};
}

// The text names the running process through processName().
std::string PortalDisplaySource::permissionGuidance() const {
    return "廣播需要分享 Wayland 桌面的畫面。\n"
           "請點擊「前往「系統設定」開啟權限」，在桌面彈出的螢幕分享對話框中選擇要廣播的螢幕並允許"
           "（本 App：" +
           processName() +
           "）；授權會被記住，之後開始廣播不必再選。若曾拒絕或撤銷授權，請再次點擊該按鈕。"
           "完成後重新點擊「廣播教師屏幕」。";
}

}  // namespace velmora
