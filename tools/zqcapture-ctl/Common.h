// What every command shares: the two kinds of failure and their exit codes,
// the streams a run writes to, and bounded reading of device text fields.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace zqctl {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,  // the device, the library or a file operation failed
    kExitUsage = 2,    // the command line or an input file is wrong
};

// Bad usage: an unknown name, a value out of range, a file that fails its
// checks. Raised before anything is sent to a device.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The device, the library or the system refused or failed.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Io {
    std::ostream& out;
    std::ostream& err;
    bool outIsTerminal = false;
    bool errIsTerminal = false;
    // Set when the user interrupts (SIGINT, SIGTERM); long commands poll it.
    const std::atomic<bool>* stop = nullptr;

    bool Stopped() const { return stop != nullptr && stop->load(); }
};

// Text of a fixed-size field that a device fills: it may lack a terminator.
std::string FieldText(const char* field, size_t size);
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return FieldText(field, N);
}

// Control characters replaced, so that device text cannot steer a terminal.
std::string Printable(std::string_view text);

std::string Hex(std::span<const uint8_t> bytes, char separator = ' ');
std::string Hex32(uint32_t value);  // "0x%x"

// Whole-text numbers: decimal, or hexadecimal with 0x. Nothing else.
std::optional<int64_t> ParseInteger(std::string_view text);

std::string Lower(std::string_view text);

// A little-endian integer at `offset`; the caller checks the bounds.
template <typename T>
T LoadLE(std::span<const uint8_t> bytes, size_t offset) {
    using U = std::make_unsigned_t<T>;
    U value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<U>(value | (static_cast<U>(bytes[offset + i]) << (8 * i)));
    return static_cast<T>(value);
}

}  // namespace zqctl
