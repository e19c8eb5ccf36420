// A sound output the test drives by hand: it remembers the callback it was
// started with and pulls only when the test asks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "AudioOutput.h"

namespace zq::app::test {

struct ManualOutputState {
    AudioRenderCallback callback = nullptr;
    void* ref = nullptr;
    AudioFormat format;
    int starts = 0;
    int stops = 0;
    bool refuseStart = false;

    // Pulls one buffer of `bytes`, filled with 0xEE first so that silence is
    // visible as written zeros.
    std::vector<uint8_t> Pull(uint32_t bytes) const {
        std::vector<uint8_t> out(bytes, 0xEE);
        AudioBuffer buffer{out.data(), bytes};
        if (callback != nullptr) callback(ref, &buffer, 1);
        return out;
    }
};

class ManualAudioOutput final : public AudioOutput {
public:
    explicit ManualAudioOutput(std::shared_ptr<ManualOutputState> state) : state_(std::move(state)) {}

    bool Start(const AudioFormat& format, AudioRenderCallback callback, void* ref) override {
        ++state_->starts;
        if (state_->refuseStart) return false;
        state_->format = format;
        state_->callback = callback;
        state_->ref = ref;
        return true;
    }
    void Stop() override {
        ++state_->stops;
        state_->callback = nullptr;
    }

private:
    std::shared_ptr<ManualOutputState> state_;
};

inline AudioOutputFactory ManualOutputFactory(std::shared_ptr<ManualOutputState> state) {
    return [state] { return std::make_unique<ManualAudioOutput>(state); };
}

}  // namespace zq::app::test
