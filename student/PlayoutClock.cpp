#include "PlayoutClock.h"

#include <algorithm>

namespace velmora {

void PlayoutClock::picturePresented(std::uint64_t stampUs, std::uint64_t shownAtUs) {
    const auto delay = static_cast<std::int64_t>(shownAtUs - stampUs);
    std::lock_guard lock(mutex);
    // A picture's delay varies with its size; an average over about eight frames follows a
    // change of the stream within a quarter second without making sound jump every frame.
    pictureDelay = pictureDelay ? *pictureDelay + (delay - *pictureDelay) / 8 : delay;
    pictureAtUs = shownAtUs;
}

void PlayoutClock::soundArrived(std::uint64_t captureUs, std::uint64_t arrivedAtUs) {
    const auto delay = static_cast<std::int64_t>(arrivedAtUs - captureUs);
    std::lock_guard lock(mutex);
    if (arrivedAtUs - windowStartUs >= arrivalWindowUs || !arrivalMin) {
        previousArrivalMin = arrivalMin;
        arrivalMin.reset();
        windowStartUs = arrivedAtUs;
    }
    arrivalMin = arrivalMin ? std::min(*arrivalMin, delay) : delay;
}

std::optional<std::int64_t> PlayoutClock::pictureDelayUs(std::uint64_t nowUs) const {
    std::lock_guard lock(mutex);
    if (!pictureDelay || nowUs - pictureAtUs > pictureMemoryUs) return std::nullopt;
    return pictureDelay;
}

std::optional<std::int64_t> PlayoutClock::soundDelayUs(std::uint64_t nowUs) const {
    const auto picture = pictureDelayUs(nowUs);
    std::lock_guard lock(mutex);
    if (!arrivalMin) return std::nullopt;
    const std::int64_t arrival =
        previousArrivalMin ? std::min(*arrivalMin, *previousArrivalMin) : *arrivalMin;
    const std::int64_t floor = arrival + jitterMarginUs;
    return picture ? std::max(*picture, floor) : floor;
}

}  // namespace velmora
