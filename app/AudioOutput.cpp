#include "AudioOutput.h"

#include "PulseAudioOutput.h"
#include "VirtualAudioOutput.h"

namespace zq::app {
namespace {

// The sound server's default sink when a server answers; otherwise a virtual
// output, so that the queue drains in real time as it would with a device.
class DefaultAudioOutput final : public AudioOutput {
public:
    bool Start(const AudioFormat& format, AudioRenderCallback callback, void* ref) override {
        auto pulse = std::make_unique<PulseAudioOutput>();
        if (pulse->Start(format, callback, ref)) {
            active_ = std::move(pulse);
            return true;
        }
        auto fallback = std::make_unique<VirtualAudioOutput>();
        if (!fallback->Start(format, callback, ref)) return false;
        active_ = std::move(fallback);
        return true;
    }

    void Stop() override {
        if (active_) active_->Stop();
    }

private:
    std::unique_ptr<AudioOutput> active_;
};

}  // namespace

std::unique_ptr<AudioOutput> MakeDefaultAudioOutput() { return std::make_unique<DefaultAudioOutput>(); }

}  // namespace zq::app
