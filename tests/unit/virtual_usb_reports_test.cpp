// The simulated firmware's reports, driven through the UsbHost interface the
// way the USB backend drives a device: HID GET_REPORT / SET_REPORT on
// interface 9 with the report id leading the data stage.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "VirtualUsbHost.h"
#include "ZQUSBCaptureBase.h"

namespace zq {
namespace {

using Bytes = std::vector<uint8_t>;

// The four bytes of a value in the little-endian order of the reports: 0x12345 becomes 45 23 01
// 00.
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The first argument is taken by value and extended, so the caller's vector stays as it was.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A patterned payload whose first byte is `head` (an array's count).
Bytes Pattern(size_t length, uint8_t head) {
    // Byte i is 7 + i modulo 256, then the first is replaced: Pattern(4, 1) gives 1, 8, 9, 10.
    // Neighbouring bytes differ, so a shifted or cut copy shows up. The length must be at least 1.
    Bytes b(length);
    std::iota(b.begin(), b.end(), uint8_t(7));
    b[0] = head;
    return b;
}

// An EDID block is valid when its 128 bytes, the checksum included, add up to a multiple of 256.
// The caller makes sure that offset + 128 lies within the data.
bool BlockChecksumOk(const Bytes& edid, size_t offset) {
    unsigned sum = 0;
    for (size_t i = offset; i < offset + 128; ++i) sum += edid[i];
    return sum % 256 == 0;
}

// Gives each test one newly added device, opened and with the report interface claimed. Get and
// Set carry the report id in front of the payload, so the results they return are one larger than
// the payload.
class PellanReports : public ::testing::Test {
protected:
    void SetUp() override {
        // Added before the list is fetched, which must then show exactly this device.
        deviceId_ = host_.AddDevice(VirtualUsbHost::DefaultConfig(0));
        ASSERT_GE(deviceId_, 0);
        ASSERT_EQ(host_.Init(&ctx_), kUsbSuccess);
        UsbDevice** list = nullptr;
        ASSERT_EQ(host_.GetDeviceList(ctx_, &list), 1);
        ASSERT_EQ(host_.Open(list[0], &handle_), kUsbSuccess);
        host_.FreeDeviceList(list, 1);
        // The kernel driver holds the interface at first, and a claim would be refused as busy
        // until it is detached.
        ASSERT_EQ(host_.DetachKernelDriver(handle_, kZQUSBReportInterface), kUsbSuccess);
        ASSERT_EQ(host_.ClaimInterface(handle_, kZQUSBReportInterface), kUsbSuccess);
    }
    void TearDown() override {
        host_.Close(handle_);
        host_.Exit(ctx_);
    }

    // Returns the transfer result; `payload` receives what followed the id.
    int Get(uint8_t id, size_t length, Bytes* payload = nullptr, uint16_t index = kZQUSBReportInterface) {
        // Room for the id byte in front of the payload.
        Bytes buffer(length + 1);
        const int r = host_.ControlTransfer(handle_, 0xA1, 0x01, uint16_t(0x0100 | id), index, buffer.data(),
                                            uint16_t(buffer.size()), kZQUSBTimeoutMs);
        // max(r, 1) turns an error or an empty result into an empty payload, where a negative r
        // would give a backwards range. With r = 5 the payload is bytes 1 to 4.
        if (payload) payload->assign(buffer.begin() + 1, buffer.begin() + std::max(r, 1));
        if (r > 0) {
            EXPECT_EQ(buffer[0], id);
        }
        return r;
    }
    // For reports whose exact length is known: a short answer counts as a failure.
    Bytes GetPayload(uint8_t id, size_t length) {
        Bytes payload;
        EXPECT_EQ(Get(id, length, &payload), int(length + 1)) << "report " << int(id);
        return payload;
    }
    // Puts the id both in the request value and in front of the data, where the firmware expects
    // the two to agree. Success returns the payload size plus 1.
    int Set(uint8_t id, const Bytes& payload) {
        Bytes buffer = Concat({id}, payload);
        return host_.ControlTransfer(handle_, 0x21, 0x09, uint16_t(0x0200 | id), kZQUSBReportInterface,
                                     buffer.data(), uint16_t(buffer.size()), kZQUSBTimeoutMs);
    }
    void ExpectSet(uint8_t id, const Bytes& payload) {
        EXPECT_EQ(Set(id, payload), int(payload.size() + 1)) << "report " << int(id);
    }
    // Reaches the firmware directly, past the transfers, so tests can compare its state with what
    // the reports say.
    PellanFirmware& Firmware() { return *host_.Firmware(deviceId_); }

    VirtualUsbHost host_;
    VirtualUsbHost::DeviceId deviceId_ = -1;
    UsbContext* ctx_ = nullptr;
    UsbDeviceHandle* handle_ = nullptr;
};

TEST_F(PellanReports, IdentityReportsDescribeTheDevice) {
    Bytes raw = GetPayload(0x01, sizeof(ZQCAP_CHANNEL_INFO));
    ZQCAP_CHANNEL_INFO info;
    std::memcpy(&info, raw.data(), sizeof(info));
    EXPECT_STREQ(info.familyName, "Pellan");
    EXPECT_STREQ(info.productName, VirtualUsbHost::DefaultConfig(0).productName.c_str());
    // The serial may fill its field without a terminator, so the length is bounded by the field
    // size.
    EXPECT_EQ(std::string(info.serialNumber, strnlen(info.serialNumber, sizeof(info.serialNumber))),
              VirtualUsbHost::DefaultConfig(0).serial);

    EXPECT_EQ(GetPayload(0x04, 4), U32(ZQ_AUDIO_CAP_MIC | ZQ_AUDIO_CAP_ANALOG | ZQ_AUDIO_CAP_DIGITAL |
                                       ZQ_AUDIO_CAP_COMPUTER));
    GetPayload(0x02, sizeof(ZQUSBCAP_CAPTURE_INFO));
    GetPayload(0x03, sizeof(ZQCAP_VIDEO_CAPS));

    // 65 bytes are a count followed by room for 16 values of four bytes.
    const Bytes video = GetPayload(0x09, 65);
    ASSERT_EQ(video[0], PellanFirmware::VideoInputs().size());
    for (size_t i = 0; i < video[0]; ++i) {
        // Entry i takes the bytes from 1 + 4i up to 5 + 4i, so entry 1 is bytes 5 to 8.
        EXPECT_EQ(Bytes(video.begin() + 1 + 4 * i, video.begin() + 5 + 4 * i), U32(PellanFirmware::VideoInputs()[i]));
    }
    const Bytes audio = GetPayload(0x0A, 65);
    ASSERT_EQ(audio[0], 4);
    uint32_t inputs = 0;
    // Joins the low byte of each entry, so the check holds in whatever order the inputs are
    // listed.
    for (size_t i = 0; i < 4; ++i) inputs |= audio[1 + 4 * i];
    EXPECT_EQ(inputs, uint32_t(ZQ_AUDIO_CAP_MIC | ZQ_AUDIO_CAP_ANALOG | ZQ_AUDIO_CAP_DIGITAL | ZQ_AUDIO_CAP_COMPUTER));
}

TEST_F(PellanReports, GetLongerThanTheReportIsShortAndShorterIsCut) {
    Bytes payload;
    // Asked for 100 bytes, the device sends the id and its four: 5 in all, with no padding.
    EXPECT_EQ(Get(0x04, 100, &payload), 5);
    EXPECT_EQ(payload, GetPayload(0x04, 4));
    const Bytes full = GetPayload(0x01, sizeof(ZQCAP_CHANNEL_INFO));
    // Twenty bytes are less than the report, so the answer is cut to fit and must equal the start
    // of the full one.
    EXPECT_EQ(Get(0x01, 20, &payload), 21);
    EXPECT_EQ(payload, Bytes(full.begin(), full.begin() + 20));
}

struct RoundTrip {
    uint8_t id;
    Bytes payload;
};

TEST_F(PellanReports, SetIsReadBackByTheNextGet) {
    // Where a setting has limits the rows sit on them: sampling phase 63 and the special 255, 8
    // custom timings, 16 custom resolutions.
    const RoundTrip cases[] = {
        {0x0B, {1}},                                // input scan
        {0x0D, {0}},                                // AV link
        {0x0E, U32(kPellanVideoSdi)},
        {0x0F, U32(kPellanAudioMic)},
        {0x13, Concat(U32(16), U32(9))},            // aspect ratio
        {0x14, U32(3)},                             // colour format
        {0x15, U32(2)},                             // quantization range
        {0x17, Pattern(44, 0x55)},                  // process settings, wire form
        {0x18, Pattern(13, 1)},
        {0x19, Pattern(98, 2)},
        {0x1A, Pattern(34, 3)},
        {0x90, {0}},                                // auto H align
        {0x91, {63}},                               // sampling phase
        {0x91, {255}},
        {0x92, {0}},                                // sampling phase auto adjust
        {0x96, Pattern(217, 8)},                    // custom timings, full
        {0x97, Pattern(65, 16)},                    // custom resolutions, full
        {0x9A, {2}},                                // EDID mode
        {0xFC, {1}},                                // status image mode
        {0xFD, {1}},                                // device name mode
        {0xF2, U32(0x12345)},                       // firmware read address
        {0xB0, [] {
             // Zeroed first, so the fields not set here have known bytes when the whole record is
             // compared.
             ZQCAP_AUDIO_VOLUME v{};
             v.channelCount = 1;
             v.volumeMax = 100;
             v.volumeStep = 1;
             v.volume[0] = 40;
             Bytes b(sizeof(v));
             std::memcpy(b.data(), &v, sizeof(v));
             return b;
         }()},
    };
    for (const auto& c : cases) {
        // Each value is read back straight after its own set, so a side effect of a later row on
        // an earlier setting would go unnoticed here.
        ExpectSet(c.id, c.payload);
        EXPECT_EQ(GetPayload(c.id, c.payload.size()), c.payload) << "report " << int(c.id);
    }
}

TEST_F(PellanReports, InvalidSettingsStallAndChangeNothing) {
    // Most rows have the right length and a bad value, or the reverse, so one rule is tested at a
    // time. Pattern(217, 9) has the length of a full timings report but claims nine entries.
    const RoundTrip cases[] = {
        {0x0E, U32(0x0999)},              // not one of the device's video inputs
        {0x0F, U32(0x02)},                // not one of its audio inputs
        {0x0E, {0x00, 0x02, 0x00}},       // wrong length
        {0x0B, {2}},                      // scan is on or off
        {0x91, {64}},                     // sampling phase 0-63 or 255
        {0x91, {254}},
        {0x14, U32(99)},
        {0x15, U32(3)},
        {0x13, Concat(U32(uint32_t(-16)), U32(9))},
        {0x96, Pattern(217, 9)},          // more custom timings than fit
        {0x97, Pattern(65, 17)},
        {0x97, Pattern(64, 1)},
        {0x01, Bytes(224)},               // get-only
        {0x06, {0}},                      // unknown
        {0x50, {0}},
        {0xFE, {3}},                      // not an options command
    };
    for (const auto& c : cases) EXPECT_EQ(Set(c.id, c.payload), kUsbErrorPipe) << "report " << int(c.id);

    // Nothing has been set successfully on this new device, so its options must still equal the
    // factory ones. A refused value that was partly stored would show here.
    const PellanOptions now = Firmware().CurrentOptions();
    const PellanOptions factory = PellanOptions::Factory();
    EXPECT_EQ(now.videoInputSource, factory.videoInputSource);
    EXPECT_EQ(now.audioInputSource, factory.audioInputSource);
    EXPECT_EQ(now.inputScan, factory.inputScan);
    EXPECT_EQ(now.samplingPhase, factory.samplingPhase);
    EXPECT_EQ(now.colorFormat, factory.colorFormat);
    EXPECT_EQ(now.quantizationRange, factory.quantizationRange);
    EXPECT_EQ(now.aspectX, factory.aspectX);
    EXPECT_EQ(now.customTimings, factory.customTimings);
    EXPECT_EQ(now.customResolutions, factory.customResolutions);
}

TEST_F(PellanReports, MalformedRequestsStall) {
    struct Request {
        // Printed when a row fails, since the numbers alone say little.
        const char* what;
        uint8_t requestType, request;
        uint16_t value, index;
        Bytes data;
    };
    // The rows distort requests that would otherwise be well formed, in the report id, direction,
    // type, index or data stage. All of them end in a stall, not in a host-side error.
    const Request cases[] = {
        {"get of a set-only report", 0xA1, 0x01, 0x0105, 9, Bytes(5)},
        {"get of an unknown report", 0xA1, 0x01, 0x0106, 9, Bytes(8)},
        {"get with the high byte of wIndex set", 0xA1, 0x01, 0x0101, 0x0109, Bytes(225)},
        {"set with another id in the data", 0x21, 0x09, 0x020B, 9, {0x0C, 1}},
        {"set with an empty data stage", 0x21, 0x09, 0x020B, 9, {}},
        {"set request sent as a get", 0xA1, 0x09, 0x020B, 9, {0x0B, 1}},
        {"get with the output report type", 0xA1, 0x01, 0x020B, 9, Bytes(2)},
        {"get report sent host to device", 0x21, 0x01, 0x010B, 9, {0x0B, 1}},
        {"request to an interface it lacks", 0xA1, 0x01, 0x010B, 12, Bytes(2)},
    };
    // Copied because ControlTransfer takes a pointer to writable data and the table is const.
    for (auto c : cases) {
        EXPECT_EQ(host_.ControlTransfer(handle_, c.requestType, c.request, c.value, c.index, c.data.data(),
                                        uint16_t(c.data.size()), kZQUSBTimeoutMs),
                  kUsbErrorPipe)
            << c.what;
    }
    // Several rows carry a 1 for the input scan, so 0 shows that none of them took effect.
    EXPECT_EQ(Firmware().CurrentOptions().inputScan, 0);
}

// The firmware keeps current options and a stored copy. Save copies the current ones to the store,
// while reset and load change the current ones only.
TEST_F(PellanReports, OptionsSaveResetAndLoad) {
    ExpectSet(0x0E, U32(kPellanVideoSdi));
    ExpectSet(0x14, U32(3));
    ExpectSet(0xFE, {2});  // save
    EXPECT_EQ(Firmware().StoredOptions().videoInputSource, uint32_t(kPellanVideoSdi));

    // If the reset touched the stored copy as well, the load below would bring back defaults.
    ExpectSet(0xFE, {0});  // factory defaults
    EXPECT_EQ(GetPayload(0x0E, 4), U32(PellanOptions::Factory().videoInputSource));
    EXPECT_EQ(GetPayload(0x14, 4), U32(0));

    ExpectSet(0xFE, {1});  // load what was saved
    EXPECT_EQ(GetPayload(0x0E, 4), U32(kPellanVideoSdi));
    EXPECT_EQ(GetPayload(0x14, 4), U32(3));
}

TEST_F(PellanReports, EdidStartsValidStoresWhatIsSentAndRefusesOversize) {
    // 256 bytes are two blocks of 128: the base block and its extension.
    const Bytes initial = GetPayload(0x98, 256);
    // The fixed eight-byte header that opens an EDID.
    EXPECT_EQ(Bytes(initial.begin(), initial.begin() + 8), (Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_TRUE(BlockChecksumOk(initial, 0));
    EXPECT_TRUE(BlockChecksumOk(initial, 128));
    EXPECT_EQ(initial[126], 1) << "one extension block";

    // Not a valid EDID: its bytes add up to 9017, which leaves 57 modulo 256. It must still be
    // stored and returned unchanged.
    const Bytes block = Pattern(128, 0);
    ExpectSet(0x98, block);
    Bytes readBack;
    // 128 stored bytes and the id make 129, although 256 were asked for.
    EXPECT_EQ(Get(0x98, 256, &readBack), 129) << "a get past the stored EDID is short";
    EXPECT_EQ(readBack, block);
    EXPECT_EQ(GetPayload(0x98, 16), Bytes(block.begin(), block.begin() + 16));

    // One byte over the 256 limit, then nothing at all. Both must leave the stored block as it
    // was.
    EXPECT_EQ(Set(0x98, Bytes(257, 0xAB)), kUsbErrorPipe);
    EXPECT_EQ(Set(0x98, {}), kUsbErrorPipe);
    EXPECT_EQ(Firmware().Edid(), block);

    const Bytes loopThrough = GetPayload(0x99, 256);
    EXPECT_TRUE(BlockChecksumOk(loopThrough, 0));
    // Report 0x99 gives an EDID of its own, distinct from the one report 0x98 started with.
    EXPECT_NE(loopThrough, initial);
}

TEST_F(PellanReports, FirmwareStorageErasesSectorsInRange) {
    const Bytes info = GetPayload(0xF0, sizeof(ZQCAP_FIRMWARE_STORAGE));
    // The storage record opens with two little-endian words, the flash size and the sector size.
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 4), U32(PellanFirmware::kFlashSize));
    EXPECT_EQ(Bytes(info.begin() + 4, info.begin() + 8), U32(PellanFirmware::kSectorSize));

    const uint32_t address = 0x20000;  // inside the firmware image
    // The byte just below the range, kept to show that the erase does not reach under its start.
    const Bytes before = Firmware().ReadFlash(address - 1, 1);
    // The payload is a start address and a size in bytes, here two sectors.
    ExpectSet(0xF1, Concat(U32(address), U32(2 * PellanFirmware::kSectorSize)));
    // An erase opens a write that lasts until report 0xF4 sends 0. Meanwhile another erase is
    // refused, even for a different sector.
    EXPECT_TRUE(Firmware().WriteInProgress());
    EXPECT_EQ(Set(0xF1, Concat(U32(0), U32(PellanFirmware::kSectorSize))), kUsbErrorPipe) << "busy";
    EXPECT_EQ(Set(0xF4, {1}), kUsbErrorPipe);
    ExpectSet(0xF4, {0});
    EXPECT_FALSE(Firmware().WriteInProgress());
    // Erased flash reads as 0xFF.
    EXPECT_EQ(Firmware().ReadFlash(address, 2 * PellanFirmware::kSectorSize),
              Bytes(2 * PellanFirmware::kSectorSize, 0xFF));
    EXPECT_EQ(Firmware().ReadFlash(address - 1, 1), before);
    // If the neighbouring bytes were 0xFF anyway, an erase that went too far would pass unnoticed,
    // so both are checked to hold something else.
    EXPECT_NE(before, Bytes{0xFF});
    EXPECT_NE(Firmware().ReadFlash(address + 2 * PellanFirmware::kSectorSize, 1), Bytes{0xFF});

    const uint32_t sector = PellanFirmware::kSectorSize;
    // A range must start on a sector, cover whole sectors, not be empty and end within the flash.
    // For the wrapping row, adding start and size in 32 bits would give a small end address, so a
    // plain comparison of the sum would let it through.
    const std::pair<uint32_t, uint32_t> refused[] = {
        {PellanFirmware::kFlashSize - sector, 2 * sector},  // runs past the end
        {0xFFFFF000u, 2 * sector},                          // wraps around
        {PellanFirmware::kFlashSize, sector},
        {0x100, sector},                                    // not aligned
        {0, 100},
        {0, 0},
    };
    for (const auto& [a, size] : refused) {
        EXPECT_EQ(Set(0xF1, Concat(U32(a), U32(size))), kUsbErrorPipe) << std::hex << a << " " << size;
    }
    // A refused erase must not open a write either.
    EXPECT_FALSE(Firmware().WriteInProgress());
    // The flash size is the first address past the end, so it is not a valid read address.
    EXPECT_EQ(Set(0xF2, U32(PellanFirmware::kFlashSize)), kUsbErrorPipe);
}

Bytes VolumeBytes(const ZQCAP_AUDIO_VOLUME& v) {
    Bytes b(sizeof(v));
    std::memcpy(b.data(), &v, sizeof(v));
    return b;
}

ZQCAP_AUDIO_VOLUME VolumeOf(const Bytes& b) {
    ZQCAP_AUDIO_VOLUME v{};
    // Copies sizeof(v) bytes, so the vector must be at least that long.
    std::memcpy(&v, b.data(), sizeof(v));
    return v;
}

TEST_F(PellanReports, VolumeIsKeptPerNodeAndBadRecordsAreRefused) {
    ZQCAP_AUDIO_VOLUME line = VolumeOf(GetPayload(0xB3, 56));  // node 3: line output
    ASSERT_EQ(line.channelCount, 2);
    // Makes sure the two limits differ, so the values given to the two channels below can be told
    // apart.
    ASSERT_LT(int(line.volumeMin), int(line.volumeMax));
    // The limits themselves are allowed values, so each channel is put on one of them. Only one
    // channel is muted, which shows that mute is kept per channel.
    line.volume[0] = line.volumeMin;
    line.volume[1] = line.volumeMax;
    line.mute[1] = 1;
    ExpectSet(0xB3, VolumeBytes(line));

    const ZQCAP_AUDIO_VOLUME back = VolumeOf(GetPayload(0xB3, 56));
    EXPECT_EQ(int(back.volume[0]), int(line.volumeMin));
    EXPECT_EQ(int(back.volume[1]), int(line.volumeMax));
    EXPECT_EQ(back.mute[0], 0);
    EXPECT_EQ(back.mute[1], 1);
    const ZQCAP_AUDIO_VOLUME neighbour = VolumeOf(GetPayload(0xB2, 56));
    EXPECT_EQ(int(neighbour.volume[1]), int(PellanOptions::Factory().volumes[2].volume[1])) << "node 2 is its own";

    // Four copies of the accepted record, each breaking one rule: a volume one above the maximum,
    // one below the minimum, 17 channels, and none.
    auto tooHigh = line, tooLow = line, tooMany = line, none = line;
    tooHigh.volume[0] = int16_t(line.volumeMax + 1);
    tooLow.volume[1] = int16_t(line.volumeMin - 1);
    tooMany.channelCount = 17;
    none.channelCount = 0;
    for (const auto& bad : {tooHigh, tooLow, tooMany, none}) EXPECT_EQ(Set(0xB3, VolumeBytes(bad)), kUsbErrorPipe);
    // One byte short of the 56-byte record.
    EXPECT_EQ(Set(0xB3, Bytes(55)), kUsbErrorPipe);
    // The whole record is compared, so a refused set that changed even one field would be found.
    EXPECT_EQ(VolumeBytes(VolumeOf(GetPayload(0xB3, 56))), VolumeBytes(back));
}

TEST_F(PellanReports, LinkedAudioFollowsTheVideoInputAndChangesAreNotified) {
    // The mask of wanted notifications is two 32-bit words, followed by one more byte, set to 1:
    // nine bytes in all.
    Bytes enable = Concat(U32(kPellanNotifyVideoInput | kPellanNotifyAudioInput), U32(0));
    enable.push_back(1);
    ExpectSet(0x07, enable);
    // With the link on, choosing a video input also moves the audio input, and that second change
    // is notified as well.
    ExpectSet(0x0D, {1});
    ExpectSet(0x0E, U32(kPellanVideoComposite));
    EXPECT_EQ(GetPayload(0x0F, 4), U32(kPellanAudioAnalog));
    EXPECT_EQ(GetPayload(0x08, 8), Concat(U32(kPellanNotifyVideoInput | kPellanNotifyAudioInput), U32(0)));
    // The first read cleared the pending bits, so a reader that drops the result loses the
    // notification.
    EXPECT_EQ(GetPayload(0x08, 8), Bytes(8, 0)) << "reading acknowledges";

    // No signal on the composite input: no status, no InfoFrames.
    EXPECT_EQ(GetPayload(0x11, 58), Bytes(58, 0));
    EXPECT_EQ(GetPayload(0xA0, 4), U32(0));

    ExpectSet(0x0E, U32(kPellanVideoHdmi));
    EXPECT_EQ(GetPayload(0x0F, 4), U32(kPellanAudioDigital));
    // Once HDMI is selected at least one InfoFrame is reported as present, which the AVI read
    // below depends on.
    EXPECT_NE(GetPayload(0xA0, 4), U32(0));
    const Bytes avi = GetPayload(0xA1, 31);
    // 0x82 is the type byte of an AVI InfoFrame.
    EXPECT_EQ(avi[0], 0x82);
    unsigned sum = 0;
    // Byte 2 holds the payload length, and 4 adds the three header bytes and the checksum: a
    // length of 13 would sum 17 bytes. All of them together must come to a multiple of 256.
    for (size_t i = 0; i < size_t(4 + avi[2]); ++i) sum += avi[i];
    EXPECT_EQ(sum % 256, 0u) << "AVI InfoFrame checksum";
    // An InfoFrame that is not there reads as zeros at full length, not as a stall.
    EXPECT_EQ(GetPayload(0xAC, 31), Bytes(31, 0));
}

}  // namespace
}  // namespace zq
