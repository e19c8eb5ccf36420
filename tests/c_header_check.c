/* The public headers compile as C11 with every warning enabled. */
#include "ZQCapture.h"

int zq_c_header_check(void) {
    ZQCAP_CHANNEL_INFO info;
    (void)info;
    return (int)sizeof(ZQCAP_AUDIO_VOLUME);
}
