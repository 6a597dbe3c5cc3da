/*
 * Gives the viewer text as textures. The constructor starts SDL_ttf and opens the first font in
 * the list that loads; Font owns that handle and ends the library session when it is destroyed.
 * render() draws one UTF-8 line to a surface, turns it into a texture and frees the surface.
 */
#include "ViewerText.h"

#include <SDL_ttf.h>

namespace velmora {
namespace {

/// Fonts tried in order: the first with the Chinese glyphs of the room's texts.
const char* const fontPaths[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

struct SurfaceFree {
    void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};

}  // namespace

/// An open font, and the library's initialisation it depends on.
struct ViewerText::Font {
    explicit Font(TTF_Font* handle) : handle(handle) {}
    // Each Font pairs its TTF_Quit with the TTF_Init done by the constructor that made it.
    ~Font() {
        TTF_CloseFont(handle);
        TTF_Quit();
    }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    TTF_Font* const handle;
};

ViewerText::ViewerText(int pointSize) {
    // If TTF_Init fails, `font` stays null, and render() then returns nothing.
    if (TTF_Init() != 0) return;
    for (const char* path : fontPaths) {
        if (TTF_Font* handle = TTF_OpenFont(path, pointSize)) {
            font = std::make_unique<Font>(handle);
            return;
        }
    }
    // No font opened, so the init that no Font will end is undone here.
    TTF_Quit();
}

ViewerText::~ViewerText() = default;

TextureHandle ViewerText::render(SDL_Renderer* renderer, const std::string& text,
                                 SDL_Color colour) const {
    // An empty text gives no texture, and so does a missing font.
    if (font == nullptr || text.empty()) return nullptr;
    std::unique_ptr<SDL_Surface, SurfaceFree> surface(
        TTF_RenderUTF8_Blended(font->handle, text.c_str(), colour));
    if (!surface) return nullptr;
    return TextureHandle(SDL_CreateTextureFromSurface(renderer, surface.get()));
}

}  // namespace velmora
