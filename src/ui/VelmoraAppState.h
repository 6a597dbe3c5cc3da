#pragma once

#include <functional>
#include <string_view>

namespace velmora {

/// The application's pages as the menu names them.
enum class VelmoraTab { home, advanced };
std::string_view label(VelmoraTab tab);  // "快速操作", "進階設定"

/// @brief The one piece of state the menu shares with the dashboard: which page it asks for.
/// Main thread only.
class VelmoraAppState {
  public:
    static VelmoraAppState& shared();

    VelmoraTab tab() const { return current; }
    void setTab(VelmoraTab tab) {
        current = tab;
        if (onTabChanged) onTabChanged(tab);
    }
    std::function<void(VelmoraTab)> onTabChanged;

  private:
    VelmoraTab current = VelmoraTab::home;
};

}  // namespace velmora
