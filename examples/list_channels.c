/*
 * list_channels - prints every capture channel the library finds: the label
 * the preview's Device menu shows, the device path, the identity and the
 * audio inputs.
 *
 *   list_channels [PLATFORM]     PLATFORM: "linux" or "virtual[:KEY=N,...]"
 *                                (default "virtual": simulated hardware)
 */
#include <stdio.h>
#include <string.h>

#include "ZQCapture.h"

/* Device text fields need not be terminated inside their field. */
#define FIELD(f) (int)strnlen((f), sizeof(f)), (f)

static int is_usb_family(const ZQCAP_CHANNEL_INFO* info) {
    return strnlen(info->familyName, sizeof info->familyName) == 6 &&
           memcmp(info->familyName, "Pellan", 6) == 0;
}

static void print_label(const ZQCAP_CHANNEL_INFO* info) {
    if (is_usb_family(info))
        printf("%.*s(%.*s)", FIELD(info->productName), FIELD(info->serialNumber));
    else
        printf("%02d-%d %.*s", info->boardIndex, info->channelIndex, FIELD(info->productName));
}

static void print_audio_inputs(uint32_t flags) {
    static const struct { uint32_t bit; const char* name; } inputs[] = {
        {ZQ_AUDIO_CAP_MIC, "Mic"},
        {ZQ_AUDIO_CAP_ANALOG, "Line In"},
        {ZQ_AUDIO_CAP_DIGITAL, "Digital"},
        {ZQ_AUDIO_CAP_COMPUTER, "Computer"},
    };
    const char* separator = "";
    for (size_t i = 0; i < sizeof inputs / sizeof inputs[0]; ++i) {
        if (flags & inputs[i].bit) {
            printf("%s%s", separator, inputs[i].name);
            separator = ", ";
        }
    }
    printf("%s\n", *separator ? "" : "none");
}

static void print_channel(int32_t index) {
    ZQCAP_CHANNEL_INFO info;
    char path[ZQ_DEVICE_PATH_SIZE];
    if (ZQGetChannelInfoByIndex(index, &info) != ZQ_RESULT_OK ||
        ZQGetDevicePath(index, path) != ZQ_RESULT_OK) {
        printf("[%d] cannot be read\n", index);
        return;
    }
    printf("[%d] ", index);
    print_label(&info);
    printf("\n    family:  %.*s\n", FIELD(info.familyName));
    printf("    serial:  %.*s\n", FIELD(info.serialNumber));
    printf("    board:   %u, channel %u\n", info.boardIndex, info.channelIndex);
    printf("    path:    %s\n", path);

    HZQCHANNEL channel = ZQOpenChannelByPath(path);
    if (channel == NULL) {
        printf("    (cannot be opened)\n");
        return;
    }
    ZQCAP_AUDIO_CAPS caps;
    printf("    audio:   ");
    if (ZQGetAudioCaps(channel, &caps) == ZQ_RESULT_OK)
        print_audio_inputs(caps.inputFlags);
    else
        printf("unknown\n");
    ZQCloseChannel(channel);
}

int main(int argc, char** argv) {
    const char* platform = argc > 1 ? argv[1] : "virtual";
    if (ZQSelectPlatform(platform) != ZQ_RESULT_OK) {
        fprintf(stderr, "list_channels: unknown platform \"%s\"\n", platform);
        return 2;
    }
    uint8_t major, minor;
    uint16_t build;
    ZQGetVersion(&major, &minor, &build);
    ZQCaptureInitInstance();
    const int32_t count = ZQGetChannelCount();
    printf("capture library %u.%u.%u on \"%s\": %d channel(s)\n", major, minor, build, platform, count);
    for (int32_t i = 0; i < count; ++i) print_channel(i);
    ZQCaptureExitInstance();
    return 0;
}
