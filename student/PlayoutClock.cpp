/*
 * Works out the capture-to-speaker delay that sound should have, from three kinds of report taken
 * under one mutex. Shown pictures feed a smoothed picture delay. Sound arrivals and output
 * latencies each feed a two-window minimum. soundDelayUs uses the picture delay while it is
 * recent, raised to at least the sound's floor.
 */
#include "PlayoutClock.h"

#include <algorithm>

namespace velmora {

void PlayoutClock::picturePresented(std::uint64_t stampUs, std::uint64_t shownAtUs) {
    // The unsigned difference is cast to signed, so a local clock behind the sender's stamp gives
    // a negative delay rather than a huge one.
    const auto delay = static_cast<std::int64_t>(shownAtUs - stampUs);
    std::lock_guard lock(mutex);
    // A picture's delay varies with its size; an average over about eight frames follows a
    // change of the stream within a quarter second without making sound jump every frame.
    pictureDelay = pictureDelay ? *pictureDelay + (delay - *pictureDelay) / 8 : delay;
    pictureAtUs = shownAtUs;
}

void PlayoutClock::WindowMin::add(std::int64_t sample, std::uint64_t nowUs) {
    // Once the current window has run arrivalWindowUs, it becomes the previous one, and a new
    // window starts at this sample's time.
    if (!current || nowUs - startUs >= arrivalWindowUs) {
        previous = current;
        current.reset();
        startUs = nowUs;
    }
    current = current ? std::min(*current, sample) : sample;
}

std::optional<std::int64_t> PlayoutClock::WindowMin::value() const {
    if (!current) return std::nullopt;
    return previous ? std::min(*current, *previous) : *current;
}

void PlayoutClock::soundArrived(std::uint64_t captureUs, std::uint64_t arrivedAtUs) {
    std::lock_guard lock(mutex);
    arrival.add(static_cast<std::int64_t>(arrivedAtUs - captureUs), arrivedAtUs);
}

void PlayoutClock::outputLatency(std::uint64_t latencyUs, std::uint64_t nowUs) {
    std::lock_guard lock(mutex);
    output.add(static_cast<std::int64_t>(latencyUs), nowUs);
}

std::optional<std::int64_t> PlayoutClock::pictureDelayUs(std::uint64_t nowUs) const {
    std::lock_guard lock(mutex);
    // Unsigned subtraction: pictureAtUs is always a time already passed to picturePresented.
    if (!pictureDelay || nowUs - pictureAtUs > pictureMemoryUs) return std::nullopt;
    return pictureDelay;
}

std::optional<std::int64_t> PlayoutClock::soundDelayUs(std::uint64_t nowUs) const {
    // Taken before locking, because pictureDelayUs locks the same non-recursive mutex itself.
    const auto picture = pictureDelayUs(nowUs);
    std::lock_guard lock(mutex);
    const auto arrived = arrival.value();
    if (!arrived) return std::nullopt;
    // For example, arrival 40,000 plus output 30,000 plus margin 10,000 gives a floor of 80,000. A
    // picture delay of 120,000 is then used as is, and one of 60,000 is raised to 80,000.
    const std::int64_t floor = *arrived + output.value().value_or(0) + jitterMarginUs;
    return picture ? std::max(*picture, floor) : floor;
}

}  // namespace velmora
