/*
 * Produces identifiers in two ways: a process-wide source makes random version-4 UUIDs from kernel
 * randomness, and a mutex-guarded sequential source makes counted strings.
 */
#include "platform/IdSource.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

namespace velmora {

namespace {

void fillRandom(unsigned char* bytes, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(bytes + filled, size - filled, 0);
        // A zero or negative return stops the loop; any bytes still unfilled are supplied by the
        // std::random_device fallback below.
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled == size) return;
    std::random_device device;  // the kernel refused: fall back, ids need not be secret
    for (; filled < size; ++filled) bytes[filled] = static_cast<unsigned char>(device());
}

class RandomIdSource final : public IdSource {
  public:
    std::string makeID() override { return makeUUID(); }
};

}  // namespace

std::string makeUUID() {
    unsigned char bytes[16];
    fillRandom(bytes, sizeof bytes);
    // Keeps the low nibble and sets the high nibble to 4, so the first digit of the third group of
    // the text is always 4.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 1
    // 32 hex digits, 4 dashes and the terminator make 37 characters.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

IdSource& IdSource::random() {
    // A function-local static, built on first use and initialised once even when threads race.
    static RandomIdSource source;
    return source;
}

std::string SequentialIdSource::makeID() {
    std::lock_guard guard(lock);
    // next++ yields the current value and then advances, so the first id is the prefix followed by
    // 1.
    return prefix + std::to_string(next++);
}

}  // namespace velmora
