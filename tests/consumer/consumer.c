/* Built against the installed library: checks the version, the channel order
 * on the simulated hardware and one open/close through the entry points. */
#include <stdio.h>
#include <string.h>

#include <ZQCapture.h>

/* Counts failed checks. A failing CHECK prints and adds one but does not return, so later checks
   still run and main turns the total into the exit status. */
static int failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "consumer: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

/* The bound keeps the comparison inside the field even if no terminator is there. A longer name
   starting with the same letters still differs, because the terminator is compared too. */
static int family_is(const ZQCAP_CHANNEL_INFO* info, const char* name) {
    return strncmp(info->familyName, name, sizeof info->familyName) == 0;
}

int main(void) {
    uint8_t major = 0, minor = 0;
    /* Starts at 1 because 0 is expected, so a call that left it untouched would fail the check
       below. */
    uint16_t build = 1;
    CHECK(ZQGetVersion(&major, &minor, &build) == ZQ_RESULT_OK);
    CHECK(major == 3 && minor == 3 && build == 0);

    CHECK(ZQSelectPlatform("virtual:orvik=1,sudra=1,pellan=2") == ZQ_RESULT_OK);
    CHECK(ZQCaptureInitInstance());
    /* With the instance initialised, choosing another platform must be refused. */
    CHECK(ZQSelectPlatform("linux") == ZQ_RESULT_ERROR);

    /* Two Orvik channels and a Sudra channel come before the USB devices. */
    CHECK(ZQGetChannelCount() == 5);
    const char* expected[] = {"Orvik", "Orvik", "Sudra", "Pellan", "Pellan"};
    for (int32_t i = 0; i < 5; ++i) {
        ZQCAP_CHANNEL_INFO info;
        CHECK(ZQGetChannelInfoByIndex(i, &info) == ZQ_RESULT_OK);
        CHECK(family_is(&info, expected[i]));
    }
    ZQCAP_CHANNEL_INFO info;
    /* Five channels take indices 0 to 4, so 5 is the first one past the end. */
    CHECK(ZQGetChannelInfoByIndex(5, &info) == ZQ_RESULT_BAD_ARGUMENT);

    /* The step of 3 visits indices 0 and 3, an Orvik and a Pellan channel, so one PCIe and one USB
       path are opened. */
    for (int32_t i = 0; i < 5; i += 3) {
        char path[ZQ_DEVICE_PATH_SIZE];
        CHECK(ZQGetDevicePath(i, path) == ZQ_RESULT_OK);
        HZQCHANNEL channel = ZQOpenChannelByPath(path);
        CHECK(channel != NULL);
        /* CHECK carries on after a failure, so a null channel has to be kept from the calls below. */
        if (channel != NULL) {
            ZQCAP_CHANNEL_INFO live;
            CHECK(ZQGetChannelInfo(channel, &live) == ZQ_RESULT_OK);
            CHECK(family_is(&live, expected[i]));
            ZQCloseChannel(channel);
        }
    }
    CHECK(ZQOpenChannelByPath("no such channel") == NULL);

    ZQCaptureExitInstance();
    if (failures == 0) printf("consumer: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
