// The --view window where the program is built without SDL2.
#include "StudentViewer.h"

namespace velmora {

// No state: in this build the viewer can never open.
struct StudentViewer::State {};

// Always fails with the reason, so StudentView::open returns none. Every other method does
// nothing, and pump() reports the window as closed.
std::unique_ptr<StudentViewer> StudentViewer::open(const Options&, std::string* error) {
    if (error) *error = "built without SDL2 and SDL2_ttf: no --view";
    return nullptr;
}

StudentViewer::StudentViewer(std::unique_ptr<State> state) : state(std::move(state)) {}
StudentViewer::~StudentViewer() = default;
void StudentViewer::offer(const av::PictureView&) {}
void StudentViewer::setLocked(bool) {}
void StudentViewer::showNotice(std::string) {}
void StudentViewer::close() {}
bool StudentViewer::pump(std::chrono::milliseconds) {
    return false;
}
ViewerStatus StudentViewer::status() const {
    return {};
}

}  // namespace velmora
