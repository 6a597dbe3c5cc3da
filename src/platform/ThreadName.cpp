/*
 * Fits queue labels into the Linux thread-name limit and applies them with pthread_setname_np,
 * either to the calling thread or to another std::thread.
 */
#include "platform/ThreadName.h"

#include <pthread.h>

namespace velmora {

namespace {
constexpr std::string_view prefix = "velmora.";
}

std::string ThreadName::shortened(std::string_view label) {
    if (label.size() <= maxLength) return std::string(label);
    std::string_view head;
    if (label.substr(0, prefix.size()) == prefix) {
        head = prefix;
        label.remove_prefix(prefix.size());
    }
    const std::size_t room = maxLength - head.size();
    // Keeps the last room bytes of the rest. For velmora.bonjour.browser the head takes 8 bytes,
    // so room is 7 and "bonjour.browser" is cut to "browser"; a label without the prefix keeps its
    // last 15 bytes.
    return std::string(head) + std::string(label.substr(label.size() - room));
}

void ThreadName::setCurrent(std::string_view label) {
    pthread_setname_np(pthread_self(), shortened(label).c_str());
}

void ThreadName::set(std::thread& thread, std::string_view label) {
    pthread_setname_np(thread.native_handle(), shortened(label).c_str());
}

}  // namespace velmora
