#include "platform/DiagnosticSink.h"

#include <atomic>

namespace velmora {
namespace {
// Constant-initialised, so a writer installed by another file's static initialiser is never
// overwritten by this one's.
std::atomic<DiagnosticSink::Writer> installed{nullptr};
}  // namespace

void DiagnosticSink::install(Writer writer) {
    installed.store(writer);
}

void DiagnosticSink::write(std::string line) {
    if (const Writer writer = installed.load()) writer(std::move(line));
}

}  // namespace velmora
