/*
 * Drives a simulated driver with raw request codes and checks the status and data each call hands
 * back: 0 for success, a positive errno value for a refusal. Channel 0 is fetched before each
 * test. Channel 1 shows which state is per channel and which the card shares, and channel 2
 * answers the Sudra calls. Array requests use one count field both ways, capacity in and real size
 * out, so a request has to be filled in again before it is reused.
 */
#include <array>
#include <cstring>

#include "virtual_driver_fixture.h"

namespace zq::testing {
namespace {

class SettingsTest : public VirtualDriverTest {
protected:
    void SetUp() override { orvik_ = Channel(0); }

    template <typename T>
    T Get(uint32_t code) {
        // T has to match the size of what the code writes back. The value starts as zeros, so a
        // call that writes nothing still returns something defined. The check is an EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        T value{};
        EXPECT_EQ(Call(orvik_, code, &value), 0) << std::hex << code;
        return value;
    }

    DriverConnection orvik_ = 0;
};

TEST_F(SettingsTest, EdidIsStoredAndReadBackWithinTheCallersCapacity) {
    // The 16 spare bytes keep the 257-byte request further down inside this buffer, so its refusal
    // can only be about the length.
    std::array<uint8_t, 256 + 16> out;
    out.fill(0xCC);
    ArrayRequest get{256, reinterpret_cast<uintptr_t>(out.data())};
    ASSERT_EQ(Call(orvik_, kCodeGetEDID, &get), 0);
    EXPECT_EQ(Val(get.count), 256u);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(std::memcmp(out.data(), header, 8), 0);
    uint8_t sum = 0;
    for (int i = 0; i < 128; ++i) sum = static_cast<uint8_t>(sum + out[i]);
    EXPECT_EQ(sum, 0) << "base block checksum";

    std::array<uint8_t, 128> edid;
    // The product wraps at i = 86, where 258 is stored as 2. The second byte is 3 and not 0xFF, so
    // a read that still returned the first EDID would fail the comparison.
    for (size_t i = 0; i < edid.size(); ++i) edid[i] = static_cast<uint8_t>(i * 3);
    ArrayRequest set{128, reinterpret_cast<uintptr_t>(edid.data())};
    ASSERT_EQ(Call(orvik_, kCodeSetEDID, &set), 0);

    out.fill(0xCC);
    // The earlier read left 256 in the count, so the request is built anew. With room for 64 of
    // the 128 stored bytes, 64 are copied and 128 is reported.
    get = ArrayRequest{64, reinterpret_cast<uintptr_t>(out.data())};
    ASSERT_EQ(Call(orvik_, kCodeGetEDID, &get), 0);
    EXPECT_EQ(Val(get.count), 128u) << "reports the EDID's size";
    EXPECT_EQ(std::memcmp(out.data(), edid.data(), 64), 0);
    // The first byte after the capacity. The stored EDID holds 64 * 3 = 0xC0 here, so an overrun
    // would replace the 0xCC filler visibly.
    EXPECT_EQ(out[64], 0xCC) << "wrote past the capacity";

    // Each request breaks one rule: no bytes at all, one byte more than 256, and a good length
    // with a null address. Bad lengths give EINVAL, the bad address EFAULT.
    ArrayRequest empty{0, reinterpret_cast<uintptr_t>(edid.data())};
    ArrayRequest tooBig{257, reinterpret_cast<uintptr_t>(out.data())};
    ArrayRequest nowhere{128, 0};
    EXPECT_EQ(Call(orvik_, kCodeSetEDID, &empty), EINVAL);
    EXPECT_EQ(Call(orvik_, kCodeSetEDID, &tooBig), EINVAL);
    EXPECT_EQ(Call(orvik_, kCodeSetEDID, &nowhere), EFAULT);
}

TEST_F(SettingsTest, InfoFrameIdsRunFromZeroToEleven) {
    EXPECT_EQ(Get<uint32_t>(kCodeGetHDMIInfoFrameValidFlags), 0b111u);  // AVI, audio, SPD on HDMI
    InfoFrameRequest avi{0, {}};
    ASSERT_EQ(Call(orvik_, kCodeGetHDMIInfoFramePacket, &avi), 0);
    EXPECT_EQ(avi.packet.bytes[0], 0x82);
    uint8_t sum = 0;
    // The sum runs over the whole packet array, so any bytes behind the payload count too. The
    // uint8_t cast keeps it modulo 256.
    for (uint8_t byte : avi.packet.bytes) sum = static_cast<uint8_t>(sum + byte);
    EXPECT_EQ(sum, 0);

    struct Case {
        uint32_t id;
        int status;
    };
    // 11 is the last ID in range but has no packet, hence ENODATA. 12 is the first outside, and
    // 0xFFFFFFFF would slip under an upper limit if it were compared as a signed -1.
    for (const Case c : {Case{11, ENODATA}, Case{12, EINVAL}, Case{0xFFFFFFFFu, EINVAL}}) {
        InfoFrameRequest request{c.id, {}};
        EXPECT_EQ(Call(orvik_, kCodeGetHDMIInfoFramePacket, &request), c.status) << c.id;
    }
}

TEST_F(SettingsTest, InputSourcesAreListedAndOnlyListedOnesSelected) {
    EXPECT_EQ(Get<uint32_t>(kCodeGetVideoInputSourceCount), 3u);
    std::array<uint32_t, 3> sources = {0xFFFF, 0xFFFF, 0xFFFF};
    ArrayRequest request{2, reinterpret_cast<uintptr_t>(sources.data())};
    ASSERT_EQ(Call(orvik_, kCodeGetVideoInputSourceArray, &request), 0);
    EXPECT_EQ(Val(request.count), 3u) << "the real count";
    EXPECT_EQ(sources[0], kVideoSourceHdmi);
    EXPECT_EQ(sources[1], kVideoSourceDvi);
    EXPECT_EQ(sources[2], 0xFFFFu) << "wrote past the capacity";

    uint32_t sdi = kVideoSourceSdi, vga = kVideoSourceVga;
    EXPECT_EQ(Call(orvik_, kCodeSetVideoInputSource, &sdi), EINVAL);
    ASSERT_EQ(Call(orvik_, kCodeSetVideoInputSource, &vga), 0);
    EXPECT_EQ(Get<uint32_t>(kCodeGetVideoInputSource), kVideoSourceVga);
    EXPECT_EQ(Get<uint32_t>(kCodeGetAudioInputSource), kAudioSourceLineIn) << "AV link follows the video input";
    EXPECT_EQ(Get<uint32_t>(kCodeGetHDMIInfoFrameValidFlags), 0u) << "no signal on VGA";
}

TEST_F(SettingsTest, RangeCheckedSettingsRefuseValuesOutsideTheirRange) {
    struct Case {
        uint32_t setCode, getCode;
        int32_t good, bad;
    };
    const Case cases[] = {
        {kCodeSetVideoBrightness, kCodeGetVideoBrightness, -40, 101},
        {kCodeSetVideoContrast, kCodeGetVideoContrast, 150, -1},
        {kCodeSetVideoHue, kCodeGetVideoHue, 90, 181},
        {kCodeSetVideoSaturation, kCodeGetVideoSaturation, 0, 201},
        {kCodeSetVideoInputColorFormat, kCodeGetVideoInputColorFormat, 3, 5},
        {kCodeSetVideoInputQuantizationRange, kCodeGetVideoInputQuantizationRange, 2, 3},
    };
    // The good value is stored first, so the last check proves that a refused value leaves the
    // setting as it was. For brightness: -40 is taken, 101 refused, and -40 read back.
    for (const auto& c : cases) {
        int32_t value = c.good;
        ASSERT_EQ(Call(orvik_, c.setCode, &value), 0) << std::hex << c.setCode;
        value = c.bad;
        EXPECT_EQ(Call(orvik_, c.setCode, &value), EINVAL) << std::hex << c.setCode;
        EXPECT_EQ(Get<int32_t>(c.getCode), c.good) << std::hex << c.getCode;
    }
    // The phase is passed as a single byte, so it cannot go through the int32_t table above.
    uint8_t phase = 32;
    EXPECT_EQ(Call(orvik_, kCodeSetVideoSamplingPhase, &phase), EINVAL);
}

TEST_F(SettingsTest, PresetSavesAndReloadsTheCurrentSettings) {
    int32_t brightness = 30;
    ASSERT_EQ(Call(orvik_, kCodeSetVideoBrightness, &brightness), 0);
    ASSERT_EQ(CallNone(orvik_, kCodeReloadPreset), 0);
    EXPECT_EQ(Get<int32_t>(kCodeGetVideoBrightness), 0) << "before any save the preset is the factory's";

    brightness = 20;
    uint32_t dvi = kVideoSourceDvi;
    ASSERT_EQ(Call(orvik_, kCodeSetVideoBrightness, &brightness), 0);
    ASSERT_EQ(Call(orvik_, kCodeSetVideoInputSource, &dvi), 0);
    ASSERT_EQ(CallNone(orvik_, kCodeSaveSettingsAsPreset), 0);
    // Both settings move away from the saved 20 and DVI, so the reload has to bring back each of
    // them to pass.
    brightness = -5;
    uint32_t vga = kVideoSourceVga;
    ASSERT_EQ(Call(orvik_, kCodeSetVideoBrightness, &brightness), 0);
    ASSERT_EQ(Call(orvik_, kCodeSetVideoInputSource, &vga), 0);

    ASSERT_EQ(CallNone(orvik_, kCodeReloadPreset), 0);
    EXPECT_EQ(Get<int32_t>(kCodeGetVideoBrightness), 20);
    EXPECT_EQ(Get<uint32_t>(kCodeGetVideoInputSource), kVideoSourceDvi);
    // Starts at -1 so that the expected 0 must have been written by the call.
    int32_t otherChannel = -1;
    ASSERT_EQ(Call(Channel(1), kCodeGetVideoBrightness, &otherChannel), 0);
    EXPECT_EQ(otherChannel, 0) << "settings are per channel";
}

TEST_F(SettingsTest, FirmwareEraseWriteAndReadBack) {
    // The vector's size is the number of bytes asked for. The driver puts the number it read into
    // request.size, and the vector itself is not shortened.
    const auto read = [&](uint32_t address, std::vector<uint8_t>* out) {
        FirmwareDataRequest request{address, static_cast<uint32_t>(out->size()), reinterpret_cast<uintptr_t>(out->data())};
        EXPECT_EQ(Call(orvik_, kCodeReadFirmwareData, &request), 0);
        return request.size;
    };
    const auto write = [&](uint32_t address, std::vector<uint8_t> data) {
        FirmwareDataRequest request{address, static_cast<uint32_t>(data.size()), reinterpret_cast<uintptr_t>(data.data())};
        return Call(orvik_, kCodeWriteFirmwareData, &request);
    };
    const auto storage = Get<FirmwareStorageRecord>(kCodeGetFirmwareStorageInfo);
    // The erase requests below use 4096 as a literal, so the sector size must be confirmed first.
    ASSERT_EQ(Val(storage.sectorSize), 4096u);

    FirmwareEraseRequest erase{0, 4096};
    ASSERT_EQ(Call(orvik_, kCodeEraseFirmwareData, &erase), 0);
    std::vector<uint8_t> bytes(8);
    EXPECT_EQ(read(0, &bytes), 8u);
    EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0xFF));

    // Bytes 2 to 4 become 12 34 F0. The second write hits address 4 without an erase, which leaves
    // 0x00 there instead of 0x0F.
    ASSERT_EQ(write(2, {0x12, 0x34, 0xF0}), 0);
    ASSERT_EQ(write(4, {0x0F}), 0);  // flash writes only clear bits: 0xF0 & 0x0F
    EXPECT_EQ(read(0, &bytes), 8u);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xFF, 0xFF, 0x12, 0x34, 0x00, 0xFF, 0xFF, 0xFF}));

    EXPECT_EQ(read(storage.totalSize - 3, &bytes), 3u) << "a read stops at the end";
    // Address 100 is not on a sector boundary, and the other erase starts just past the end.
    // Unlike a read, a write that crosses the end is refused and not shortened.
    FirmwareEraseRequest unaligned{100, 4096}, beyond{storage.totalSize, 4096};
    EXPECT_EQ(Call(orvik_, kCodeEraseFirmwareData, &unaligned), EINVAL);
    EXPECT_EQ(Call(orvik_, kCodeEraseFirmwareData, &beyond), EINVAL);
    EXPECT_EQ(write(storage.totalSize - 1, {1, 2}), EINVAL);
    FirmwareDataRequest nullBuffer{0, 4, 0};
    EXPECT_EQ(Call(orvik_, kCodeReadFirmwareData, &nullBuffer), EFAULT);

    // Both channels of a card see one flash.
    FirmwareDataRequest viaOther{0, 8, reinterpret_cast<uintptr_t>(bytes.data())};
    ASSERT_EQ(Call(Channel(1), kCodeReadFirmwareData, &viaOther), 0);
    EXPECT_EQ(bytes[2], 0x12);
}

TEST_F(SettingsTest, TimingArraysReportTheRealCount) {
    std::array<VideoTimingRecord, 8> timings{};
    // The cast gives 0xFFFFFFFF, which the driver takes as -1. The count still comes back as 4,
    // and the zeroed records show that nothing was copied.
    ArrayRequest preferred{static_cast<uint32_t>(-1), reinterpret_cast<uintptr_t>(timings.data())};
    ASSERT_EQ(Call(orvik_, kCodeGetVideoPreferredTimingArray, &preferred), 0);
    EXPECT_EQ(Val(preferred.count), 4u);
    EXPECT_EQ(Val(timings[0].hActive), 0) << "a negative capacity takes nothing";
    // The previous call overwrote the count with 4, so the array's real capacity is set again.
    preferred.count = 8;
    ASSERT_EQ(Call(orvik_, kCodeGetVideoPreferredTimingArray, &preferred), 0);
    EXPECT_EQ(Val(timings[0].hActive), 1920);

    std::array<ZQCAP_SIZE, 3> sizes = {{{1920, 1080}, {1280, 720}, {720, 576}}};
    ArrayRequest set{3, reinterpret_cast<uintptr_t>(sizes.data())};
    ASSERT_EQ(Call(orvik_, kCodeSetCustomVideoResolutionsArray, &set), 0);
    EXPECT_EQ(Get<uint32_t>(kCodeGetCustomVideoResolutionsCount), 3u);
    std::array<ZQCAP_SIZE, 3> back{};
    ArrayRequest get{3, reinterpret_cast<uintptr_t>(back.data())};
    ASSERT_EQ(Call(orvik_, kCodeGetCustomVideoResolutionsArray, &get), 0);
    EXPECT_EQ(Val(back[2].cx), 720);
    // Only 3 sizes lie behind this pointer, so 17 has to be refused on the count alone.
    ArrayRequest tooMany{17, reinterpret_cast<uintptr_t>(sizes.data())};
    EXPECT_EQ(Call(orvik_, kCodeSetCustomVideoResolutionsArray, &tooMany), EINVAL);
}

TEST_F(SettingsTest, SudraCallsAnswerOnlyOnSudraChannels) {
    const DriverConnection sudra = Channel(2);
    ZQCAP_VIDEO_SUDRA_OPEN open{};
    EXPECT_EQ(Call(orvik_, kCodeStartVideoSudra, &open), ENOTTY);
    EXPECT_EQ(CallNone(orvik_, kCodeStopVideoSudra), ENOTTY);
    ASSERT_EQ(Call(sudra, kCodeStartVideoSudra, &open), 0);
    // The order of calls matters from here: a second start finds the channel busy, frames are
    // taken and counted while it is started, and after the stop a frame is refused with EINVAL.
    EXPECT_EQ(Call(sudra, kCodeStartVideoSudra, &open), EBUSY);
    ZQCAP_VIDEO_SUDRA_FRAME frame{};
    ASSERT_EQ(Call(sudra, kCodeCaptureSetVideoSudraFrame, &frame), 0);
    SudraStatusRecord status{};
    ASSERT_EQ(Call(sudra, kCodeGetVideoSudraStatus, &status), 0);
    EXPECT_EQ(Val(status.started), 1);
    EXPECT_EQ(Val(status.framesSet), 1u);
    ASSERT_EQ(CallNone(sudra, kCodeStopVideoSudra), 0);
    EXPECT_EQ(Call(sudra, kCodeCaptureSetVideoSudraFrame, &frame), EINVAL);
}

}  // namespace
}  // namespace zq::testing
