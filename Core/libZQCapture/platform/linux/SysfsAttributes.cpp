/*
 * Reads small attribute files and directory listings and parses numbers out of the text. Reading
 * and parsing are separate steps: callers pass what ReadSysfsAttribute returned to one of the two
 * parsers. Failures come back as an empty optional or an empty list, not as exceptions from the
 * file calls.
 */
#include "SysfsAttributes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "PosixHandles.h"

namespace zq {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
    return text;
}

// The number must fill the trimmed text: "5 x", a sign, a "0x" prefix or a value above 32 bits
// gives nothing. In base 16 "046d" gives 1133.
std::optional<uint32_t> ParseNumber(std::string_view text, int base) {
    text = TrimBlanks(text);
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> ReadSysfsAttribute(const std::filesystem::path& path, size_t maxBytes) {
    const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text(maxBytes, '\0');
    size_t filled = 0;
    // A read may return less than asked for, so it repeats until the end of the file or the limit;
    // a longer file is cut without an error.
    while (filled < maxBytes) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, maxBytes - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    text.resize(filled);
    // Removes one newline at most; other trailing blanks stay for the caller.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::optional<uint32_t> ParseDecimalAttribute(std::string_view text) { return ParseNumber(text, 10); }

std::optional<uint32_t> ParseHexAttribute(std::string_view text) { return ParseNumber(text, 16); }

std::vector<std::string> DirectoryEntries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
    if (!stream) return names;
    while (const dirent* entry = ::readdir(stream.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    return names;
}

}  // namespace zq
