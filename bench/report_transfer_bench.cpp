// Cost of the report framing on top of a bare control transfer, side by side:
// a host that answers at once from memory, called directly (the floor) and
// through ZQUSBGetData / ZQUSBSetData, which frame the report in a local
// 1024-byte buffer without heap allocation.
#include <benchmark/benchmark.h>

#include <cstring>

#include "UsbHost.h"
#include "ZQUSBCaptureBase.h"
#include "Platform.h"
#include "PlatformFactories.h"

namespace {

// Answers control transfers from a single in-memory report, so the benchmarks measure software
// cost without a device. InstallMemoryHost places one such host in the process-wide platform,
// where the ZQUSB calls find it, and also returns it so that BareGet can call it directly. The
// framed benchmarks must install it before their loops. Discovery and open calls are refused or do
// nothing, since a made-up handle stands in for an opened device.
class MemoryUsbHost final : public zq::UsbHost {
public:
    // Shared by both directions and by every benchmark in the process: a get returns what the last
    // set stored. It also bounds a transfer, so callers must keep length at or below 1024.
    unsigned char report[1024] = {};

    int Init(zq::UsbContext**) override { return zq::kUsbErrorNotSupported; }
    void Exit(zq::UsbContext*) override {}
    ssize_t GetDeviceList(zq::UsbContext*, zq::UsbDevice***) override { return zq::kUsbErrorNotSupported; }
    void FreeDeviceList(zq::UsbDevice**, int) override {}
    int GetDeviceDescriptor(zq::UsbDevice*, zq::UsbDeviceDescriptor*) override { return zq::kUsbErrorNotSupported; }
    uint8_t GetBusNumber(zq::UsbDevice*) override { return 0; }
    uint8_t GetPortNumber(zq::UsbDevice*) override { return 0; }
    uint8_t GetDeviceAddress(zq::UsbDevice*) override { return 0; }
    int Open(zq::UsbDevice*, zq::UsbDeviceHandle**) override { return zq::kUsbErrorNotSupported; }
    void Close(zq::UsbDeviceHandle*) override {}
    int GetStringDescriptorAscii(zq::UsbDeviceHandle*, uint8_t, unsigned char*, int) override { return 0; }
    int KernelDriverActive(zq::UsbDeviceHandle*, int) override { return 0; }
    int DetachKernelDriver(zq::UsbDeviceHandle*, int) override { return 0; }
    int AttachKernelDriver(zq::UsbDeviceHandle*, int) override { return 0; }
    int ClaimInterface(zq::UsbDeviceHandle*, int) override { return 0; }
    int ReleaseInterface(zq::UsbDeviceHandle*, int) override { return 0; }
    int ControlTransfer(zq::UsbDeviceHandle*, uint8_t requestType, uint8_t, uint16_t, uint16_t, unsigned char* data,
                        uint16_t length, unsigned int) override {
        // Bit 7 of the USB request type gives the direction; set means device to host. BareGet's
        // 0xA1 has it set, so the report is copied out to the caller.
        if (requestType & 0x80)
            std::memcpy(data, report, length);
        else
            std::memcpy(report, data, length);
        // Reports a full transfer, so callers take their success path.
        return length;
    }
    bool HasHotplug() override { return false; }
    int HotplugRegisterCallback(zq::UsbContext*, int, int, int, int, int, zq::UsbHotplugCallback, void*) override {
        return zq::kUsbErrorNotSupported;
    }
    int HandleEventsTimeoutCompleted(zq::UsbContext*, long, int*) override { return 0; }
};

MemoryUsbHost* InstallMemoryHost() {
    // The static initializer runs once, however often the benchmarks are entered, so the platform
    // is not replaced between runs.
    static MemoryUsbHost* host = [] {
        auto owned = std::make_unique<MemoryUsbHost>();
        // Taken before the move, which leaves owned empty. The pointer stays usable only while the
        // installed platform keeps the host alive.
        MemoryUsbHost* raw = owned.get();
        zq::InstallPlatform(std::make_unique<zq::Platform>(std::move(owned), zq::MakeLinuxDriverHost()));
        return raw;
    }();
    return host;
}

// Non-null but pointing at nothing. MemoryUsbHost ignores its handle argument; code that
// dereferenced this would crash.
auto* const kHandle = reinterpret_cast<zq::UsbDeviceHandle*>(0x1);

void BareGet(benchmark::State& state) {
    MemoryUsbHost* host = InstallMemoryHost();
    const auto length = static_cast<uint16_t>(state.range(0));
    unsigned char buffer[1024];
    for (auto _ : state) {
        // Asks for one byte more than the payload length. The largest argument, 1023, therefore
        // moves 1024 bytes, exactly filling both buffer and the host's report.
        benchmark::DoNotOptimize(host->ControlTransfer(kHandle, 0xA1, 0x01, 0x0101, 9, buffer, length + 1, 5000));
        benchmark::ClobberMemory();
    }
}

void FramedGet(benchmark::State& state) {
    InstallMemoryHost();
    const auto length = static_cast<uint32_t>(state.range(0));
    unsigned char payload[1023];
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZQUSBGetData(kHandle, 0x01, payload, length));
        benchmark::ClobberMemory();
    }
}

void FramedSet(benchmark::State& state) {
    InstallMemoryHost();
    const auto length = static_cast<uint32_t>(state.range(0));
    // Zeroed because a set reads the payload; FramedGet can leave its own uninitialized because it
    // is the destination.
    unsigned char payload[1023] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZQUSBSetData(kHandle, 0x0E, payload, length));
        benchmark::ClobberMemory();
    }
}

// The same three lengths are used throughout so that rows can be compared directly. 1023 is the
// ceiling, being the size of the payload arrays.
BENCHMARK(BareGet)->Arg(4)->Arg(224)->Arg(1023);
BENCHMARK(FramedGet)->Arg(4)->Arg(224)->Arg(1023);
BENCHMARK(FramedSet)->Arg(4)->Arg(224)->Arg(1023);

}  // namespace

BENCHMARK_MAIN();
