/*
 * Simulates the control side of a USB capture device: HandleControl takes one setup packet and
 * either answers a descriptor read or routes a HID report get or set. Gets pass through ReadReport
 * and, for identity and signal data, ReadIdentityOrStatus; sets pass through WriteReport and, for
 * plain settings, WriteSetting. A refusal travels back up as a negative stall code. Live options,
 * their stored copy, the EDIDs, flash and pending notifications share one mutex, taken at the
 * public entry points; the handlers below them run under it without locking again. An erase leaves
 * the flash busy until the wait report arrives or the power is cycled.
 */
#include "PellanFirmware.h"

#include <algorithm>
#include <concepts>
#include <cstring>
#include <optional>
#include <type_traits>

#include "UsbHost.h"
#include "ZQUSBBytes.h"
#include "ZQUSBReports.h"

namespace zq {
namespace {

// ---- requests ---------------------------------------------------------------

using namespace usb;  // report ids, HID requests, little-endian fields

// String 0 advertises this language, and the other string requests must name it in setup.index or
// they stall.
constexpr uint16_t kLangEnglishUs = 0x0409;

// Callers tell a refusal from a byte count by its sign alone, so this value has to be negative.
constexpr int kStall = kUsbErrorPipe;

// Sent in the channel, family and storage reports, so a change here moves all three together.
constexpr uint32_t kFirmwareVersion = 0x00010402;
constexpr uint32_t kExtensions = 0x0000000F;  // loop-through, custom timings, volume, options
// The firmware area ends at 0x10000 + 0x20000 = 0x30000, exactly where the user area begins.
// InitialFlash uses the same sum to decide where its pattern stops.
constexpr uint32_t kFirmwareAddress = 0x10000;
constexpr uint32_t kFirmwareSize = 0x20000;
constexpr uint32_t kUserAddress = 0x30000;
constexpr uint32_t kUserSize = 0x10000;

// Serves both as the reply to the source list report and as the set of values SetVideoInput
// accepts. The input count and the caps flags are derived from it too.
constexpr std::array<uint32_t, 5> kVideoInputs = {kPellanVideoHdmi, kPellanVideoSdi, kPellanVideoDvi,
                                                  kPellanVideoComponent, kPellanVideoComposite};
constexpr std::array<uint32_t, 4> kAudioInputs = {kPellanAudioMic, kPellanAudioAnalog, kPellanAudioDigital,
                                                  kPellanAudioComputer};

// The signal the simulated source delivers: 1080p60 on the digital inputs.
constexpr uint16_t kSignalWidth = 1920;
constexpr uint16_t kSignalHeight = 1080;
// One second is 10,000,000 units, so 60 frames a second give 166,666.7, rounded up.
constexpr uint32_t kSignalFrameDuration = 166667;  // 100 ns units
constexpr uint32_t kAudioSampleRate = 48000;

// ---- byte helpers -------------------------------------------------------------

// Zeroes the first `length` bytes of a reply and writes little-endian fields.
class Reply {
public:
    // The caller must pass a buffer of at least `length` bytes, since first() does not report a
    // shorter one. Because of the zero fill, writers can skip any field whose value is 0.
    Reply(std::span<uint8_t> out, size_t length) : out_(out.first(length)) {
        std::fill(out_.begin(), out_.end(), uint8_t{0});
    }
    // The field width comes from the type of the value: Put<uint8_t>(0, 2) writes one byte, while
    // Put(0, 2) would write four and run over the neighbouring fields.
    template <std::integral T>
    Reply& Put(size_t offset, T value) {
        PutLE(out_.subspan(offset, sizeof(T)).data(), value);
        return *this;
    }
    Reply& Bytes(size_t offset, std::span<const uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), out_.begin() + ptrdiff_t(offset));
        return *this;
    }
    int Length() const { return int(out_.size()); }

private:
    std::span<uint8_t> out_;
};

// The payload must have exactly the size of T. A one-byte payload for a 32-bit field gives nullopt
// instead of a widened value.
template <std::integral T>
std::optional<T> ScalarOf(std::span<const uint8_t> in) {
    if (in.size() != sizeof(T)) return std::nullopt;
    return GetLE<T>(in.data());
}

// On a length mismatch the destination keeps its old content, so a refused set changes nothing.
template <size_t N>
bool CopyExact(std::span<const uint8_t> in, std::array<uint8_t, N>& dst) {
    if (in.size() != N) return false;
    std::copy(in.begin(), in.end(), dst.begin());
    return true;
}

// The record's memory layout is the wire layout here, so reordering or resizing its fields changes
// the report the host sees.
template <typename Record>
int ReplyRecord(const Record& record, std::span<uint8_t> out) {
    static_assert(std::is_trivially_copyable_v<Record>);
    std::memcpy(out.data(), &record, sizeof(Record));
    return int(sizeof(Record));
}

template <size_t N>
int ReplyBytes(const std::array<uint8_t, N>& bytes, std::span<uint8_t> out) {
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return int(N);
}

// Copies at most fieldSize - 1 characters and writes no terminator: the caller must have zeroed
// the field beforehand, so that the byte after the text is already 0.
void CopyText(char* field, size_t fieldSize, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), fieldSize - 1));
}

bool Contains(std::span<const uint32_t> values, uint32_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Returns the byte that brings the sum to a multiple of 256. A sum of 0x1F0 gives 0x100 - 0xF0 =
// 0x10; a sum whose low byte is 0 gives 0x100, which the cast turns into 0.
uint8_t ChecksumFor(std::span<const uint8_t> bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return uint8_t(0x100 - (sum & 0xFF));
}

// The cast keeps the low byte, so the pattern repeats every 256 addresses: 0 gives 7, 1 gives 38.
// Address 8 gives 255, the same as an erased byte, so a single 0xFF does not prove an erase.
uint8_t FlashPattern(uint32_t address) { return uint8_t(address * 31u + 7u); }

// HDMI and SDI alone count here. The answer decides both whether a signal is present and which
// audio input a linked switch selects.
bool IsDigitalInput(uint32_t videoInput) {
    return videoInput == kPellanVideoHdmi || videoInput == kPellanVideoSdi;
}

// Inputs share the signal flags as bits in the video caps.
uint32_t VideoInputFlags() {
    uint32_t flags = 0;
    // The part of the code above its low byte, less one, is the bit number: 0x0100 would set bit 0
    // and 0x0300 bit 2. Any input added to the list needs that part to be from 1 to 32.
    for (uint32_t input : kVideoInputs) flags |= 1u << ((input >> 8) - 1);
    return flags;
}

// Texts are cut once, before the constructor stores them. A 127-character product name still loses
// its last character in the string descriptor, which holds 126.
PellanIdentity Normalized(PellanIdentity identity) {
    if (identity.serial.size() > 15) identity.serial.resize(15);
    if (identity.productName.size() > 127) identity.productName.resize(127);
    return identity;
}

// The pattern covers everything below 0x30000, including the space before the firmware area. From
// the user area upwards the flash starts out erased, at 0xFF.
std::vector<uint8_t> InitialFlash() {
    std::vector<uint8_t> flash(PellanFirmware::kFlashSize, 0xFF);
    for (uint32_t a = 0; a < kFirmwareAddress + kFirmwareSize; ++a) flash[a] = FlashPattern(a);
    return flash;
}

ZQCAP_AUDIO_VOLUME FactoryVolume(int node) {
    ZQCAP_AUDIO_VOLUME v{};
    // Even nodes are inputs and start at 75, odd nodes are outputs and start at 100. The range set
    // below is also what SetVolume later checks levels against.
    const bool input = node % 2 == 0;
    v.channelCount = node == 0 ? 1 : 2;  // the microphone is mono
    v.volumeMin = 0;
    v.volumeMax = 100;
    v.volumeStep = 1;
    for (int c = 0; c < v.channelCount; ++c) v.volume[c] = input ? 75 : 100;
    return v;
}

// Output formats: counts first, then entries, then the selected index.
void FillFactoryOutputFormats(PellanOptions& o) {
    // The two codes sit at offsets 1 and 5 behind the count byte. Reply clears the whole array
    // first, so everything after them reads 0.
    Reply fourcc(o.outputFourcc, o.outputFourcc.size());
    fourcc.Put<uint8_t>(0, 2).Put<uint32_t>(1, 0x32595559u /* YUY2 */).Put<uint32_t>(5, 0x3231564Eu /* NV12 */);

    constexpr std::array<std::array<uint16_t, 2>, 4> sizes = {{{1920, 1080}, {1280, 720}, {960, 540}, {640, 360}}};
    Reply frameSize(o.outputFrameSize, o.outputFrameSize.size());
    frameSize.Put<uint8_t>(0, uint8_t(sizes.size()));
    // Entry i has its width at 1 + 4i and its height at 3 + 4i: 1280 goes to offset 5 and 720 to
    // offset 7.
    for (size_t i = 0; i < sizes.size(); ++i) frameSize.Put(1 + 4 * i, sizes[i][0]).Put(3 + 4 * i, sizes[i][1]);

    constexpr std::array<uint32_t, 3> intervals = {166667, 333333, 200000};
    Reply interval(o.outputFrameInterval, o.outputFrameInterval.size());
    // Unlike the other two arrays, this one has a default interval between the count and the list,
    // so the entries begin at offset 5 and the third lands at 13.
    interval.Put<uint8_t>(0, uint8_t(intervals.size())).Put<uint32_t>(1, intervals[0]);
    for (size_t i = 0; i < intervals.size(); ++i) interval.Put(5 + 4 * i, intervals[i]);
}

// The fields of a row must agree with each other: 2200 x 1125 x 60 = 148,500,000, which is the
// 148500 kHz in the 1080p row. The sync starts count from the end of the active area.
struct Timing {
    uint16_t cx, cy, cxTotal, cyTotal;
    uint32_t frameDuration;
    uint8_t interlaced;
    uint16_t hSyncStart, hSyncWidth, vSyncStart, vSyncWidth;
    uint32_t pixelClockKHz;
};

constexpr std::array<Timing, 3> kPreferredTimingList = {{
    {1920, 1080, 2200, 1125, 166667, 0, 88, 44, 4, 5, 148500},
    {1280, 720, 1650, 750, 166667, 0, 110, 40, 5, 5, 74250},
    {3840, 2160, 4400, 2250, 333333, 0, 176, 88, 8, 10, 297000},
}};

// Fields are packed without padding, so a record takes 23 + 4 = 27 bytes. WritePreferredTimings
// steps by sizeof(ZQCAP_VIDEO_TIMING), which has to match this.
void WriteTiming(Reply& r, size_t offset, const Timing& t) {
    r.Put(offset + 0, t.cx).Put(offset + 2, t.cy).Put(offset + 4, t.cxTotal).Put(offset + 6, t.cyTotal);
    r.Put(offset + 8, t.frameDuration).Put(offset + 12, t.interlaced);
    r.Put(offset + 13, t.hSyncStart).Put(offset + 15, t.hSyncWidth);
    r.Put(offset + 17, t.vSyncStart).Put(offset + 19, t.vSyncWidth);
    r.Put<uint8_t>(offset + 21, 1).Put<uint8_t>(offset + 22, 1).Put(offset + 23, t.pixelClockKHz);
}

// ---- EDID ---------------------------------------------------------------------

void SealBlock(std::span<uint8_t> block) { block[127] = ChecksumFor(block.first(127)); }

// Expects a zeroed block of 128 bytes: the unwritten bytes, such as the leading zeros of the name
// descriptor at 90, rely on that. The checksum covers the first 127 bytes, so SealBlock has to
// come last.
void WriteBaseBlock(std::span<uint8_t> b, const std::string& monitorName, uint16_t productCode) {
    constexpr uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), b.begin());
    // Three letters of five bits each, with A as 1: Z, Q and C are 26, 17 and 3, giving 0x6A23. It
    // is stored high byte first, whereas the product code after it goes low byte first.
    const uint16_t maker = uint16_t((('Z' - '@') << 10) | (('Q' - '@') << 5) | ('C' - '@'));
    b[8] = uint8_t(maker >> 8);
    b[9] = uint8_t(maker);
    b[10] = uint8_t(productCode);
    b[11] = uint8_t(productCode >> 8);
    b[12] = 1;                                      // serial number
    b[16] = 1;                                      // week
    // The year is stored as an offset from 1990: 1990 + 34 = 2024.
    b[17] = 34;                                     // 2024
    b[18] = 1;                                      // version 1.3
    b[19] = 3;
    b[20] = 0x80;                                   // digital input
    b[21] = 60;                                     // 60 x 34 cm
    b[22] = 34;
    // Gamma is stored as value x 100 - 100, so 2.2 becomes 120, or 0x78.
    b[23] = 0x78;                                   // gamma 2.2
    b[24] = 0x0A;                                   // RGB colour, preferred timing in DTD 1
    constexpr uint8_t chroma[] = {0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
    std::copy(std::begin(chroma), std::end(chroma), b.begin() + 25);
    b[35] = 0x21;                                   // 640x480@60, 800x600@60, 1024x768@60
    b[36] = 0x08;
    // Fills all eight timing slots with the unused marker, so it must run before the first slot is
    // given its real value.
    for (size_t i = 38; i < 54; i += 2) b[i] = b[i + 1] = 0x01;  // unused standard timings
    // The width is stored as width / 8 - 31: 1920 / 8 - 31 = 209, or 0xD1.
    b[38] = 0xD1;                                   // 1920x1080@60 (16:9)
    b[39] = 0xC0;
    constexpr uint8_t dtd1080p[] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                                    0x2C, 0x45, 0x00, 0x56, 0x50, 0x21, 0x00, 0x00, 0x1E};
    std::copy(std::begin(dtd1080p), std::end(dtd1080p), b.begin() + 54);
    constexpr uint8_t rangeLimits[] = {0x00, 0x00, 0x00, 0xFD, 0x00, 0x17, 0x3D, 0x0F, 0x44,
                                       0x0F, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
    std::copy(std::begin(rangeLimits), std::end(rangeLimits), b.begin() + 72);
    b[93] = 0xFC;                                   // monitor name
    const size_t nameLength = std::min<size_t>(monitorName.size(), 13);
    for (size_t i = 0; i < 13; ++i) {
        // A newline ends a short name and spaces fill the rest: "Pellan" takes 95 to 100, the
        // newline 101 and spaces 102 to 107. A name of 13 or more characters fills the field with
        // no newline.
        b[95 + i] = i < nameLength ? uint8_t(monitorName[i]) : (i == nameLength ? 0x0A : 0x20);
    }
    b[111] = 0x10;                                  // dummy descriptor
    // Must match the number of blocks after this one. MakePellanEdid builds 256 bytes, so there is
    // one.
    b[126] = 1;                                     // one extension
    SealBlock(b);
}

void WriteCtaBlock(std::span<uint8_t> b) {
    // The low five bits of a data block's first byte give the number of bytes that follow: 0x45 is
    // followed by five. Adding an entry means raising that byte as well.
    constexpr uint8_t dataBlocks[] = {
        0x45, 0x90, 0x04, 0x1F, 0x13, 0x03,  // video: 1080p60 (native), 720p60, 1080p50, 720p50, 480p
        0x23, 0x09, 0x07, 0x07,              // audio: LPCM 2 ch, 32/44.1/48 kHz, 16/20/24 bit
        0x83, 0x01, 0x00, 0x00,              // speakers: front left/right
        0x65, 0x03, 0x0C, 0x00, 0x10, 0x00,  // HDMI vendor block, physical address 1.0.0.0
    };
    constexpr uint8_t dtd720p[] = {0x01, 0x1D, 0x00, 0x72, 0x51, 0xD0, 0x1E, 0x20, 0x6E,
                                   0x28, 0x55, 0x00, 0xC4, 0x8E, 0x21, 0x00, 0x00, 0x1E};
    b[0] = 0x02;
    b[1] = 0x03;
    // Offset of the first detailed timing, just behind the data blocks: 4 + 20 = 24. The copy of
    // dtd720p below reads it back, so it must be set first.
    b[2] = uint8_t(4 + sizeof(dataBlocks));
    b[3] = 0xF1;  // underscan, basic audio, YCbCr 4:4:4 and 4:2:2, one native DTD
    std::copy(std::begin(dataBlocks), std::end(dataBlocks), b.begin() + 4);
    std::copy(std::begin(dtd720p), std::end(dtd720p), b.begin() + b[2]);
    SealBlock(b);
}

}  // namespace

// Both writers depend on the zero fill here, because they set only the bytes that differ from 0.
std::vector<uint8_t> MakePellanEdid(const std::string& monitorName, uint16_t productCode) {
    std::vector<uint8_t> edid(256, 0);
    WriteBaseBlock(std::span(edid).first(128), monitorName, productCode);
    WriteCtaBlock(std::span(edid).subspan(128));
    return edid;
}

// Sets the output formats and the volumes; the remaining fields keep the initial values of the
// type itself.
PellanOptions PellanOptions::Factory() {
    PellanOptions o;
    FillFactoryOutputFormats(o);
    for (int node = 0; node < ZQCAP_USB_AUDIO_NODE_COUNT; ++node) o.volumes[size_t(node)] = FactoryVolume(node);
    return o;
}

// Members are initialised in the order the class declares them, not in the order listed here.
// identity_ must therefore be declared before edid_, and options_ before stored_, or the later
// ones would read unset data. Until a save, a power cycle returns to the factory settings.
PellanFirmware::PellanFirmware(PellanIdentity identity)
    : identity_(Normalized(std::move(identity))),
      options_(PellanOptions::Factory()),
      stored_(options_),
      edid_(MakePellanEdid("Pellan", identity_.productId)),
      loopThroughEdid_(MakePellanEdid("ZQ Monitor", 0x0001)),
      flash_(InitialFlash()) {}

std::span<const uint32_t> PellanFirmware::VideoInputs() { return kVideoInputs; }
std::span<const uint32_t> PellanFirmware::AudioInputs() { return kAudioInputs; }

// Returns a copy made under the lock, so the caller sees one consistent set of options even while
// requests arrive.
PellanOptions PellanFirmware::CurrentOptions() const {
    std::lock_guard lock(mutex_);
    return options_;
}

PellanOptions PellanFirmware::StoredOptions() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

std::vector<uint8_t> PellanFirmware::Edid() const {
    std::lock_guard lock(mutex_);
    return edid_;
}

std::vector<uint8_t> PellanFirmware::ReadFlash(uint32_t address, uint32_t size) const {
    std::lock_guard lock(mutex_);
    if (address >= flash_.size()) return {};
    // The size is clamped to what is left, so a read of 64 bytes starting 16 bytes before the end
    // returns 16. Clamping before adding also keeps the sum from wrapping.
    const size_t end = address + std::min<size_t>(size, flash_.size() - address);
    return {flash_.begin() + address, flash_.begin() + ptrdiff_t(end)};
}

bool PellanFirmware::WriteInProgress() const {
    std::lock_guard lock(mutex_);
    return writeInProgress_;
}

// Options changed since the last save are lost, and so are pending notifications and their mask.
// The EDID is not touched, so one written by the host survives.
void PellanFirmware::PowerCycle() {
    std::lock_guard lock(mutex_);
    options_ = stored_;
    notifyEnable_ = {};
    notifyStatus_ = 0;
    readAddress_ = 0;
    writeInProgress_ = false;  // the interrupted erase has finished or failed: flash keeps what it has
}

// ---- request routing ------------------------------------------------------------

int PellanFirmware::HandleControl(const UsbSetupPacket& setup, std::span<uint8_t> data) {
    // Held for the whole request, so no other caller can see a half-applied report.
    std::lock_guard lock(mutex_);
    // Checked before the interface test because a string request carries its language id in
    // setup.index, not an interface number.
    if (setup.requestType == kUsbStandardDeviceIn && setup.request == kUsbRequestGetDescriptor) {
        return GetDescriptor(setup, data);
    }
    if (setup.index != kReportInterface) return kStall;
    // The value packs two bytes: 0x0142 would mean report type 1, report id 0x42.
    const uint8_t reportType = uint8_t(setup.value >> 8);
    const uint8_t reportId = uint8_t(setup.value);
    if (setup.requestType == kHidGetReportRequestType && setup.request == kHidGetReport &&
        reportType == kHidReportTypeInput) {
        return GetReportRequest(reportId, data);
    }
    if (setup.requestType == kHidSetReportRequestType && setup.request == kHidSetReport &&
        reportType == kHidReportTypeOutput) {
        return SetReportRequest(reportId, data);
    }
    return kStall;
}

int PellanFirmware::GetDescriptor(const UsbSetupPacket& setup, Payload data) const {
    // The descriptor is built whole in a local buffer and cut to the host's length at the end,
    // since a host may ask for just the first few bytes.
    std::array<uint8_t, 256> d{};
    size_t length = 0;
    const uint8_t type = uint8_t(setup.value >> 8);
    const uint8_t index = uint8_t(setup.value);
    if (type == kUsbDescriptorDevice && index == 0) {
        Reply r(d, 18);
        r.Put<uint8_t>(0, 18).Put<uint8_t>(1, kUsbDescriptorDevice).Put<uint16_t>(2, 0x0200);
        r.Put<uint8_t>(4, kDeviceClass).Put<uint8_t>(5, 0x02).Put<uint8_t>(6, 0x01).Put<uint8_t>(7, 64);
        r.Put(8, identity_.vendorId).Put(10, identity_.productId).Put<uint16_t>(12, 0x0100);
        // Bytes 14 to 16 are the string indexes of manufacturer, product and serial. They must
        // match the choice made in the string branch below.
        r.Put<uint8_t>(14, 1).Put<uint8_t>(15, 2).Put<uint8_t>(16, kSerialStringIndex).Put<uint8_t>(17, 1);
        length = 18;
    } else if (type == kUsbDescriptorString && index == 0) {
        Reply(d, 4).Put<uint8_t>(0, 4).Put<uint8_t>(1, kUsbDescriptorString).Put(2, kLangEnglishUs);
        length = 4;
    } else if (type == kUsbDescriptorString && setup.index == kLangEnglishUs && index <= kSerialStringIndex) {
        // The conditional produces a temporary string, which the const reference keeps alive to
        // the end of this branch.
        const std::string& text = index == 1 ? std::string("ZQ") : index == 2 ? identity_.productName : identity_.serial;
        // The length includes the two header bytes and has to fit in one byte: 126 characters give
        // 254. "Pellan" gives 2 + 12 = 14.
        length = 2 + 2 * std::min<size_t>(text.size(), 126);
        Reply r(d, length);
        r.Put<uint8_t>(0, uint8_t(length)).Put<uint8_t>(1, kUsbDescriptorString);
        // Each character becomes a 16-bit unit. The high byte is left at the 0 that Reply wrote,
        // which is right for plain ASCII text.
        for (size_t i = 0; 2 + 2 * i < length; ++i) r.Put<uint8_t>(2 + 2 * i, uint8_t(text[i]));
    } else {
        return kStall;
    }
    const size_t sent = std::min(length, data.size());
    std::copy_n(d.begin(), sent, data.begin());
    return int(sent);
}

// The data stage of a report starts with its id. A get sends as much of the
// report as the host asked for; a set must carry exactly one report.
int PellanFirmware::GetReportRequest(uint8_t id, Payload data) {
    if (data.empty()) return kStall;
    // Large enough for the biggest report, so the report writers need not care how little the host
    // asked for.
    std::array<uint8_t, 1 + kMaxReportPayload> report{};
    report[0] = id;
    const int payloadLength = ReadReport(id, std::span(report).subspan(1));
    if (payloadLength < 0) return payloadLength;
    // The id counts as one byte: a four-byte setting makes a five-byte reply, and a host asking
    // for three gets the id and the first two payload bytes.
    const size_t sent = std::min(data.size(), size_t(payloadLength) + 1);
    std::copy_n(report.begin(), sent, data.begin());
    return int(sent);
}

int PellanFirmware::SetReportRequest(uint8_t id, ConstPayload data) {
    // The id in the data must repeat the one from the setup packet. The emptiness test comes first
    // because data[0] is read next.
    if (data.empty() || data[0] != id || data.size() > 1 + kMaxReportPayload) return kStall;
    const int result = WriteReport(id, data.subspan(1));
    // Handlers return 0 on success; the transfer result is the full count of bytes taken, id
    // included.
    return result < 0 ? result : int(data.size());
}

// ---- gets ---------------------------------------------------------------------

int PellanFirmware::ReadReport(uint8_t id, Payload out) {
    const PellanOptions& o = options_;
    switch (id) {
    case kReportNotifyStatus: {
        // Copied before the clear so that the reply still carries the events. A second read
        // returns 0 unless something new happened in between.
        const uint64_t status = notifyStatus_;
        notifyStatus_ = 0;  // reading acknowledges
        return Reply(out, 8).Put(0, status).Length();
    }
    case kReportInputSourceScan: return Reply(out, 1).Put(0, o.inputScan).Length();
    case kReportAVInputSourceLink: return Reply(out, 1).Put(0, o.avLink).Length();
    case kReportVideoInputSource: return Reply(out, 4).Put(0, o.videoInputSource).Length();
    case kReportAudioInputSource: return Reply(out, 4).Put(0, o.audioInputSource).Length();
    case kReportVideoInputAspectRatio: return Reply(out, 8).Put(0, o.aspectX).Put(4, o.aspectY).Length();
    case kReportVideoInputColorFormat: return Reply(out, 4).Put(0, o.colorFormat).Length();
    case kReportVideoInputQuantizationRange: return Reply(out, 4).Put(0, o.quantizationRange).Length();
    case kReportVideoCaptureProcessSettings: return ReplyBytes(o.processSettings, out);
    case kReportVideoOutputFOURCC: return ReplyBytes(o.outputFourcc, out);
    case kReportVideoOutputFrameSize: return ReplyBytes(o.outputFrameSize, out);
    case kReportVideoOutputFrameInterval: return ReplyBytes(o.outputFrameInterval, out);
    case kReportVideoAutoHAlign: return Reply(out, 1).Put(0, o.autoHAlign).Length();
    case kReportVideoSamplingPhase: return Reply(out, 1).Put(0, o.samplingPhase).Length();
    case kReportVideoSamplingPhaseAutoAdjust: return Reply(out, 1).Put(0, o.samplingPhaseAutoAdjust).Length();
    case kReportCustomVideoTimings: return ReplyBytes(o.customTimings, out);
    case kReportCustomVideoResolutions: return ReplyBytes(o.customResolutions, out);
    // The reply is as long as the EDID last written, not a fixed 256 bytes, so the largest
    // accepted EDID has to fit the report payload.
    case kReportEDID: return Reply(out, edid_.size()).Bytes(0, edid_).Length();
    case kReportEDIDLoopThrough: return Reply(out, loopThroughEdid_.size()).Bytes(0, loopThroughEdid_).Length();
    case kReportEDIDMode: return Reply(out, 1).Put(0, o.edidMode).Length();
    case kReportFirmwareReadAddress: return Reply(out, 4).Put(0, readAddress_).Length();
    case kReportStatusImageMode: return Reply(out, 1).Put(0, o.statusImageMode).Length();
    case kReportDeviceNameMode: return Reply(out, 1).Put(0, o.deviceNameMode).Length();
    default: break;
    }
    if (id >= kReportVolumeFirst && id <= kReportVolumeLast) {
        // The report id picks the audio node, so the range from first to last must not be wider
        // than the volumes array.
        return ReplyRecord(o.volumes[id - kReportVolumeFirst], out);
    }
    return ReadIdentityOrStatus(id, out);
}

int PellanFirmware::ReadIdentityOrStatus(uint8_t id, Payload out) const {
    switch (id) {
    case kReportChannelInfo: return WriteChannelInfo(out);
    case kReportFamilyInfo: return WriteFamilyInfo(out);
    case kReportVideoCaps: return WriteVideoCaps(out);
    case kReportAudioCaps:
        return Reply(out, 4).Put<uint32_t>(0, ZQ_AUDIO_CAP_MIC | ZQ_AUDIO_CAP_ANALOG | ZQ_AUDIO_CAP_DIGITAL |
                                                  ZQ_AUDIO_CAP_COMPUTER).Length();
    case kReportVideoInputSources: return WriteSourceArray(kVideoInputs, out);
    case kReportAudioInputSources: return WriteSourceArray(kAudioInputs, out);
    case kReportInputSourceScanState:  // 0 off, 1 searching, 2 locked on a signal
        return Reply(out, 1).Put<uint8_t>(0, options_.inputScan == 0 ? 0 : SignalPresent() ? 2 : 1).Length();
    case kReportInputSpecificStatus: return WriteInputSpecificStatus(out);
    case kReportVideoSignalStatus: return WriteVideoSignalStatus(out);
    case kReportAudioSignalStatus: return WriteAudioSignalStatus(out);
    case kReportVideoCaptureConnectionFormat: return WriteConnectionFormat(out);
    case kReportPreferredVideoTimings: return WritePreferredTimings(out);
    case kReportLoopThroughValid: return Reply(out, 1).Put<uint8_t>(0, 1).Length();
    case kReportHDMIInfoFrameValidFlags: return WriteInfoFrameFlags(out);
    case kReportFirmwareStorageInfo: return WriteStorageInfo(out);
    case kReportExtensionSupported: return Reply(out, 4).Put(0, kExtensions).Length();
    default: break;
    }
    if (id >= kReportHDMIInfoFramePacketFirst && id <= kReportHDMIInfoFramePacketLast) {
        return WriteInfoFrame(id - kReportHDMIInfoFramePacketFirst, out);
    }
    return kStall;  // unknown or set-only report
}

// Worked out from the selected input each time and not stored, so switching the input changes all
// the status reports at once.
bool PellanFirmware::SignalPresent() const { return IsDigitalInput(options_.videoInputSource); }

int PellanFirmware::WriteChannelInfo(Payload out) const {
    // The zero initialisation supplies the terminators that CopyText leaves out.
    ZQCAP_CHANNEL_INFO info{};
    PutLE16(info.headerBytes, identity_.productId);
    std::memcpy(&info.headerBytes[2], &kFirmwareVersion, sizeof(kFirmwareVersion));
    CopyText(info.familyName, sizeof(info.familyName), "Pellan");
    CopyText(info.productName, sizeof(info.productName), identity_.productName);
    CopyText(info.serialNumber, sizeof(info.serialNumber), identity_.serial);
    return ReplyRecord(info, out);
}

// Product ID, hardware revision, firmware version, input counts.
int PellanFirmware::WriteFamilyInfo(Payload out) const {
    // The record is packed, so the version sits at the odd offset 3: 0x00010402 goes out as 02 04
    // 01 00 in bytes 3 to 6.
    return Reply(out, sizeof(ZQUSBCAP_CAPTURE_INFO))
        .Put(0, identity_.productId)
        .Put<uint8_t>(2, 1)
        .Put(3, kFirmwareVersion)
        .Put(7, uint8_t(kVideoInputs.size()))
        .Put(8, uint8_t(kAudioInputs.size()))
        .Length();
}

// Video input flags, largest input size, highest frame rate.
int PellanFirmware::WriteVideoCaps(Payload out) const {
    return Reply(out, sizeof(ZQCAP_VIDEO_CAPS))
        .Put(0, VideoInputFlags())
        .Put<uint16_t>(4, 3840)
        .Put<uint16_t>(6, 2160)
        .Put<uint16_t>(8, 60)
        .Length();
}

int PellanFirmware::WriteSourceArray(std::span<const uint32_t> sources, Payload out) const {
    // One count byte and 16 slots of four bytes make 65. Unused slots stay 0.
    Reply r(out, 65);
    r.Put(0, uint8_t(sources.size()));
    for (size_t i = 0; i < sources.size() && i < 16; ++i) r.Put(1 + 4 * i, sources[i]);
    return r.Length();
}

// Valid flag, input, then the digital link's mode, HDCP, depth, encoding, VIC.
int PellanFirmware::WriteInputSpecificStatus(Payload out) const {
    Reply r(out, sizeof(ZQCAP_INPUT_SPECIFIC_STATUS));
    r.Put<uint8_t>(0, SignalPresent() ? 1 : 0).Put(1, options_.videoInputSource);
    // Without a signal these link fields stay 0. With one they report mode 1, no HDCP, 8 bits,
    // encoding 0 and VIC 16, which is 1080p60.
    if (SignalPresent()) r.Put<uint8_t>(5, 1).Put<uint8_t>(6, 0).Put<uint8_t>(7, 8).Put<uint8_t>(8, 0).Put<uint8_t>(9, 16);
    return r.Length();
}

// State, active area, totals, scan, frame duration, aspect, colour, pixel clock.
int PellanFirmware::WriteVideoSignalStatus(Payload out) const {
    Reply r(out, sizeof(ZQCAP_VIDEO_SIGNAL_STATUS));
    if (!SignalPresent()) return r.Length();  // state 0: no signal
    // A zero on either side means automatic: settings of 4 and 0 are reported as 16:9, not as 4:0.
    const bool autoAspect = options_.aspectX == 0 || options_.aspectY == 0;
    // The active area starts after sync and back porch, which is the total less the active size
    // and front porch: 2200 - 1920 - 88 = 192 across and 1125 - 1080 - 4 = 41 down.
    r.Put<uint32_t>(0, 3).Put<int32_t>(4, 192).Put<int32_t>(8, 41);
    r.Put<int32_t>(12, kSignalWidth).Put<int32_t>(16, kSignalHeight).Put<int32_t>(20, 2200).Put<int32_t>(24, 1125);
    r.Put<uint8_t>(28, 0).Put(29, kSignalFrameDuration);
    r.Put<int32_t>(33, autoAspect ? 16 : options_.aspectX).Put<int32_t>(37, autoAspect ? 9 : options_.aspectY);
    r.Put<uint8_t>(41, 0).Put(42, options_.colorFormat).Put(46, options_.quantizationRange);
    r.Put<int32_t>(50, 0).Put<uint32_t>(54, 148500);
    return r.Length();
}

// Valid channel mask, LPCM flag, bits per sample, sample rate, channel status.
int PellanFirmware::WriteAudioSignalStatus(Payload out) const {
    Reply r(out, sizeof(ZQCAP_AUDIO_SIGNAL_STATUS));
    const bool embedded = options_.audioInputSource == kPellanAudioDigital;
    // Digital audio arrives with the picture, so it vanishes with the video signal. The other
    // audio inputs report a signal whatever the video input is.
    if (embedded && !SignalPresent()) return r.Length();
    r.Put<uint16_t>(0, 0x0003).Put<uint8_t>(2, 1).Put<uint8_t>(3, 16).Put(4, kAudioSampleRate);
    // The channel status starts at offset 8, so offset 11 is its fourth byte, which holds the
    // sample rate code.
    r.Put<uint8_t>(8, 0x04).Put<uint8_t>(11, 0x02);  // consumer PCM, 48 kHz
    return r.Length();
}

// Signal present, USB speed, output size, frame duration, FOURCC.
int PellanFirmware::WriteConnectionFormat(Payload out) const {
    Reply r(out, sizeof(ZQCAP_VIDEO_CONNECTION_FORMAT));
    r.Put<uint8_t>(0, SignalPresent() ? 1 : 0).Put<uint8_t>(1, 3);
    // Size, frame duration and FOURCC are constants, so this report does not follow changes to the
    // output format settings.
    r.Put<uint32_t>(2, kSignalWidth).Put<uint32_t>(6, kSignalHeight).Put(10, kSignalFrameDuration);
    r.Put<uint32_t>(14, 0x3231564Eu);
    return r.Length();
}

int PellanFirmware::WritePreferredTimings(Payload out) const {
    Reply r(out, sizeof(ZQCAP_VIDEO_TIMING_ARRAY));
    r.Put(0, uint8_t(kPreferredTimingList.size()));
    for (size_t i = 0; i < kPreferredTimingList.size(); ++i) {
        WriteTiming(r, 1 + i * sizeof(ZQCAP_VIDEO_TIMING), kPreferredTimingList[i]);
    }
    return r.Length();
}

// AVI, audio and SPD InfoFrames arrive with an HDMI signal.
int PellanFirmware::WriteInfoFrameFlags(Payload out) const {
    const bool hdmi = options_.videoInputSource == kPellanVideoHdmi;
    // One bit for each of the three InfoFrames. SDI has a signal but no InfoFrames, which is why
    // the test is for HDMI and not for SignalPresent.
    return Reply(out, 4).Put<uint32_t>(0, hdmi ? 0x7 : 0).Length();
}

int PellanFirmware::WriteInfoFrame(int slot, Payload out) const {
    Reply r(out, sizeof(HDMI_INFOFRAME_PACKET));
    // A slot with nothing to report gives a zeroed packet, not a stall.
    if (options_.videoInputSource != kPellanVideoHdmi || slot > ZQCAP_HDMI_INFOFRAME_ID_SPD) return r.Length();
    std::array<uint8_t, 31> p{};
    if (slot == ZQCAP_HDMI_INFOFRAME_ID_AVI) {
        p = {0x82, 0x02, 0x0D, 0x00, 0x10, 0xA8, 0x00, 16};  // RGB, 16:9 BT.709, VIC 16
    } else if (slot == ZQCAP_HDMI_INFOFRAME_ID_AUDIO) {
        p = {0x84, 0x01, 0x0A, 0x00, 0x01};  // two channels
    } else {
        // The vendor name has eight bytes, so the six zeros after "ZQ" keep the product name at
        // byte 12.
        p = {0x83, 0x01, 0x19, 0x00, 'Z', 'Q', 0, 0, 0, 0, 0, 0, 'P', 'e', 'l', 'l', 'a', 'n'};
    }
    // Covers the four leading bytes plus the length in p[2], with p[3] still 0 at this point. The
    // AVI frame sums 17 bytes to 0x159, which gives 0xA7. The longest, SPD, needs 29 of the 31
    // bytes.
    p[3] = ChecksumFor(std::span(p).first(size_t(4 + p[2])));
    return r.Bytes(0, p).Length();
}

// Flash size, sector size, firmware image place, user area, version.
int PellanFirmware::WriteStorageInfo(Payload out) const {
    // Offsets go up in steps of four while Put takes its width from each constant's type, so all
    // of these must stay 32 bits wide.
    return Reply(out, sizeof(ZQCAP_FIRMWARE_STORAGE))
        .Put(0, kFlashSize)
        .Put(4, kSectorSize)
        .Put(8, kFirmwareAddress)
        .Put(12, kFirmwareSize)
        .Put(16, kUserAddress)
        .Put(20, kUserSize)
        .Put(24, kFirmwareVersion)
        .Length();
}

// ---- sets ---------------------------------------------------------------------

int PellanFirmware::WriteReport(uint8_t id, ConstPayload in) {
    switch (id) {
    case kReportVideoInputSource: return SetVideoInput(in);
    case kReportAudioInputSource: return SetAudioInput(in);
    case kReportEDID: return SetEdid(in);
    case kReportFirmwareErase: return Erase(in);
    case kReportFirmwareReadAddress: return SetReadAddress(in);
    case kReportOptions: return ApplyOptionsCommand(in);
    case kReportWaitForWIP: {
        // The erase runs while the host waits here; it ends with the transfer.
        const auto zero = ScalarOf<uint8_t>(in);
        if (!zero || *zero != 0) return kStall;
        // Without this step the busy flag would stay set and Erase would refuse further commands
        // until a power cycle.
        writeInProgress_ = false;
        return 0;
    }
    default: break;
    }
    if (id >= kReportVolumeFirst && id <= kReportVolumeLast) return SetVolume(id - kReportVolumeFirst, in);
    return WriteSetting(id, in);
}

int PellanFirmware::WriteSetting(uint8_t id, ConstPayload in) {
    PellanOptions& o = options_;
    // This helper and the ones after it check the payload before they write, so a refused set
    // leaves the old value in place. None of the settings handled in this method raises a
    // notification.
    auto flag = [&](uint8_t& field) {
        const auto v = ScalarOf<uint8_t>(in);
        if (!v || *v > 1) return kStall;
        field = *v;
        return 0;
    };
    // The expected payload size follows the type of the field, and any value of that size is
    // accepted.
    auto scalar = [&](auto& field) {
        const auto v = ScalarOf<std::remove_reference_t<decltype(field)>>(in);
        if (!v) return kStall;
        field = *v;
        return 0;
    };
    // The limit is inclusive: a last value of 5 allows six settings, 0 to 5.
    auto inRange = [&](int32_t& field, int32_t last) {
        const auto v = ScalarOf<int32_t>(in);
        if (!v || *v < 0 || *v > last) return kStall;
        field = *v;
        return 0;
    };
    auto bytes = [&](auto& field) { return CopyExact(in, field) ? 0 : kStall; };
    // Arrays carry their count in byte 0; more entries than fit are refused.
    auto countedArray = [&](auto& field, uint8_t capacity) {
        // The size test comes first, so in[0] is read only from a payload of full length.
        if (in.size() != field.size() || in[0] > capacity) return kStall;
        CopyExact(in, field);
        return 0;
    };

    switch (id) {
    case kReportLEDMode: return scalar(o.ledMode);
    case kReportNotifyEnable: return bytes(notifyEnable_);
    case kReportInputSourceScan: return flag(o.inputScan);
    case kReportAVInputSourceLink: return flag(o.avLink);
    case kReportVideoInputAspectRatio: {
        if (in.size() != 8) return kStall;
        const int32_t x = *ScalarOf<int32_t>(in.first(4));
        const int32_t y = *ScalarOf<int32_t>(in.subspan(4));
        // Zero is allowed because WriteVideoSignalStatus takes it as automatic. Both numbers are
        // checked before either is stored, so the pair never ends up half updated.
        if (x < 0 || y < 0) return kStall;
        o.aspectX = x;
        o.aspectY = y;
        return 0;
    }
    case kReportVideoInputColorFormat: return inRange(o.colorFormat, 5);
    case kReportVideoInputQuantizationRange: return inRange(o.quantizationRange, 2);
    case kReportVideoCaptureProcessSettings: return bytes(o.processSettings);
    case kReportVideoOutputFOURCC: return bytes(o.outputFourcc);
    case kReportVideoOutputFrameSize: return bytes(o.outputFrameSize);
    case kReportVideoOutputFrameInterval: return bytes(o.outputFrameInterval);
    case kReportVideoAutoHAlign: return scalar(o.autoHAlign);
    case kReportVideoSamplingPhase: {
        const auto v = ScalarOf<uint8_t>(in);
        // Accepts 0 to 63, plus the single special value 255.
        if (!v || (*v > 63 && *v != 255)) return kStall;
        o.samplingPhase = *v;
        return 0;
    }
    case kReportVideoSamplingPhaseAutoAdjust: return scalar(o.samplingPhaseAutoAdjust);
    // This timing and the custom one below live outside PellanOptions, so the options commands
    // neither save nor reset them.
    case kReportVideoTiming: return bytes(videoTiming_);
    case kReportCustomVideoTiming: return bytes(customTiming_);
    case kReportCustomVideoTimings: return countedArray(o.customTimings, 8);
    case kReportCustomVideoResolutions: return countedArray(o.customResolutions, 16);
    case kReportEDIDMode: return scalar(o.edidMode);
    case kReportStatusImageMode: return scalar(o.statusImageMode);
    case kReportDeviceNameMode: return scalar(o.deviceNameMode);
    default: return kStall;  // unknown or get-only report
    }
}

int PellanFirmware::SetVideoInput(ConstPayload in) {
    const auto v = ScalarOf<uint32_t>(in);
    if (!v || !Contains(kVideoInputs, *v)) return kStall;
    options_.videoInputSource = *v;
    Notify(kPellanNotifyVideoInput);
    // The link works in one direction: selecting HDMI switches audio to digital and composite to
    // analog, but an audio change never moves the video input.
    if (options_.avLink) {
        // Linked: audio follows the picture (embedded audio on digital inputs).
        options_.audioInputSource = IsDigitalInput(*v) ? kPellanAudioDigital : kPellanAudioAnalog;
        Notify(kPellanNotifyAudioInput);
    }
    return 0;
}

// Accepted even while the link is on; the choice then lasts until the next video input change
// overrides it.
int PellanFirmware::SetAudioInput(ConstPayload in) {
    const auto v = ScalarOf<uint32_t>(in);
    if (!v || !Contains(kAudioInputs, *v)) return kStall;
    options_.audioInputSource = *v;
    Notify(kPellanNotifyAudioInput);
    return 0;
}

int PellanFirmware::SetEdid(ConstPayload in) {
    // The length is the only condition. The bytes are kept as sent, and a get returns them at the
    // same length.
    if (in.empty() || in.size() > kEdidCapacity) return kStall;
    edid_.assign(in.begin(), in.end());
    Notify(kPellanNotifyEdid);
    return 0;
}

// The device's range and channel layout are its own; a set carries the
// channel count, mute flags and levels, each level within the range.
int PellanFirmware::SetVolume(int node, ConstPayload in) {
    ZQCAP_AUDIO_VOLUME sent{};
    if (in.size() != sizeof(sent)) return kStall;
    std::memcpy(&sent, in.data(), sizeof(sent));
    ZQCAP_AUDIO_VOLUME& kept = options_.volumes[size_t(node)];
    // The count comes from the host and bounds the loops over the 16-entry arrays, so it is
    // checked before any of them runs.
    if (sent.channelCount == 0 || sent.channelCount > 16) return kStall;
    // All levels are checked before the first write to `kept`, so one level out of range rejects
    // the whole set.
    for (int c = 0; c < sent.channelCount; ++c) {
        if (sent.volume[c] < kept.volumeMin || sent.volume[c] > kept.volumeMax) return kStall;
    }
    kept.channelCount = sent.channelCount;
    for (int c = 0; c < 16; ++c) {
        const bool used = c < sent.channelCount;
        // Any non-zero mute is stored as 1, and channels beyond the count are cleared: a
        // two-channel set zeroes entries 2 to 15.
        kept.mute[c] = used && sent.mute[c] != 0 ? 1 : 0;
        kept.volume[c] = used ? sent.volume[c] : 0;
    }
    Notify(kPellanNotifyVolume);
    return 0;
}

// Sector-aligned ranges inside the chip; the chip takes no command while busy.
int PellanFirmware::Erase(ConstPayload in) {
    if (in.size() != 8 || writeInProgress_) return kStall;
    const uint32_t address = *ScalarOf<uint32_t>(in.first(4));
    const uint32_t size = *ScalarOf<uint32_t>(in.subspan(4));
    const bool aligned = address % kSectorSize == 0 && size % kSectorSize == 0;
    // The end is tested by subtraction because a sum could wrap: 0x30000 + 0xFFFFF000 is 0x2F000
    // in 32 bits and would look in range. Testing the address first keeps the subtraction itself
    // from going below zero.
    if (size == 0 || !aligned || address > kFlashSize || size > kFlashSize - address) return kStall;
    // The bytes read as erased at once; what stays pending until the wait report is the busy flag
    // alone.
    std::fill_n(flash_.begin() + address, size, uint8_t{0xFF});
    writeInProgress_ = true;
    return 0;
}

int PellanFirmware::SetReadAddress(ConstPayload in) {
    const auto address = ScalarOf<uint32_t>(in);
    // The address must point at an existing byte, so the flash size itself is refused.
    if (!address || *address >= kFlashSize) return kStall;
    readAddress_ = *address;
    return 0;
}

int PellanFirmware::ApplyOptionsCommand(ConstPayload in) {
    const auto command = ScalarOf<uint8_t>(in);
    if (!command) return kStall;
    switch (*command) {
    // Command 0 restores the factory settings in the live options only. The stored copy stays as
    // it was, so a power cycle brings it back unless command 2 saves first.
    case 0: options_ = PellanOptions::Factory(); break;
    case 1: options_ = stored_; break;
    case 2: stored_ = options_; break;
    default: return kStall;
    }
    // Sent for a save as well as for a load. A load that changes the inputs raises just this
    // event, not the input ones.
    Notify(kPellanNotifyOptions);
    return 0;
}

// Notify enable: bytes 0-7 the event mask, byte 8 the master switch.
void PellanFirmware::Notify(uint64_t bit) {
    const uint64_t mask = *ScalarOf<uint64_t>(std::span<const uint8_t>(notifyEnable_).first(8));
    // An event that is masked or arrives with the master switch off is dropped, so enabling it
    // later does not bring it back. Repeated events merge into one bit until the host reads the
    // status.
    if (notifyEnable_[8] != 0) notifyStatus_ |= bit & mask;
}

}  // namespace zq
