#pragma once

#include <chrono>

namespace velmora {

class DashboardActions;
class TeacherWindow;

/// @brief For the end-to-end test of the window: with VELMORA_UI_TEST_DIR set, waits until the
/// session has VELMORA_UI_TEST_STUDENTS students online and the file VELMORA_UI_TEST_AFTER (if
/// named) exists, or 90 s pass; clicks the broadcast button when it is enabled; writes a picture of
/// every tab and settings page and a report (students shown, font, characters without a glyph,
/// start-up time) into that folder, then quits. Without the variable it does nothing.
void installUiTestHook(TeacherWindow& window, const DashboardActions& actions,
                       std::chrono::milliseconds shownAfterStart);

/// Milliseconds from the start of this process to now (from /proc/self/stat).
std::chrono::milliseconds sinceProcessStart();

}  // namespace velmora
