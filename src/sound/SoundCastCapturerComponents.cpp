#include "sound/PulseSystemSoundSource.h"
#include "sound/SoundCastCapturer.h"

namespace velmora {

SoundCastCapturer::Components SoundCastCapturer::Components::standard() {
    Components components;
    components.makeRateConverter = [](double sourceRate) {
        return makeSoxrRateConverter(sourceRate);
    };
    components.makeSource = [](EventLoop& captureQueue) -> std::unique_ptr<SystemSoundSource> {
        return std::make_unique<PulseSystemSoundSource>(captureQueue);
    };
    return components;
}

}  // namespace velmora
