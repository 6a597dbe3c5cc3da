/*
 * Supplies the production components: an AAC encoder adapted to the SoundUnitEncoder interface, a
 * soxr rate converter, and a PulseAudio system-sound source. Each is a factory the capturer calls
 * when it needs the part. A factory that returns null makes the capturer fall back to raw PCM or
 * the linear converter.
 */
#include "sound/PulseLoop.h"
#include "sound/PulseSystemSoundSource.h"
#include "sound/SoundCastAACEncoder.h"
#include "sound/SoundCastCapturer.h"

namespace velmora {
namespace {

// The capturer's view of SoundCastAACEncoder.
class AACUnitEncoder final : public SoundUnitEncoder {
  public:
    // Takes ownership of the encoder. Every override forwards to it, so it must not be null;
    // standard() constructs this wrapper only after checking.
    explicit AACUnitEncoder(std::unique_ptr<SoundCastAACEncoder> encoder)
        : encoder(std::move(encoder)) {}

    int framesPerPacket() const override { return encoder->framesPerPacket(); }
    std::uint8_t packetFlag() const override { return encoder->packetFlag(); }
    std::string_view codecName() const override { return encoder->codecName(); }
    std::optional<Bytes> encodeFrame(std::span<const std::int16_t> interleavedPCM,
                                     int frameCount) override {
        return encoder->encodeFrame(interleavedPCM, frameCount);
    }
    void reset() override { encoder->reset(); }

  private:
    std::unique_ptr<SoundCastAACEncoder> encoder;
};

}  // namespace

SoundCastCapturer::Components SoundCastCapturer::Components::standard() {
    Components components;
    components.makeEncoder = []() -> std::unique_ptr<SoundUnitEncoder> {
        auto encoder = SoundCastAACEncoder::make();
        // When SoundCastAACEncoder::make() fails, the null result here puts the capturer in raw
        // PCM mode.
        if (!encoder) return nullptr;
        return std::make_unique<AACUnitEncoder>(std::move(encoder));
    };
    components.makeRateConverter = [](double sourceRate) {
        return makeSoxrRateConverter(sourceRate);
    };
    components.makeSource = [](EventLoop& captureQueue) -> std::unique_ptr<SystemSoundSource> {
        // On the capturer's own PulseLoop the sound is read on the capture queue's thread.
        if (auto* loop = dynamic_cast<PulseLoop*>(&captureQueue)) {
            return std::make_unique<PulseSystemSoundSource>(*loop);
        }
        return std::make_unique<PulseSystemSoundSource>(captureQueue);
    };
    return components;
}

}  // namespace velmora
