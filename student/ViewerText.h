#pragma once

#include <SDL.h>

#include <memory>
#include <string>

namespace velmora {

struct TextureFree {
    void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};
using TextureHandle = std::unique_ptr<SDL_Texture, TextureFree>;

/// @brief Lines of text for the viewer's cover and notices, drawn with SDL_ttf in a CJK font
/// of the system (Noto Sans CJK; DejaVu Sans without it). Without any font the viewer still
/// shows its cover, only without words. The thread that owns the window only.
class ViewerText {
  public:
    /// Loads the font at `pointSize`; check available().
    explicit ViewerText(int pointSize);
    ~ViewerText();
    ViewerText(const ViewerText&) = delete;
    ViewerText& operator=(const ViewerText&) = delete;

    bool available() const { return font != nullptr; }
    /// The text as a texture in `colour` (nothing for an empty text or without a font).
    TextureHandle render(SDL_Renderer* renderer, const std::string& text, SDL_Color colour) const;

  private:
    struct Font;
    std::unique_ptr<Font> font;
};

}  // namespace velmora
