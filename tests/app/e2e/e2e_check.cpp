// Checks of the end-to-end run:
//   e2e_check picture SHOT.ppm X Y WIDTH HEIGHT
//     the window at X, Y of WIDTH x HEIGHT in a screenshot (binary PPM) shows
//     the simulated picture, eight 75% colour bars over its top three
//     quarters, aspect-kept (16:9) in the area between the menu bar and the
//     status line, with black in the rest of that area;
//   e2e_check tone RECORDING.raw [slowed]
//     a recording (s16le, stereo, 48000 Hz) holds one of the simulated
//     inputs' tones (440 Hz and up in steps of 27.5 Hz) at about -20 dBFS,
//     with few silent blocks in it; "slowed" (a sanitizer's build, which
//     cannot keep time on a busy machine) only counts them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ToneSpacing.h"

namespace {

struct Rgb {
    int r, g, b;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;

    Rgb At(int x, int y) const {
        const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
        return {pixels[i], pixels[i + 1], pixels[i + 2]};
    }
};

bool ReadPpm(const char* path, Image& image) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> image.width >> image.height >> maxValue;
    in.get();
    if (!in || magic != "P6" || maxValue != 255 || image.width <= 0 || image.height <= 0) return false;
    image.pixels.resize(size_t(image.width) * size_t(image.height) * 3);
    in.read(reinterpret_cast<char*>(image.pixels.data()), std::streamsize(image.pixels.size()));
    return bool(in);
}

bool Dark(Rgb p) { return std::max({p.r, p.g, p.b}) < 24; }

bool Near(Rgb p, Rgb want, int tolerance) {
    return std::abs(p.r - want.r) <= tolerance && std::abs(p.g - want.g) <= tolerance &&
           std::abs(p.b - want.b) <= tolerance;
}

int failures = 0;

void Check(bool ok, const std::string& what, Rgb seen) {
    std::printf("%s %s (seen %d,%d,%d)\n", ok ? "ok  " : "FAIL", what.c_str(), seen.r, seen.g, seen.b);
    if (!ok) ++failures;
}

int CheckPicture(const char* path, int wx, int wy, int ww, int wh) {
    Image shot;
    if (!ReadPpm(path, shot) || wx < 0 || wy < 0 || wx + ww > shot.width || wy + wh > shot.height || ww < 64 ||
        wh < 64) {
        std::printf("FAIL cannot read %s or the window lies outside it\n", path);
        return 1;
    }
    // The preview area: from the first to the last dark row of the window's
    // right-hand column (menu titles and status text sit at the left; that
    // column crosses the black bar of the picture and the bands).
    const int column = wx + ww - 3;
    int top = -1;
    int bottom = -1;
    for (int y = wy; y < wy + wh; ++y) {
        if (Dark(shot.At(column, y))) {
            if (top < 0) top = y;
            bottom = y;
        }
    }
    if (top < 0 || bottom - top < 32) {
        std::printf("FAIL no preview area in the window\n");
        return 1;
    }
    const int areaHeight = bottom - top + 1;
    // The 16:9 picture fitted into the area, centred.
    const double scale = std::min(double(ww) / 1920, double(areaHeight) / 1080);
    const int pw = int(std::lround(1920 * scale));
    const int ph = int(std::lround(1080 * scale));
    const int px = wx + (ww - pw) / 2;
    const int py = top + (areaHeight - ph) / 2;
    std::printf("preview area %dx%d at %d,%d; picture %dx%d at %d,%d\n", ww, areaHeight, wx, top, pw, ph, px, py);

    constexpr std::array<Rgb, 8> kBars = {{{191, 191, 191},
                                           {191, 191, 0},
                                           {0, 191, 191},
                                           {0, 191, 0},
                                           {191, 0, 191},
                                           {191, 0, 0},
                                           {0, 0, 191},
                                           {0, 0, 0}}};
    const int barRow = py + ph * 3 / 8;
    for (int i = 0; i < 8; ++i) {
        const int x = px + (2 * i + 1) * pw / 16;
        Check(Near(shot.At(x, barRow), kBars[size_t(i)], 12), "bar " + std::to_string(i) + " at its centre",
              shot.At(x, barRow));
    }
    // The picture's top edge where the first (white) bar meets the band.
    const int whiteX = px + pw / 16;
    if (py - top >= 4) {
        Check(Near(shot.At(whiteX, py + 2), kBars[0], 16), "picture starts at its row", shot.At(whiteX, py + 2));
        Check(Dark(shot.At(whiteX, py - 3)), "black just above the picture", shot.At(whiteX, py - 3));
        for (int x : {wx + 2, wx + ww / 2, wx + ww - 3}) {
            Check(Dark(shot.At(x, (top + py) / 2)), "black band above at x " + std::to_string(x - wx),
                  shot.At(x, (top + py) / 2));
        }
    }
    if (bottom - (py + ph) >= 4) {
        for (int x : {wx + 2, wx + ww / 2, wx + ww - 3}) {
            Check(Dark(shot.At(x, (py + ph + bottom) / 2)), "black band below at x " + std::to_string(x - wx),
                  shot.At(x, (py + ph + bottom) / 2));
        }
    }
    if (px - wx >= 4) {
        Check(Dark(shot.At((wx + px) / 2, barRow)), "black band left", shot.At((wx + px) / 2, barRow));
    }
    return failures == 0 ? 0 : 1;
}

int CheckTone(const char* path, bool slowed) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* samples = reinterpret_cast<const int16_t*>(bytes.data());
    const size_t frames = bytes.size() / 4;
    constexpr size_t kRate = 48000;
    constexpr size_t kBlock = kRate / 100;
    // Left-channel level of each 10 ms; the playback is the stretch from the
    // first to the last block that carries sound (the recording runs before
    // and after the program).
    std::vector<double> levels;
    for (size_t b = 0; b + kBlock <= frames; b += kBlock) {
        double energy = 0;
        for (size_t i = b; i < b + kBlock; ++i) energy += double(samples[2 * i]) * samples[2 * i];
        levels.push_back(std::sqrt(energy / kBlock));
    }
    constexpr double kSilence = 100;
    const auto first = std::find_if(levels.begin(), levels.end(), [](double l) { return l > kSilence; });
    const auto last = std::find_if(levels.rbegin(), levels.rend(), [](double l) { return l > kSilence; });
    if (first == levels.end()) {
        std::printf("FAIL the recording is silent\n");
        return 1;
    }
    const size_t begin = size_t(first - levels.begin());
    const size_t end = levels.size() - size_t(last - levels.rbegin());
    const auto gaps = std::count_if(levels.begin() + long(begin), levels.begin() + long(end),
                                    [](double l) { return l <= kSilence; });
    std::printf("sound for %.2f s, %ld silent 10 ms blocks inside it\n", double(end - begin) / 100, long(gaps));
    if (end - begin < 150) {
        std::printf("FAIL less than 1.5 s of sound\n");
        return 1;
    }
    // One second from the middle of the stretch, its blocks with sound; the
    // frequency from the spacing of their zero crossings.
    const size_t firstBlock = begin + (end - begin) / 2 - 50;
    double energy = 0;
    size_t soundBlocks = 0;
    std::vector<double> spacings;
    size_t lastCrossing = 0;
    for (size_t b = firstBlock; b < firstBlock + 100; ++b) {
        if (levels[b] <= kSilence) {
            lastCrossing = 0;
            continue;
        }
        ++soundBlocks;
        for (size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) {
            const int16_t left = samples[2 * i];
            energy += double(left) * left;
            if (i == 0 || (samples[2 * (i - 1)] < 0) == (left < 0)) continue;
            if (lastCrossing != 0) spacings.push_back(double(i - lastCrossing));
            lastCrossing = i;
        }
    }
    const double rms = std::sqrt(energy / double(soundBlocks * kBlock));
    const double dbfs = 20 * std::log10(rms * std::sqrt(2.0) / 32768);
    const double frequency = zq::app::test::FrequencyFromCrossingSpacings(spacings, kRate);
    const double nearestTone = 440 + 27.5 * std::max(0.0, std::round((frequency - 440) / 27.5));
    std::printf("tone %.1f Hz at %.1f dBFS\n", frequency, dbfs);
    // No gap on a quiet machine; a loaded one starves a block now and then
    // (8 of 400 with every core busy twice over). A stream that is broken
    // rather than starved, dropping a period in every ten or worse, still fails.
    const long allowedGaps = slowed ? long(end - begin) : std::max(3L, long(end - begin) / 20);
    const bool ok = std::abs(dbfs + 20) < 3 && std::abs(frequency - nearestTone) <= 2 && gaps <= allowedGaps;
    std::printf("%s the simulated input's tone is played, with at most %ld silent blocks in it\n", ok ? "ok  " : "FAIL",
                allowedGaps);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "picture" && argc == 7) {
        return CheckPicture(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    }
    if (mode == "tone" && argc == 3) return CheckTone(argv[2], false);
    if (mode == "tone" && argc == 4 && std::string(argv[3]) == "slowed") return CheckTone(argv[2], true);
    std::fprintf(stderr, "usage: %s picture SHOT.ppm X Y WIDTH HEIGHT | tone RECORDING.raw [slowed]\n", argv[0]);
    return 2;
}
