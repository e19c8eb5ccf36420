/*
 * Checks how 32-bit driver control codes are taken apart and put together. The direction is in the
 * top three bits, a 13-bit size below it, then a group letter and a call number in the low two
 * bytes. Known codes are decoded and compared field by field, and one code is built from its
 * fields, so an error in either direction shows.
 */
#include <gtest/gtest.h>

#include "ZQControlCodes.h"

namespace zq::pcie {
namespace {

struct DecodeCase {
    uint32_t code;
    uint32_t direction;
    uint32_t size;
    char group;
    uint32_t number;
};

// Sizes that need the top of the 13-bit field or more than one byte, and the
// two groups sharing a call number.
TEST(ControlCodes, DecodeReadsDirectionSizeGroupAndNumber) {
    const DecodeCase cases[] = {
        {kCodeCaptureAudioFrame, 0x40000000u, 6168, 'X', 38},
        {kCodeGetVideoOSDSettings, 0x40000000u, 513, 'X', 92},
        {kCodeSetVideoOSDSettings, 0x80000000u, 513, 'X', 93},
        {kCodeGetSDIANCPacket, 0x40000000u, 260, 'X', 105},
        {kCodeTryWaitEvent, 0x80000000u, 8, 'E', 6},
        {kCodeGetChannelInfo, 0x40000000u, 224, 'X', 6},
        {kCodeStopVideoCapture, 0x20000000u, 0, 'X', 36},
        {kCodeReadFirmwareData, 0xC0000000u, 16, 'X', 13},
    };
    for (const auto& c : cases) {
        const auto decoded = DecodeControlCode(c.code);
        EXPECT_EQ(decoded.direction, c.direction) << std::hex << c.code;
        EXPECT_EQ(decoded.size, c.size) << std::hex << c.code;
        EXPECT_EQ(decoded.group, c.group) << std::hex << c.code;
        EXPECT_EQ(decoded.number, c.number) << std::hex << c.code;
    }
    // Both are call number 6, in groups 'E' and 'X', so the number alone does not identify a call.
    EXPECT_NE(kCodeTryWaitEvent, kCodeGetChannelInfo);
}

TEST(ControlCodes, OutAndInOutCodesAreTheOnesTheDriverWrites) {
    EXPECT_TRUE(DecodeControlCode(kCodeCreateEvent).DriverWrites());
    EXPECT_TRUE(DecodeControlCode(kCodeGetEDID).DriverWrites());
    // An in-out code sets both directions; a call without data, as below, sets neither.
    EXPECT_TRUE(DecodeControlCode(kCodeGetEDID).DriverReads());
    EXPECT_FALSE(DecodeControlCode(kCodeSetEDID).DriverWrites());
    EXPECT_FALSE(DecodeControlCode(kCodeStopVideoSudra).DriverWrites());
    EXPECT_FALSE(DecodeControlCode(kCodeStopVideoSudra).DriverReads());
}

TEST(ControlCodes, BuilderKeepsThirteenSizeBits) {
    // A builder that kept 12 bits would drop bit 28 from the 6168-byte code.
    EXPECT_EQ(MakeControlCode(CodeDirection::kOut, 6168, 'X', 38), 0x58185826u);
    // 6168 is 0x1818 and 0xFFF leaves 0x818, which would give 0x48185826.
    EXPECT_NE(MakeControlCode(CodeDirection::kOut, 6168 & 0xFFF, 'X', 38), 0x58185826u);
}

}  // namespace
}  // namespace zq::pcie
