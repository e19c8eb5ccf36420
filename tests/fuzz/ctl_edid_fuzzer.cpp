// zqcapture-ctl's EDID handling of files and channel replies: the checks
// made before a write, the length taken from what a channel returned, the
// decoder of base block and CTA-861 extensions, and both printed forms (text
// and JSON, device text that is not UTF-8 included).
#include <fuzzer/FuzzedDataProvider.h>

#include <sstream>
#include <vector>

#include "Edid.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    const size_t capacity = data.PickValueInArray<size_t>({128, 256, 512, 1023, 0});
    const unsigned vic = data.ConsumeIntegral<uint8_t>();
    const std::vector<uint8_t> edid = data.ConsumeRemainingBytes<uint8_t>();

    if (!zqctl::EdidProblem(edid, capacity)) {
        FUZZ_CHECK(edid.size() >= zqctl::kEdidBlockSize && edid.size() <= capacity);
        FUZZ_CHECK(edid.size() % zqctl::kEdidBlockSize == 0);
    }
    FUZZ_CHECK(zqctl::EdidLength(edid) <= edid.size());
    zqctl::VicName(vic);

    const zqctl::Json doc = zqctl::DecodeEdid(edid);
    FUZZ_CHECK(doc["valid"].is_boolean());
    // A refused EDID names its first problem: the command prints it.
    if (!doc["valid"].get<bool>()) FUZZ_CHECK(!doc["problems"].empty() && doc["problems"][0].is_string());
    std::ostringstream text, json;
    zqctl::PrintEdid(text, doc);
    zqctl::WriteJson(json, doc);
    return 0;
}
