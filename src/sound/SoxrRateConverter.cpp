#include <soxr.h>

#include <cmath>

#include "sound/RateConverter.h"

namespace velmora {
namespace {

constexpr double targetRate = 48'000.0;

struct SoxrDeleter {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using SoxrHandle = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

class SoxrRateConverter final : public RateConverter {
  public:
    SoxrRateConverter(SoxrHandle handle, double sourceRate)
        : soxr(std::move(handle)), ratio(targetRate / sourceRate) {}

    bool convert(std::span<const float> interleaved, std::vector<float>& out) override {
        const std::size_t frames = interleaved.size() / 2;
        // soxr releases its output in blocks of several hundred frames, so a call may hand
        // back more than this block's share: read until it has nothing left rather than
        // leaving frames (and their delay) inside it.
        const std::size_t chunk =
            static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * ratio)) + 256;
        std::size_t consumed = 0;
        std::size_t produced = 0;
        for (;;) {
            out.resize((produced + chunk) * 2);
            std::size_t inDone = 0;
            std::size_t outDone = 0;
            soxr_error_t error =
                soxr_process(soxr.get(), interleaved.data() + consumed * 2, frames - consumed,
                             &inDone, out.data() + produced * 2, chunk, &outDone);
            if (error) return false;
            consumed += inDone;
            produced += outDone;
            const bool stalled = inDone == 0 && outDone == 0;
            if (stalled || (consumed >= frames && outDone < chunk)) break;
        }
        out.resize(produced * 2);
        return consumed >= frames;
    }

    void reset() override { soxr_clear(soxr.get()); }

  private:
    SoxrHandle soxr;
    double ratio;
};

}  // namespace

std::unique_ptr<RateConverter> makeSoxrRateConverter(double sourceRate) {
    if (!(sourceRate > 0) || !std::isfinite(sourceRate)) return nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Minimum phase keeps the filter's delay to a few samples; the magnitude response is
    // that of the high-quality recipe.
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t raw = soxr_create(sourceRate, targetRate, 2, &error, &io, &quality, &runtime);
    if (error || !raw) {
        if (raw) soxr_delete(raw);
        return nullptr;
    }
    return std::make_unique<SoxrRateConverter>(SoxrHandle(raw), sourceRate);
}

}  // namespace velmora
