/*
 * Runs the SDL window for the student view. Other threads copy a picture, the lock state or a
 * notice into State's mutex-guarded fields and wake the pump with a user event of its own. The
 * pump's thread waits for events, takes those changes, uploads the picture into an IYUV texture,
 * redraws the frame, and reports shown pictures to the playout clock. Fields above State's mutex
 * belong to the pump alone. wakePending keeps at most one wake event queued between two takes.
 */
#include "StudentViewer.h"

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "ViewerText.h"
#include "media/RelayFramePacket.h"

namespace velmora {
namespace {

// Deleters that let unique_ptr free the SDL window and renderer.
struct WindowFree {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct RendererFree {
    void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};

using Clock = std::chrono::steady_clock;

/// The cover's colour (a dark slate) and its text's.
constexpr SDL_Color coverColour{24, 28, 48, 255};
constexpr SDL_Color coverTextColour{255, 255, 255, 255};
constexpr SDL_Color noticeColour{255, 221, 87, 255};
/// How long a command's line stays up.
constexpr auto noticeTime = std::chrono::seconds(8);

/// One copied 4:2:0 picture, planes without padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::uint64_t timestampUs = 0;
    // Y at width×height; U and V at half of each size rounded up, rows packed with no stride.
    std::vector<std::uint8_t> planes[3];
};

// Copies row by row and drops each row's stride padding; for example, width 5 with stride 32 and
// height 2 leaves 10 bytes.
void copyPlane(std::vector<std::uint8_t>& out, const std::uint8_t* data, int stride, int width,
               int height) {
    out.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        std::memcpy(out.data() + static_cast<std::size_t>(y) * width,
                    data + static_cast<std::ptrdiff_t>(y) * stride,
                    static_cast<std::size_t>(width));
    }
}

/// `texture` at its own size, centred horizontally, its top at `top`.
void drawCentred(SDL_Renderer* renderer, SDL_Texture* texture, int top) {
    int width = 0;
    int height = 0;
    int outputWidth = 0;
    SDL_QueryTexture(texture, nullptr, nullptr, &width, &height);
    SDL_GetRendererOutputSize(renderer, &outputWidth, nullptr);
    // For example, an output 960 wide and a texture 300 wide give x = 330; a texture wider than
    // the output gets a negative x and is clipped on both sides.
    const SDL_Rect where{(outputWidth - width) / 2, top, width, height};
    SDL_RenderCopy(renderer, texture, nullptr, &where);
}

}  // namespace

struct StudentViewer::State {
    // Textures go before the renderer that made them and the renderer before its window, and only
    // then is the video subsystem quit. This pairs with open's SDL_InitSubSystem, including open's
    // failure paths that drop the State.
    ~State() {
        pictureTexture.reset();
        lockTexture.reset();
        noticeTexture.reset();
        lockFont.reset();
        noticeFont.reset();
        renderer.reset();
        window.reset();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    /// Takes what the other threads handed over; true when the screen must be drawn again.
    bool takeChanges();
    /// Wakes the waiting pump() unless a wake-up is already on its way. Any thread, without
    /// the lock.
    void wake();
    /// Waits at most `longest` for an event; false once the window was closed.
    bool waitForEvents(std::chrono::milliseconds longest, bool& exposed);
    void draw();
    void drawNotice();

    Options options;
    std::unique_ptr<SDL_Window, WindowFree> window;
    std::unique_ptr<SDL_Renderer, RendererFree> renderer;
    std::unique_ptr<ViewerText> lockFont;
    std::unique_ptr<ViewerText> noticeFont;
    // The pump's own.
    TextureHandle pictureTexture;
    int textureWidth = 0;
    int textureHeight = 0;
    TextureHandle lockTexture;
    TextureHandle noticeTexture;
    Clock::time_point noticeUntil;
    bool covered = false;
    bool newPicture = false;
    Picture showing;
    // Registered once in open(); pushed by wake() and only consumed by the wait.
    Uint32 wakeEvent = 0;  // a user event of our own, registered on opening

    mutable std::mutex mutex;
    Picture pending;  // guarded by mutex
    bool fresh = false;
    bool locked = false;
    std::optional<std::string> newNotice;
    bool wakePending = false;  // a wake event is queued and the pump has not taken changes since
    // Read by status() from any thread, so it is updated only under the mutex.
    ViewerStatus counters;
};

void StudentViewer::State::wake() {
    {
        std::lock_guard lock(mutex);
        // Only the first caller since the last take pushes an event; later callers return, because
        // the pending change will be taken with the earlier one.
        if (std::exchange(wakePending, true)) return;
    }
    SDL_Event event{};
    event.type = wakeEvent;
    // SDL wakes a thread waiting for events when another thread pushes one. Should the queue
    // be full, the pump still takes the change when its wait runs out.
    SDL_PushEvent(&event);
}

bool StudentViewer::State::waitForEvents(std::chrono::milliseconds longest, bool& exposed) {
    // A line on the screen is taken down on time.
    if (noticeTexture) {
        // Shortens the wait so that a notice comes down when its time is up. ceil keeps the wait
        // from ending a millisecond early; a time already past gives a negative count, which is
        // clamped to 0.
        longest = std::min(
            longest, std::chrono::ceil<std::chrono::milliseconds>(noticeUntil - Clock::now()));
    }
    // SDL takes an int timeout, and main can pass milliseconds::max(), which would overflow it.
    const auto timeout = std::clamp<std::chrono::milliseconds::rep>(longest.count(), 0, INT_MAX);
    SDL_Event event;
    // Waits for the first event, then drains the rest without waiting, so one pump handles the
    // whole queue. Any window event forces a redraw; wake events only end the wait.
    for (int got = SDL_WaitEventTimeout(&event, static_cast<int>(timeout)); got != 0;
         got = SDL_PollEvent(&event)) {
        if (event.type == SDL_QUIT) return false;
        if (event.type == SDL_WINDOWEVENT) exposed = true;
    }
    return true;
}

bool StudentViewer::State::takeChanges() {
    std::optional<std::string> notice;
    bool lockWanted = false;
    {
        std::lock_guard lock(mutex);
        // Cleared under the lock before taking, so a change handed over after this queues a new
        // wake event.
        wakePending = false;
        if (fresh) {
            // A swap and not a copy: the old picture's buffers become pending's, and offer()
            // resizes them for reuse.
            std::swap(showing, pending);
            fresh = false;
            newPicture = true;
        }
        lockWanted = locked;
        notice.swap(newNotice);
    }
    bool changed = newPicture || lockWanted != covered;
    covered = lockWanted;
    // A new notice replaces any line already up and restarts its 8 seconds.
    if (notice) {
        noticeTexture = noticeFont->render(renderer.get(), *notice, noticeColour);
        noticeUntil = Clock::now() + noticeTime;
        changed = true;
    } else if (noticeTexture && Clock::now() >= noticeUntil) {
        noticeTexture.reset();
        changed = true;
    }
    if (newPicture) {
        const Picture& p = showing;
        // A new texture is made only when the size changes; if creation fails there is none, and
        // the next picture tries again.
        if (!pictureTexture || textureWidth != p.width || textureHeight != p.height) {
            pictureTexture.reset(SDL_CreateTexture(renderer.get(), SDL_PIXELFORMAT_IYUV,
                                                   SDL_TEXTUREACCESS_STREAMING, p.width, p.height));
            textureWidth = p.width;
            textureHeight = p.height;
        }
        // Rounded up to match the planes copied by offer(); a width of 5 gives 3.
        const int chromaWidth = (p.width + 1) / 2;
        if (pictureTexture) {
            SDL_UpdateYUVTexture(pictureTexture.get(), nullptr, p.planes[0].data(), p.width,
                                 p.planes[1].data(), chromaWidth, p.planes[2].data(), chromaWidth);
        }
    }
    return changed;
}

void StudentViewer::State::draw() {
    SDL_Renderer* r = renderer.get();
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    // The cover hides the picture completely; the lock text's top sits 40 px above the middle of
    // the output.
    if (covered) {
        SDL_SetRenderDrawColor(r, coverColour.r, coverColour.g, coverColour.b, 255);
        SDL_RenderClear(r);
        if (lockTexture) {
            int height = 0;
            SDL_GetRendererOutputSize(r, nullptr, &height);
            drawCentred(r, lockTexture.get(), height / 2 - 40);
        }
    } else if (pictureTexture) {
        SDL_RenderCopy(r, pictureTexture.get(), nullptr, nullptr);
    }
    // The notice is drawn over both the picture and the cover.
    drawNotice();
    SDL_RenderPresent(r);
}

void StudentViewer::State::drawNotice() {
    if (!noticeTexture) return;
    int width = 0;
    int height = 0;
    SDL_GetRendererOutputSize(renderer.get(), &width, &height);
    // A 56 px black bar at alpha 200 across the bottom, with the text's top 8 px below the bar's
    // top.
    const SDL_Rect bar{0, height - 56, width, 56};
    SDL_SetRenderDrawBlendMode(renderer.get(), SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(renderer.get(), 0, 0, 0, 200);
    SDL_RenderFillRect(renderer.get(), &bar);
    drawCentred(renderer.get(), noticeTexture.get(), height - 48);
}

std::unique_ptr<StudentViewer> StudentViewer::open(const Options& options, std::string* error) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        if (error) *error = SDL_GetError();
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->options = options;
    // Fullscreen takes the desktop's resolution; otherwise the window is resizable and starts at
    // 960×540.
    const Uint32 flags = options.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : SDL_WINDOW_RESIZABLE;
    state->window.reset(SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                         SDL_WINDOWPOS_UNDEFINED, 960, 540, flags));
    // The renderer is made only if the window exists, so this single check reports either failure
    // through SDL_GetError.
    if (state->window) state->renderer.reset(SDL_CreateRenderer(state->window.get(), -1, 0));
    if (!state->renderer) {
        if (error) *error = SDL_GetError();
        return nullptr;
    }
    state->wakeEvent = SDL_RegisterEvents(1);
    if (state->wakeEvent == static_cast<Uint32>(-1)) {
        if (error) *error = "no SDL user event left";
        return nullptr;
    }
    // Set before any texture is created, so the picture is scaled linearly to the window.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    // Without a font these textures stay null; the cover is still drawn, only without words.
    state->lockFont = std::make_unique<ViewerText>(48);
    state->noticeFont = std::make_unique<ViewerText>(24);
    state->lockTexture =
        state->lockFont->render(state->renderer.get(), options.lockText, coverTextColour);
    // The window starts black, not with whatever the screen held.
    state->draw();
    return std::unique_ptr<StudentViewer>(new StudentViewer(std::move(state)));
}

StudentViewer::StudentViewer(std::unique_ptr<State> state) : state(std::move(state)) {}

StudentViewer::~StudentViewer() = default;

void StudentViewer::offer(const av::PictureView& picture) {
    // Empty pictures are ignored. Otherwise an offered picture overwrites a pending one not yet
    // taken, so the pump shows only the latest.
    if (picture.width <= 0 || picture.height <= 0) return;
    const int chromaWidth = (picture.width + 1) / 2;
    const int chromaHeight = (picture.height + 1) / 2;
    {
        std::lock_guard lock(state->mutex);
        Picture& p = state->pending;
        p.width = picture.width;
        p.height = picture.height;
        p.timestampUs = picture.timestampUs;
        copyPlane(p.planes[0], picture.planes[0], picture.strides[0], picture.width,
                  picture.height);
        copyPlane(p.planes[1], picture.planes[1], picture.strides[1], chromaWidth, chromaHeight);
        copyPlane(p.planes[2], picture.planes[2], picture.strides[2], chromaWidth, chromaHeight);
        state->fresh = true;
    }
    state->wake();
}

void StudentViewer::setLocked(bool locked) {
    {
        std::lock_guard lock(state->mutex);
        state->locked = locked;
    }
    state->wake();
}

void StudentViewer::showNotice(std::string text) {
    {
        std::lock_guard lock(state->mutex);
        state->newNotice = text;
        state->counters.notice = std::move(text);
        ++state->counters.notices;
    }
    state->wake();
}

// SDL_QUIT is what waitForEvents reads as closed, whichever thread pushes it.
void StudentViewer::close() {
    SDL_Event event{};
    event.type = SDL_QUIT;
    SDL_PushEvent(&event);
}

bool StudentViewer::pump(std::chrono::milliseconds longest) {
    State& s = *state;
    bool exposed = false;
    if (!s.waitForEvents(longest, exposed)) return false;
    // Kept so that only a change from uncovered to covered counts as a new cover.
    const bool wasCovered = s.covered;
    // Nothing changed and no window event arrived, so the frame is not redrawn.
    if (!s.takeChanges() && !exposed) return true;
    s.draw();
    // A picture taken while covered is neither counted nor reported to the clock; timestamp 0 is
    // also not reported.
    const bool pictureShown = s.newPicture && !s.covered;
    if (pictureShown && s.showing.timestampUs != 0 && s.options.clock) {
        s.options.clock->picturePresented(s.showing.timestampUs, RelayFramePacket::nowMicros());
    }
    s.newPicture = false;
    // The counters are updated after drawing, under the lock that status() takes.
    std::lock_guard lock(s.mutex);
    if (pictureShown) ++s.counters.presented;
    if (s.covered && !wasCovered) ++s.counters.covers;
    s.counters.lockCover = s.covered;
    return true;
}

ViewerStatus StudentViewer::status() const {
    std::lock_guard lock(state->mutex);
    return state->counters;
}

}  // namespace velmora
