// Reading sysfs attributes: small text files, read with a bound (a file that
// is not what it should be cannot make us read without end).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

// An attribute's text without its trailing newline; empty optional when the
// file cannot be read. At most `maxBytes` bytes are read.
std::optional<std::string> ReadSysfsAttribute(const std::filesystem::path& path, size_t maxBytes = 4096);

// Attributes that hold one number ("5", "046d"), with surrounding blanks.
std::optional<uint32_t> ParseDecimalAttribute(std::string_view text);
std::optional<uint32_t> ParseHexAttribute(std::string_view text);

// Entry names of a directory (no "." or ".."), unsorted; none when the
// directory cannot be read. Lists with readdir, which test harnesses that
// redirect /sys can follow (scandir and glob open directories behind them).
std::vector<std::string> DirectoryEntries(const std::filesystem::path& dir);

}  // namespace zq
