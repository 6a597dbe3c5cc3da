// The --view window where the program is built without SDL2.
#include "StudentViewer.h"

namespace velmora {

struct StudentViewer::State {};

std::unique_ptr<StudentViewer> StudentViewer::open(const std::string&, std::string* error) {
    if (error) *error = "built without SDL2: no --view";
    return nullptr;
}

StudentViewer::StudentViewer(std::unique_ptr<State> state) : state(std::move(state)) {}
StudentViewer::~StudentViewer() = default;
void StudentViewer::offer(const av::PictureView&) {}
bool StudentViewer::pump() {
    return false;
}
std::uint64_t StudentViewer::presented() const {
    return 0;
}

}  // namespace velmora
