// PellanFirmware: the firmware of one simulated USB capture device of the
// "Pellan" family. It answers the control requests the device's USB core
// answers (standard GET_DESCRIPTOR) and the HID class GET_REPORT /
// SET_REPORT requests of its report interface, with state that persists:
// input selection, settings, EDID, audio volumes, a flash chip that erases,
// and an options copy that is saved, loaded and reset.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ZQCaptureDevice.h"

namespace zq {

// The eight bytes of a control request's setup stage.
struct UsbSetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
};

// Input source values this firmware reports (device-defined encoding: video
// connector type in the second byte; audio inputs use the audio caps bits).
enum PellanVideoInput : uint32_t {
    kPellanVideoHdmi = 0x0100,
    kPellanVideoSdi = 0x0200,
    kPellanVideoDvi = 0x0300,
    kPellanVideoComponent = 0x0400,
    kPellanVideoComposite = 0x0500,
};
enum PellanAudioInput : uint32_t {
    kPellanAudioMic = ZQ_AUDIO_CAP_MIC,
    kPellanAudioAnalog = ZQ_AUDIO_CAP_ANALOG,
    kPellanAudioDigital = ZQ_AUDIO_CAP_DIGITAL,
    kPellanAudioComputer = ZQ_AUDIO_CAP_COMPUTER,
};

// Bits of the notify status report; a bit is raised only while enabled.
enum PellanNotifyBit : uint64_t {
    kPellanNotifyVideoInput = 1u << 0,
    kPellanNotifyAudioInput = 1u << 1,
    kPellanNotifyEdid = 1u << 2,
    kPellanNotifyVolume = 1u << 3,
    kPellanNotifyOptions = 1u << 4,
};

// The settings the device keeps as "options": what save (0xFE 2) stores,
// load (0xFE 1) brings back and reset (0xFE 0) returns to factory values.
// Factory() gives a new device's values (output formats and volumes filled
// in); a default-constructed record leaves those zero.
struct PellanOptions {
    uint32_t videoInputSource = kPellanVideoHdmi;
    uint32_t audioInputSource = kPellanAudioDigital;
    uint8_t inputScan = 0;
    uint8_t avLink = 1;
    int32_t aspectX = 0;  // 0:0 follows the signal
    int32_t aspectY = 0;
    int32_t colorFormat = 0;
    int32_t quantizationRange = 0;
    uint32_t ledMode = 0;
    std::array<uint8_t, 44> processSettings{};
    std::array<uint8_t, 13> outputFourcc{};
    std::array<uint8_t, 98> outputFrameSize{};
    std::array<uint8_t, 34> outputFrameInterval{};
    int8_t autoHAlign = 1;
    uint8_t samplingPhase = 255;  // 255: automatic
    int8_t samplingPhaseAutoAdjust = 1;
    std::array<uint8_t, 217> customTimings{};
    std::array<uint8_t, 65> customResolutions{};
    uint8_t edidMode = 0;
    uint8_t statusImageMode = 0;
    uint8_t deviceNameMode = 0;
    std::array<ZQCAP_AUDIO_VOLUME, ZQCAP_USB_AUDIO_NODE_COUNT> volumes{};

    static PellanOptions Factory();
};

struct PellanIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;       // at most 15 characters are kept
    std::string productName;  // at most 127 characters are kept
};

class PellanFirmware {
public:
    static constexpr uint32_t kFlashSize = 256 * 1024;
    static constexpr uint32_t kSectorSize = 4096;
    static constexpr size_t kEdidCapacity = 256;
    static constexpr uint8_t kDeviceClass = 0xEF;  // miscellaneous (IAD)
    static constexpr uint8_t kSerialStringIndex = 3;

    explicit PellanFirmware(PellanIdentity identity);

    // Answers one control request. `data` is the data stage (its size is
    // wLength): filled for device-to-host requests, read otherwise. Returns
    // the bytes transferred or kUsbErrorPipe for a stall.
    int HandleControl(const UsbSetupPacket& setup, std::span<uint8_t> data);

    // Power returns: stored options become current, volatile state clears.
    void PowerCycle();

    // Views of the device state, for tools and assertions.
    const PellanIdentity& Identity() const { return identity_; }
    PellanOptions CurrentOptions() const;
    PellanOptions StoredOptions() const;
    std::vector<uint8_t> Edid() const;
    std::vector<uint8_t> ReadFlash(uint32_t address, uint32_t size) const;
    bool WriteInProgress() const;
    static std::span<const uint32_t> VideoInputs();
    static std::span<const uint32_t> AudioInputs();

private:
    using Payload = std::span<uint8_t>;
    using ConstPayload = std::span<const uint8_t>;

    int GetDescriptor(const UsbSetupPacket& setup, Payload data) const;
    int GetReportRequest(uint8_t id, Payload data);
    int SetReportRequest(uint8_t id, ConstPayload data);
    // Report level: payload bytes only (no id byte).
    int ReadReport(uint8_t id, Payload out);
    int WriteReport(uint8_t id, ConstPayload in);
    int ReadIdentityOrStatus(uint8_t id, Payload out) const;
    int WriteSetting(uint8_t id, ConstPayload in);

    int SetVideoInput(ConstPayload in);
    int SetAudioInput(ConstPayload in);
    int SetEdid(ConstPayload in);
    int SetVolume(int node, ConstPayload in);
    int Erase(ConstPayload in);
    int SetReadAddress(ConstPayload in);
    int ApplyOptionsCommand(ConstPayload in);
    void Notify(uint64_t bit);

    bool SignalPresent() const;
    int WriteChannelInfo(Payload out) const;
    int WriteFamilyInfo(Payload out) const;
    int WriteVideoCaps(Payload out) const;
    int WriteSourceArray(std::span<const uint32_t> sources, Payload out) const;
    int WriteInputSpecificStatus(Payload out) const;
    int WriteVideoSignalStatus(Payload out) const;
    int WriteAudioSignalStatus(Payload out) const;
    int WriteConnectionFormat(Payload out) const;
    int WritePreferredTimings(Payload out) const;
    int WriteInfoFrameFlags(Payload out) const;
    int WriteInfoFrame(int slot, Payload out) const;
    int WriteStorageInfo(Payload out) const;

    const PellanIdentity identity_;
    mutable std::mutex mutex_;
    PellanOptions options_;
    PellanOptions stored_;
    std::vector<uint8_t> edid_;
    const std::vector<uint8_t> loopThroughEdid_;
    std::vector<uint8_t> flash_;
    std::array<uint8_t, 28> videoTiming_{};
    std::array<uint8_t, 27> customTiming_{};
    std::array<uint8_t, 9> notifyEnable_{};
    uint64_t notifyStatus_ = 0;
    uint32_t readAddress_ = 0;
    bool writeInProgress_ = false;
};

// A valid 256-byte EDID (base block and one CTA-861 extension) naming the
// given monitor, with correct checksums.
std::vector<uint8_t> MakePellanEdid(const std::string& monitorName, uint16_t productCode);

}  // namespace zq
