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

/* Lists capture channels by walking the library's indexes from 0 to the count. For each one it
   prints the stored information first, then opens the channel by its path to ask for audio inputs
   and media paths, and closes it again. The platform must be selected and the library initialized
   before the count is read. Whether the family name matches decides both the label's form and how
   audio paths are queried. */
static int is_usb_family(const ZQCAP_CHANNEL_INFO* info) {
    /* The length test rejects longer names that merely begin with these six letters, and shorter
       ones before memcmp runs. */
    return strnlen(info->familyName, sizeof info->familyName) == 6 &&
           memcmp(info->familyName, "Pellan", 6) == 0;
}

/* Other families get a board and channel prefix: board 0, channel 1 prints as "00-1" and the
   product name. */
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
    /* Doubles as a flag for whether anything was printed. Mic and Digital together give "Mic,
       Digital"; with no known bit set it stays empty and the last printf writes "none". */
    const char* separator = "";
    for (size_t i = 0; i < sizeof inputs / sizeof inputs[0]; ++i) {
        if (flags & inputs[i].bit) {
            printf("%s%s", separator, inputs[i].name);
            separator = ", ";
        }
    }
    printf("%s\n", *separator ? "" : "none");
}

/* The host devices that carry the channel's picture and sound. */
static void print_media_paths(HZQCHANNEL channel, int usb, uint32_t input_flags) {
    static const struct { uint32_t bit; ZQCAP_USB_AUDIO_NODE node; const char* name; } nodes[] = {
        {ZQ_AUDIO_CAP_MIC, 0, "Mic"},
        {ZQ_AUDIO_CAP_ANALOG, 2, "Line In"},
        {ZQ_AUDIO_CAP_DIGITAL, 4, "Digital"},
        {ZQ_AUDIO_CAP_COMPUTER, 6, "Computer"},
    };
    char path[ZQ_DEVICE_PATH_SIZE];
    /* The query sits in the condition, so path is filled before it is printed, and its contents
       are used only on success. The same buffer serves the later queries. */
    printf("    video path: %s\n",
           ZQGetVideoDevicePathByChannel(channel, path) == ZQ_RESULT_OK ? path : "(none)");
    /* Non-USB channels have a single audio path, asked for with node 0 whatever the input flags
       say. */
    if (!usb) {
        printf("    audio path: %s\n",
               ZQGetAudioDevicePathByChannel(channel, 0, path) == ZQ_RESULT_OK ? path : "(none)");
        return;
    }
    for (size_t i = 0; i < sizeof nodes / sizeof nodes[0]; ++i) {
        if (!(input_flags & nodes[i].bit)) continue;
        printf("    audio path (%s): %s\n", nodes[i].name,
               ZQGetAudioDevicePathByChannel(channel, nodes[i].node, path) == ZQ_RESULT_OK ? path : "(none)");
    }
}

static void print_channel(int32_t index) {
    ZQCAP_CHANNEL_INFO info;
    char path[ZQ_DEVICE_PATH_SIZE];
    /* A failure here costs one line and main goes on to the next index. The path is not requested
       if the information could not be read. */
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
    const int have_caps = ZQGetAudioCaps(channel, &caps) == ZQ_RESULT_OK;
    if (have_caps)
        print_audio_inputs(caps.inputFlags);
    else
        printf("unknown\n");
    /* Without caps the flags are passed as 0, so a USB channel lists no audio paths while other
       families still show theirs. */
    print_media_paths(channel, is_usb_family(&info), have_caps ? caps.inputFlags : 0);
    ZQCloseChannel(channel);
}

int main(int argc, char** argv) {
    const char* platform = argc > 1 ? argv[1] : "virtual";
    /* An unknown platform ends the program with status 2 before the library is initialized.
       Channels that cannot be read or opened later do not change the exit status. */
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
