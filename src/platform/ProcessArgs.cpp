/*
 * Holds the argument list as an immutable vector behind a shared pointer, which is swapped whole
 * under a mutex. Readers copy the pointer, so a list they already hold stays intact even if
 * another thread replaces it.
 */
#include "platform/ProcessArgs.h"

#include <algorithm>
#include <mutex>

namespace velmora {
namespace {
std::mutex argsMutex;
std::shared_ptr<const std::vector<std::string>> args =  // guarded by argsMutex
    std::make_shared<const std::vector<std::string>>();
}  // namespace

void ProcessArgs::capture(int argc, const char* const* argv) {
    std::vector<std::string> list;
    // A null argv entry becomes an empty string rather than being skipped, so positions stay
    // aligned with argv.
    for (int i = 0; i < argc; ++i) list.emplace_back(argv[i] ? argv[i] : "");
    set(std::move(list));
}

void ProcessArgs::set(std::vector<std::string> arguments) {
    // The list is built before the lock is taken, so the allocation happens outside the mutex.
    auto next = std::make_shared<const std::vector<std::string>>(std::move(arguments));
    std::lock_guard lock(argsMutex);
    args = std::move(next);
}

std::shared_ptr<const std::vector<std::string>> ProcessArgs::get() {
    std::lock_guard lock(argsMutex);
    return args;
}

bool ProcessArgs::contains(std::string_view argument) {
    auto list = get();
    return std::find(list->begin(), list->end(), argument) != list->end();
}

ScopedProcessArgs::ScopedProcessArgs(std::vector<std::string> arguments) : saved(ProcessArgs::get()) {
    ProcessArgs::set(std::move(arguments));
}

// Restores the list captured at construction, whatever was set in between.
ScopedProcessArgs::~ScopedProcessArgs() {
    std::lock_guard lock(argsMutex);
    args = saved;
}

}  // namespace velmora
