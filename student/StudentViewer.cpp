#include "StudentViewer.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace velmora {
namespace {

struct WindowFree {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct RendererFree {
    void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
struct TextureFree {
    void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};

/// One copied 4:2:0 picture, planes without padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> planes[3];
};

void copyPlane(std::vector<std::uint8_t>& out, const std::uint8_t* data, int stride, int width,
               int height) {
    out.resize(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        std::memcpy(out.data() + static_cast<std::size_t>(y) * width,
                    data + static_cast<std::ptrdiff_t>(y) * stride,
                    static_cast<std::size_t>(width));
    }
}

}  // namespace

struct StudentViewer::State {
    ~State() {
        texture.reset();
        renderer.reset();
        window.reset();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    std::unique_ptr<SDL_Window, WindowFree> window;
    std::unique_ptr<SDL_Renderer, RendererFree> renderer;
    std::unique_ptr<SDL_Texture, TextureFree> texture;
    int textureWidth = 0;
    int textureHeight = 0;
    std::atomic<std::uint64_t> shown{0};

    std::mutex mutex;
    Picture pending;  // guarded by mutex
    bool fresh = false;
    Picture showing;  // the pump's own copy
};

std::unique_ptr<StudentViewer> StudentViewer::open(const std::string& title, std::string* error) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        if (error) *error = SDL_GetError();
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->window.reset(SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                         SDL_WINDOWPOS_UNDEFINED, 960, 540, SDL_WINDOW_RESIZABLE));
    if (state->window) state->renderer.reset(SDL_CreateRenderer(state->window.get(), -1, 0));
    if (!state->renderer) {
        if (error) *error = SDL_GetError();
        return nullptr;
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    return std::unique_ptr<StudentViewer>(new StudentViewer(std::move(state)));
}

StudentViewer::StudentViewer(std::unique_ptr<State> state) : state(std::move(state)) {}

StudentViewer::~StudentViewer() = default;

void StudentViewer::offer(const av::PictureView& picture) {
    if (picture.width <= 0 || picture.height <= 0) return;
    const int chromaWidth = (picture.width + 1) / 2;
    const int chromaHeight = (picture.height + 1) / 2;
    std::lock_guard lock(state->mutex);
    Picture& p = state->pending;
    p.width = picture.width;
    p.height = picture.height;
    copyPlane(p.planes[0], picture.planes[0], picture.strides[0], picture.width, picture.height);
    copyPlane(p.planes[1], picture.planes[1], picture.strides[1], chromaWidth, chromaHeight);
    copyPlane(p.planes[2], picture.planes[2], picture.strides[2], chromaWidth, chromaHeight);
    state->fresh = true;
}

bool StudentViewer::pump() {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_QUIT) return false;
    }
    {
        std::lock_guard lock(state->mutex);
        if (!state->fresh) return true;
        std::swap(state->showing, state->pending);
        state->fresh = false;
    }
    const Picture& p = state->showing;
    if (!state->texture || state->textureWidth != p.width || state->textureHeight != p.height) {
        state->texture.reset(SDL_CreateTexture(state->renderer.get(), SDL_PIXELFORMAT_IYUV,
                                               SDL_TEXTUREACCESS_STREAMING, p.width, p.height));
        state->textureWidth = p.width;
        state->textureHeight = p.height;
        if (!state->texture) return true;
    }
    const int chromaWidth = (p.width + 1) / 2;
    SDL_UpdateYUVTexture(state->texture.get(), nullptr, p.planes[0].data(), p.width,
                         p.planes[1].data(), chromaWidth, p.planes[2].data(), chromaWidth);
    SDL_RenderClear(state->renderer.get());
    SDL_RenderCopy(state->renderer.get(), state->texture.get(), nullptr, nullptr);
    SDL_RenderPresent(state->renderer.get());
    ++state->shown;
    return true;
}

std::uint64_t StudentViewer::presented() const {
    return state->shown.load();
}

}  // namespace velmora
