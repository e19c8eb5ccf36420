#include "FrameConverter.h"

#include <linux/videodev2.h>
#include <libyuv.h>
#include <libyuv/row.h>

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

namespace zq {

namespace {

// Rows unpacked per pass when a packed 4:2:2 frame becomes RGB: the planar
// strip stays in the core's cache between the two libyuv calls.
constexpr int kStripRows = 16;
constexpr libyuv::FilterMode kScaleFilter = libyuv::kFilterBilinear;

enum class Kind { kPacked422, kNV12, kI420, kRgb32, kRgb24, kUnknown };

Kind KindOf(uint32_t pixelFormat) {
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        return Kind::kPacked422;
    case V4L2_PIX_FMT_NV12:
        return Kind::kNV12;
    case V4L2_PIX_FMT_YUV420:
        return Kind::kI420;
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_ARGB32:
        return Kind::kRgb32;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        return Kind::kRgb24;
    default:
        return Kind::kUnknown;
    }
}

bool IsDestination(uint32_t pixelFormat) {
    const Kind kind = KindOf(pixelFormat);
    return kind != Kind::kUnknown && kind != Kind::kRgb24;
}

bool IsRgb(Kind kind) { return kind == Kind::kRgb32 || kind == Kind::kRgb24; }
bool Is420(Kind kind) { return kind == Kind::kNV12 || kind == Kind::kI420; }

// Subsampled formats need an even size in each subsampled direction; every
// frame is at least 2x2 so that a chroma sample always has pixels under it.
bool SizeSupported(const FrameLayout& layout) {
    const Kind kind = KindOf(layout.pixelFormat);
    if (layout.width < 2 || layout.height < 2)
        return false;
    if ((kind == Kind::kPacked422 || Is420(kind)) && layout.width % 2 != 0)
        return false;
    if (Is420(kind) && layout.height % 2 != 0)
        return false;
    return true;
}

// Three planes of 8-bit samples; chroma is half width, and half height when
// `is420`.
template <typename Byte>
struct Planes {
    Byte* y = nullptr;
    int yStride = 0;
    Byte* u = nullptr;
    int uStride = 0;
    Byte* v = nullptr;
    int vStride = 0;
    int width = 0;
    int height = 0;
    bool is420 = true;

    int ChromaWidth() const { return (width + 1) / 2; }
    int ChromaHeight() const { return is420 ? (height + 1) / 2 : height; }
};
using PlanesView = Planes<const uint8_t>;
using PlanesTarget = Planes<uint8_t>;

PlanesView View(const PlanesTarget& t) {
    return {t.y, t.yStride, t.u, t.uStride, t.v, t.vStride, t.width, t.height, t.is420};
}

// A frame in its buffer, with the plane addresses of FrameLayout.h.
template <typename Byte>
struct Frame {
    Byte* data;
    const FrameLayout& layout;

    uint32_t Format() const { return layout.pixelFormat; }
    Kind KindOfFrame() const { return KindOf(layout.pixelFormat); }
    int Width() const { return layout.width; }
    int Height() const { return layout.height; }
    int Pitch() const { return layout.bytesPerRow; }
    Byte* Plane1() const { return data + static_cast<size_t>(Pitch()) * static_cast<size_t>(Height()); }
    int I420ChromaPitch() const { return (Pitch() + 1) / 2; }
    Byte* I420V() const {
        return Plane1() + static_cast<size_t>(I420ChromaPitch()) * static_cast<size_t>((Height() + 1) / 2);
    }
    Planes<Byte> I420Planes() const {
        return {data, Pitch(), Plane1(), I420ChromaPitch(), I420V(), I420ChromaPitch(), Width(), Height(), true};
    }
};
using Source = Frame<const uint8_t>;
using Destination = Frame<uint8_t>;

// Grows `buffer` to at least `bytes`; growth only, so a steady size
// allocates once.
uint8_t* Reserve(std::vector<uint8_t>& buffer, size_t bytes) {
    if (buffer.size() < bytes)
        buffer.resize(bytes);
    return buffer.data();
}

// Chroma planes for a `width` x `height` frame laid out tightly in `buffer`;
// Y is left to the caller.
PlanesTarget ChromaPlanesIn(std::vector<uint8_t>& buffer, int width, int height, bool is420, size_t lumaBytes = 0) {
    PlanesTarget p;
    p.width = width;
    p.height = height;
    p.is420 = is420;
    const size_t chromaBytes = static_cast<size_t>(p.ChromaWidth()) * static_cast<size_t>(p.ChromaHeight());
    uint8_t* base = Reserve(buffer, lumaBytes + 2 * chromaBytes);
    p.u = base + lumaBytes;
    p.uStride = p.ChromaWidth();
    p.v = p.u + chromaBytes;
    p.vStride = p.ChromaWidth();
    return p;
}

// All three planes of a `width` x `height` frame laid out tightly in `buffer`.
PlanesTarget PlanesIn(std::vector<uint8_t>& buffer, int width, int height, bool is420) {
    const size_t lumaBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    PlanesTarget p = ChromaPlanesIn(buffer, width, height, is420, lumaBytes);
    p.y = buffer.data();
    p.yStride = width;
    return p;
}

// libyuv's YUV->RGB constant sets: kYuv* for U,V in their order, kYvu* for
// the mirrored matrix used with U and V swapped (which swaps R and B).
const libyuv::YuvConstants* LibyuvConstants(ColourSpace colour, bool swapRedBlue) {
    const bool full = colour.range == YuvRange::kFull;
    if (colour.matrix == YuvMatrix::kBT709) {
        if (swapRedBlue)
            return full ? &libyuv::kYvuF709Constants : &libyuv::kYvuH709Constants;
        return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    }
    if (swapRedBlue)
        return full ? &libyuv::kYvuJPEGConstants : &libyuv::kYvuI601Constants;
    return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

#if defined(__x86_64__) || defined(__i386__)
// libyuv's limited-range sets cap the U-to-blue weight at 128/64 (2.0)
// where BT.709 needs 2.112 and BT.601 2.018: blue comes out up to 9 levels
// low on a BT.709 blue bar. Its x86 row functions handle the true weights
// (135 and 129; measured over every Y and U, within one level of the
// equations), so the sets are built here from the equations, in the x86
// layout of libyuv/row.h: chroma weights in 64ths, the Y gain times
// 64 * 65536 / 257 (libyuv widens Y to 16 bits by repeating it) and the Y
// bias with its rounding half, as libyuv's own sets have them.
struct alignas(32) AlignedYuvConstants {
    libyuv::YuvConstants k;
};

AlignedYuvConstants MakeYuvConstants(double kr, double kb, bool full, bool swapRedBlue) {
    const double kg = 1.0 - kr - kb;
    const double chroma = full ? 1.0 : 255.0 / 224.0;
    const double luma = full ? 1.0 : 255.0 / 219.0;
    auto weight = [](double v) { return static_cast<int>(v * 64.0 + 0.5); };
    int ub = weight(2.0 * (1.0 - kb) * chroma);
    int ug = weight(2.0 * (1.0 - kb) * kb / kg * chroma);
    int vg = weight(2.0 * (1.0 - kr) * kr / kg * chroma);
    int vr = weight(2.0 * (1.0 - kr) * chroma);
    if (swapRedBlue) {  // the first chroma sample is V and "blue" is red
        std::swap(ub, vr);
        std::swap(ug, vg);
    }
    const auto yGain = static_cast<int16_t>(luma * 64.0 * 65536.0 / 257.0 + 0.5);
    const auto yBias = static_cast<int16_t>(full ? 32 : static_cast<int>(-16.0 * luma * 64.0 + 32.0 - 0.5));
    AlignedYuvConstants c{};
    for (int i = 0; i < 32; i += 2) {
        c.k.kUVToB[i] = static_cast<uint8_t>(ub);
        c.k.kUVToG[i] = static_cast<uint8_t>(ug);
        c.k.kUVToG[i + 1] = static_cast<uint8_t>(vg);
        c.k.kUVToR[i + 1] = static_cast<uint8_t>(vr);
    }
    for (int i = 0; i < 16; ++i) {
        c.k.kYToRgb[i] = yGain;
        c.k.kYBiasToRgb[i] = yBias;
    }
    return c;
}

const libyuv::YuvConstants* YuvToRgbConstants(ColourSpace colour, bool swapRedBlue) {
    if (colour.range == YuvRange::kFull)
        return LibyuvConstants(colour, swapRedBlue);  // uncapped already
    static const AlignedYuvConstants k601 = MakeYuvConstants(0.299, 0.114, false, false);
    static const AlignedYuvConstants k601Swapped = MakeYuvConstants(0.299, 0.114, false, true);
    static const AlignedYuvConstants k709 = MakeYuvConstants(0.2126, 0.0722, false, false);
    static const AlignedYuvConstants k709Swapped = MakeYuvConstants(0.2126, 0.0722, false, true);
    if (colour.matrix == YuvMatrix::kBT709)
        return swapRedBlue ? &k709Swapped.k : &k709.k;
    return swapRedBlue ? &k601Swapped.k : &k601.k;
}
#else
// Other architectures lay the sets out differently; libyuv's own serve
// there, blue weight capped as it is.
const libyuv::YuvConstants* YuvToRgbConstants(ColourSpace colour, bool swapRedBlue) {
    return LibyuvConstants(colour, swapRedBlue);
}
#endif

bool IsBt601Limited(ColourSpace colour) {
    return colour.matrix == YuvMatrix::kBT601 && colour.range == YuvRange::kLimited;
}

// Planar YUV into 32-bit RGB. libyuv's "ARGB" is B,G,R,A in memory (our
// ABGR32); A,R,G,B (our ARGB32) is libyuv's "BGRA", reached through its
// "RGBA" (A,B,G,R) writer with U and V swapped and the mirrored matrix.
int PlanesToRgb32(const PlanesView& p, uint8_t* dst, int dstPitch, uint32_t dstFormat, ColourSpace colour) {
    if (dstFormat == V4L2_PIX_FMT_ABGR32) {
        const libyuv::YuvConstants* k = YuvToRgbConstants(colour, false);
        return p.is420 ? libyuv::I420ToARGBMatrix(p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, dst, dstPitch, k,
                                                  p.width, p.height)
                       : libyuv::I422ToARGBMatrix(p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, dst, dstPitch, k,
                                                  p.width, p.height);
    }
    const libyuv::YuvConstants* k = YuvToRgbConstants(colour, true);
    return p.is420 ? libyuv::I420ToRGBAMatrix(p.y, p.yStride, p.v, p.vStride, p.u, p.uStride, dst, dstPitch, k,
                                              p.width, p.height)
                   : libyuv::I422ToRGBAMatrix(p.y, p.yStride, p.v, p.vStride, p.u, p.uStride, dst, dstPitch, k,
                                              p.width, p.height);
}

// libyuv 1857 has matrix-aware YUY2/UYVY-to-ARGB row functions (exported,
// declared in libyuv/row.h) but no frame call that takes a matrix; this
// picks the row function as libyuv's own frame calls do.
using PackedToBgraRow = void (*)(const uint8_t* src, uint8_t* dst, const libyuv::YuvConstants* k, int width);

PackedToBgraRow ChoosePackedToBgraRow(bool fromYuyv, int width) {
    PackedToBgraRow row = fromYuyv ? libyuv::YUY2ToARGBRow_C : libyuv::UYVYToARGBRow_C;
#if defined(HAS_YUY2TOARGBROW_SSSE3) && defined(HAS_UYVYTOARGBROW_SSSE3)
    if (libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3)) {
        if (width % 16 == 0)
            row = fromYuyv ? libyuv::YUY2ToARGBRow_SSSE3 : libyuv::UYVYToARGBRow_SSSE3;
        else
            row = fromYuyv ? libyuv::YUY2ToARGBRow_Any_SSSE3 : libyuv::UYVYToARGBRow_Any_SSSE3;
    }
#endif
#if defined(HAS_YUY2TOARGBROW_AVX2) && defined(HAS_UYVYTOARGBROW_AVX2)
    if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2)) {
        if (width % 32 == 0)
            row = fromYuyv ? libyuv::YUY2ToARGBRow_AVX2 : libyuv::UYVYToARGBRow_AVX2;
        else
            row = fromYuyv ? libyuv::YUY2ToARGBRow_Any_AVX2 : libyuv::UYVYToARGBRow_Any_AVX2;
    }
#endif
#if defined(HAS_YUY2TOARGBROW_NEON) && defined(HAS_UYVYTOARGBROW_NEON)
    if (libyuv::TestCpuFlag(libyuv::kCpuHasNEON)) {
        if (width % 8 == 0)
            row = fromYuyv ? libyuv::YUY2ToARGBRow_NEON : libyuv::UYVYToARGBRow_NEON;
        else
            row = fromYuyv ? libyuv::YUY2ToARGBRow_Any_NEON : libyuv::UYVYToARGBRow_Any_NEON;
    }
#endif
    return row;
}

// Packed 4:2:2 straight into B,G,R,A, one pass.
void PackedToBgra(const uint8_t* src, int srcPitch, uint8_t* dst, int dstPitch, const libyuv::YuvConstants* k,
                  int width, int height, bool fromYuyv) {
    const PackedToBgraRow row = ChoosePackedToBgraRow(fromYuyv, width);
    for (int y = 0; y < height; ++y)
        row(src + static_cast<size_t>(y) * srcPitch, dst + static_cast<size_t>(y) * dstPitch, k, width);
}

// Planar YUV (already at the destination's size) into the destination.
// 4:2:0 planes fill every destination; 4:2:2 planes fill the packed and RGB
// ones (the callers never need 4:2:2 into a 4:2:0 destination).
int PlanesToDestination(const PlanesView& p, const Destination& d, ColourSpace colour) {
    const int w = d.Width();
    const int h = d.Height();
    switch (d.Format()) {
    case V4L2_PIX_FMT_NV12:
        if (!p.is420)
            return -1;
        if (p.y != d.data)
            libyuv::CopyPlane(p.y, p.yStride, d.data, d.Pitch(), w, h);
        libyuv::MergeUVPlane(p.u, p.uStride, p.v, p.vStride, d.Plane1(), d.Pitch(), w / 2, h / 2);
        return 0;
    case V4L2_PIX_FMT_YUV420: {
        if (!p.is420)
            return -1;
        const PlanesTarget t = d.I420Planes();
        if (p.y != t.y)
            libyuv::CopyPlane(p.y, p.yStride, t.y, t.yStride, w, h);
        if (p.u != t.u)
            libyuv::CopyPlane(p.u, p.uStride, t.u, t.uStride, w / 2, h / 2);
        if (p.v != t.v)
            libyuv::CopyPlane(p.v, p.vStride, t.v, t.vStride, w / 2, h / 2);
        return 0;
    }
    case V4L2_PIX_FMT_YUYV:
        return p.is420 ? libyuv::I420ToYUY2(p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, d.data, d.Pitch(), w, h)
                       : libyuv::I422ToYUY2(p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, d.data, d.Pitch(), w, h);
    case V4L2_PIX_FMT_UYVY:
        return p.is420 ? libyuv::I420ToUYVY(p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, d.data, d.Pitch(), w, h)
                       : libyuv::I422ToUYVY(p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, d.data, d.Pitch(), w, h);
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_ARGB32:
        return PlanesToRgb32(p, d.data, d.Pitch(), d.Format(), colour);
    default:
        return -1;
    }
}

void ScalePlanes(const PlanesView& from, const PlanesTarget& to) {
    libyuv::ScalePlane(from.y, from.yStride, from.width, from.height, to.y, to.yStride, to.width, to.height,
                       kScaleFilter);
    libyuv::ScalePlane(from.u, from.uStride, from.ChromaWidth(), from.ChromaHeight(), to.u, to.uStride,
                       to.ChromaWidth(), to.ChromaHeight(), kScaleFilter);
    libyuv::ScalePlane(from.v, from.vStride, from.ChromaWidth(), from.ChromaHeight(), to.v, to.vStride,
                       to.ChromaWidth(), to.ChromaHeight(), kScaleFilter);
}

int CopyFrame(const Source& s, const Destination& d) {
    const int w = s.Width();
    const int h = s.Height();
    switch (s.KindOfFrame()) {
    case Kind::kNV12:
        return libyuv::NV12Copy(s.data, s.Pitch(), s.Plane1(), s.Pitch(), d.data, d.Pitch(), d.Plane1(), d.Pitch(), w,
                                h);
    case Kind::kI420: {
        const PlanesView f = s.I420Planes();
        const PlanesTarget t = d.I420Planes();
        return libyuv::I420Copy(f.y, f.yStride, f.u, f.uStride, f.v, f.vStride, t.y, t.yStride, t.u, t.uStride, t.v,
                                t.vStride, w, h);
    }
    default:
        libyuv::CopyPlane(s.data, s.Pitch(), d.data, d.Pitch(), MinimumBytesPerRow(s.Format(), w), h);
        return 0;
    }
}

// ---- RGB to YUV with a chosen matrix ------------------------------------
// libyuv converts RGB to YUV in BT.601 limited range only (its J variants
// cover BT.601 full range for some destinations); the other cases are done
// here in fixed point.

struct RgbToYuvCoefficients {
    // Scaled by 2^16.
    int32_t yr, yg, yb;
    int32_t ur, ug, ub;
    int32_t vr, vg, vb;
    int32_t yOffset;
};

constexpr int32_t Fixed(double value) { return static_cast<int32_t>(value * 65536.0 + (value < 0 ? -0.5 : 0.5)); }

constexpr RgbToYuvCoefficients MakeCoefficients(double kr, double kb, bool full) {
    const double kg = 1.0 - kr - kb;
    const double yScale = full ? 1.0 : 219.0 / 255.0;
    const double cScale = full ? 1.0 : 224.0 / 255.0;
    const double cb = cScale / (2.0 * (1.0 - kb));
    const double cr = cScale / (2.0 * (1.0 - kr));
    return {Fixed(kr * yScale),        Fixed(kg * yScale),  Fixed(kb * yScale),
            Fixed(-kr * cb),           Fixed(-kg * cb),     Fixed((1.0 - kb) * cb),
            Fixed((1.0 - kr) * cr),    Fixed(-kg * cr),     Fixed(-kb * cr),
            full ? 0 : 16};
}

const RgbToYuvCoefficients& CoefficientsFor(ColourSpace colour) {
    static constexpr RgbToYuvCoefficients k601Limited = MakeCoefficients(0.299, 0.114, false);
    static constexpr RgbToYuvCoefficients k601Full = MakeCoefficients(0.299, 0.114, true);
    static constexpr RgbToYuvCoefficients k709Limited = MakeCoefficients(0.2126, 0.0722, false);
    static constexpr RgbToYuvCoefficients k709Full = MakeCoefficients(0.2126, 0.0722, true);
    const bool full = colour.range == YuvRange::kFull;
    if (colour.matrix == YuvMatrix::kBT709)
        return full ? k709Full : k709Limited;
    return full ? k601Full : k601Limited;
}

uint8_t Clamp8(int32_t value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// Pixels are B,G,R,A in memory (libyuv's ARGB).
uint8_t LumaOf(const uint8_t* bgra, const RgbToYuvCoefficients& k) {
    const int32_t sum = k.yr * bgra[2] + k.yg * bgra[1] + k.yb * bgra[0];
    return Clamp8(k.yOffset + ((sum + (1 << 15)) >> 16));
}

// Chroma of `count` pixels (2 or 4) whose channel sums are given.
void ChromaOf(int32_t sumB, int32_t sumG, int32_t sumR, int count, const RgbToYuvCoefficients& k, uint8_t* u,
              uint8_t* v) {
    const int shift = count == 4 ? 18 : 17;
    const int32_t round = 1 << (shift - 1);
    *u = Clamp8(128 + ((k.ur * sumR + k.ug * sumG + k.ub * sumB + round) >> shift));
    *v = Clamp8(128 + ((k.vr * sumR + k.vg * sumG + k.vb * sumB + round) >> shift));
}

void BgraToYuv420(const uint8_t* src, int srcPitch, const Destination& d, const RgbToYuvCoefficients& k) {
    const bool nv12 = d.Format() == V4L2_PIX_FMT_NV12;
    const PlanesTarget planes = d.I420Planes();
    for (int y = 0; y < d.Height(); y += 2) {
        const uint8_t* row0 = src + static_cast<size_t>(y) * srcPitch;
        const uint8_t* row1 = row0 + srcPitch;
        uint8_t* luma0 = d.data + static_cast<size_t>(y) * d.Pitch();
        uint8_t* luma1 = luma0 + d.Pitch();
        uint8_t* uv = d.Plane1() + static_cast<size_t>(y / 2) * d.Pitch();
        uint8_t* u = planes.u + static_cast<size_t>(y / 2) * planes.uStride;
        uint8_t* v = planes.v + static_cast<size_t>(y / 2) * planes.vStride;
        for (int x = 0; x < d.Width(); x += 2) {
            const uint8_t* a = row0 + x * 4;
            const uint8_t* b = row1 + x * 4;
            luma0[x] = LumaOf(a, k);
            luma0[x + 1] = LumaOf(a + 4, k);
            luma1[x] = LumaOf(b, k);
            luma1[x + 1] = LumaOf(b + 4, k);
            const int32_t sumB = a[0] + a[4] + b[0] + b[4];
            const int32_t sumG = a[1] + a[5] + b[1] + b[5];
            const int32_t sumR = a[2] + a[6] + b[2] + b[6];
            if (nv12)
                ChromaOf(sumB, sumG, sumR, 4, k, &uv[x], &uv[x + 1]);
            else
                ChromaOf(sumB, sumG, sumR, 4, k, &u[x / 2], &v[x / 2]);
        }
    }
}

void BgraToPacked422(const uint8_t* src, int srcPitch, const Destination& d, const RgbToYuvCoefficients& k) {
    // Byte offsets of Y0, U, Y1, V within a macropixel.
    const bool yuyv = d.Format() == V4L2_PIX_FMT_YUYV;
    const int y0 = yuyv ? 0 : 1, u = yuyv ? 1 : 0, y1 = yuyv ? 2 : 3, v = yuyv ? 3 : 2;
    for (int y = 0; y < d.Height(); ++y) {
        const uint8_t* row = src + static_cast<size_t>(y) * srcPitch;
        uint8_t* out = d.data + static_cast<size_t>(y) * d.Pitch();
        for (int x = 0; x < d.Width(); x += 2, out += 4) {
            const uint8_t* a = row + x * 4;
            out[y0] = LumaOf(a, k);
            out[y1] = LumaOf(a + 4, k);
            ChromaOf(a[0] + a[4], a[1] + a[5], a[2] + a[6], 2, k, &out[u], &out[v]);
        }
    }
}

// B,G,R,A pixels of the destination's size into a YUV destination.
int BgraToYuv(const uint8_t* src, int srcPitch, const Destination& d, ColourSpace colour) {
    const int w = d.Width();
    const int h = d.Height();
    if (IsBt601Limited(colour)) {
        switch (d.Format()) {
        case V4L2_PIX_FMT_NV12:
            return libyuv::ARGBToNV12(src, srcPitch, d.data, d.Pitch(), d.Plane1(), d.Pitch(), w, h);
        case V4L2_PIX_FMT_YUV420: {
            const PlanesTarget t = d.I420Planes();
            return libyuv::ARGBToI420(src, srcPitch, t.y, t.yStride, t.u, t.uStride, t.v, t.vStride, w, h);
        }
        case V4L2_PIX_FMT_YUYV:
            return libyuv::ARGBToYUY2(src, srcPitch, d.data, d.Pitch(), w, h);
        case V4L2_PIX_FMT_UYVY:
            return libyuv::ARGBToUYVY(src, srcPitch, d.data, d.Pitch(), w, h);
        default:
            return -1;
        }
    }
    if (Is420(d.KindOfFrame()))
        BgraToYuv420(src, srcPitch, d, CoefficientsFor(colour));
    else
        BgraToPacked422(src, srcPitch, d, CoefficientsFor(colour));
    return 0;
}

// B,G,R,A pixels of the destination's size into any destination.
int BgraToDestination(const uint8_t* src, int srcPitch, const Destination& d, ColourSpace colour) {
    switch (d.Format()) {
    case V4L2_PIX_FMT_ABGR32:
        if (src != d.data)
            return libyuv::ARGBCopy(src, srcPitch, d.data, d.Pitch(), d.Width(), d.Height());
        return 0;
    case V4L2_PIX_FMT_ARGB32:
        return libyuv::ARGBToBGRA(src, srcPitch, d.data, d.Pitch(), d.Width(), d.Height());
    default:
        return BgraToYuv(src, srcPitch, d, colour);
    }
}

// Any RGB source into B,G,R,A pixels of its own size.
int RgbToBgra(const Source& s, uint8_t* dst, int dstPitch) {
    const int w = s.Width();
    const int h = s.Height();
    switch (s.Format()) {
    case V4L2_PIX_FMT_ABGR32:
        return libyuv::ARGBCopy(s.data, s.Pitch(), dst, dstPitch, w, h);
    case V4L2_PIX_FMT_ARGB32:
        return libyuv::BGRAToARGB(s.data, s.Pitch(), dst, dstPitch, w, h);
    case V4L2_PIX_FMT_RGB24:  // R,G,B in memory: libyuv's "RAW"
        return libyuv::RAWToARGB(s.data, s.Pitch(), dst, dstPitch, w, h);
    case V4L2_PIX_FMT_BGR24:  // B,G,R in memory: libyuv's "RGB24"
        return libyuv::RGB24ToARGB(s.data, s.Pitch(), dst, dstPitch, w, h);
    default:
        return -1;
    }
}

// R, G, B and A planes of one size, tightly in a buffer; A absent (null)
// for a source without alpha.
struct RgbPlanes {
    uint8_t* channel[4] = {};  // R, G, B, A
    int stride = 0;
    int width = 0;
    int height = 0;
};

RgbPlanes RgbPlanesIn(std::vector<uint8_t>& buffer, int width, int height, bool withAlpha) {
    RgbPlanes p;
    p.stride = width;
    p.width = width;
    p.height = height;
    const size_t plane = static_cast<size_t>(width) * static_cast<size_t>(height);
    uint8_t* base = Reserve(buffer, plane * (withAlpha ? 4 : 3));
    for (int c = 0; c < (withAlpha ? 4 : 3); ++c) p.channel[c] = base + plane * static_cast<size_t>(c);
    return p;
}

// libyuv's ARGB splitter and merger read and write B,G,R,A in memory; the
// other orders are reached by naming the planes accordingly.
void SplitRgb(const Source& s, const RgbPlanes& p) {
    uint8_t* const* c = p.channel;
    const int st = p.stride;
    switch (s.Format()) {
    case V4L2_PIX_FMT_ABGR32:  // B,G,R,A
        libyuv::SplitARGBPlane(s.data, s.Pitch(), c[0], st, c[1], st, c[2], st, c[3], st, p.width, p.height);
        break;
    case V4L2_PIX_FMT_ARGB32:  // A,R,G,B
        libyuv::SplitARGBPlane(s.data, s.Pitch(), c[1], st, c[0], st, c[3], st, c[2], st, p.width, p.height);
        break;
    case V4L2_PIX_FMT_RGB24:  // R,G,B
        libyuv::SplitRGBPlane(s.data, s.Pitch(), c[0], st, c[1], st, c[2], st, p.width, p.height);
        break;
    default:  // BGR24: B,G,R
        libyuv::SplitRGBPlane(s.data, s.Pitch(), c[2], st, c[1], st, c[0], st, p.width, p.height);
        break;
    }
}

void MergeRgb(const RgbPlanes& p, uint8_t* dst, int dstPitch, uint32_t dstFormat) {
    uint8_t* const* c = p.channel;
    const int st = p.stride;
    if (dstFormat == V4L2_PIX_FMT_ABGR32)
        libyuv::MergeARGBPlane(c[0], st, c[1], st, c[2], st, c[3], st, dst, dstPitch, p.width, p.height);
    else  // ARGB32: A,R,G,B
        libyuv::MergeARGBPlane(c[1], st, c[0], st, c[3], st, c[2], st, dst, dstPitch, p.width, p.height);
}

}  // namespace

bool CanConvert(uint32_t fromPixelFormat, uint32_t toPixelFormat) {
    return KindOf(fromPixelFormat) != Kind::kUnknown && IsDestination(toPixelFormat);
}

bool CanConvert(const FrameLayout& from, const FrameLayout& to) {
    return CanConvert(from.pixelFormat, to.pixelFormat) && SizeSupported(from) && SizeSupported(to) &&
           FrameBytes(from) != 0 && FrameBytes(to) != 0;
}

namespace {

// The work of one conversion, with the converter's reusable buffers.
class Conversion {
public:
    Conversion(const Source& s, const Destination& d, ColourSpace colour, std::vector<uint8_t>& scratch,
               std::vector<uint8_t>& scaled)
        : s_(s), d_(d), colour_(colour), scratch_(scratch), scaled_(scaled) {}

    int Run() {
        const bool sameSize = s_.Width() == d_.Width() && s_.Height() == d_.Height();
        if (sameSize && s_.Format() == d_.Format())
            return CopyFrame(s_, d_);
        if (IsRgb(s_.KindOfFrame()))
            return FromRgb(sameSize);
        if (sameSize) {
            if (const std::optional<int> direct = DirectFromYuv())
                return *direct;
        }
        return FromYuvPlanes(sameSize);
    }

private:
    // Same-size pairs libyuv converts in one pass (one call, or a row
    // function per row, or two calls per cache-sized strip).
    std::optional<int> DirectFromYuv() {
        const int w = s_.Width();
        const int h = s_.Height();
        const bool fromYuyv = s_.Format() == V4L2_PIX_FMT_YUYV;
        if (s_.KindOfFrame() == Kind::kPacked422) {
            switch (d_.Format()) {
            case V4L2_PIX_FMT_YUYV:
            case V4L2_PIX_FMT_UYVY: {
                // Y0 U Y1 V <-> U Y0 V Y1: swap the bytes of each pair.
                static constexpr uint8_t kSwapPairs[16] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
                return libyuv::ARGBShuffle(s_.data, s_.Pitch(), d_.data, d_.Pitch(), kSwapPairs, w / 2, h);
            }
            case V4L2_PIX_FMT_NV12:
                return fromYuyv ? libyuv::YUY2ToNV12(s_.data, s_.Pitch(), d_.data, d_.Pitch(), d_.Plane1(),
                                                     d_.Pitch(), w, h)
                                : libyuv::UYVYToNV12(s_.data, s_.Pitch(), d_.data, d_.Pitch(), d_.Plane1(),
                                                     d_.Pitch(), w, h);
            case V4L2_PIX_FMT_YUV420: {
                const PlanesTarget t = d_.I420Planes();
                return fromYuyv ? libyuv::YUY2ToI420(s_.data, s_.Pitch(), t.y, t.yStride, t.u, t.uStride, t.v,
                                                     t.vStride, w, h)
                                : libyuv::UYVYToI420(s_.data, s_.Pitch(), t.y, t.yStride, t.u, t.uStride, t.v,
                                                     t.vStride, w, h);
            }
            case V4L2_PIX_FMT_ABGR32:
                PackedToBgra(s_.data, s_.Pitch(), d_.data, d_.Pitch(), YuvToRgbConstants(colour_, false), w, h,
                             fromYuyv);
                return 0;
            default:
                return PackedToRgbInStrips();
            }
        }
        if (s_.KindOfFrame() == Kind::kNV12) {
            if (d_.Format() == V4L2_PIX_FMT_YUV420) {
                const PlanesTarget t = d_.I420Planes();
                return libyuv::NV12ToI420(s_.data, s_.Pitch(), s_.Plane1(), s_.Pitch(), t.y, t.yStride, t.u,
                                          t.uStride, t.v, t.vStride, w, h);
            }
            if (d_.Format() == V4L2_PIX_FMT_ABGR32)
                return libyuv::NV12ToARGBMatrix(s_.data, s_.Pitch(), s_.Plane1(), s_.Pitch(), d_.data, d_.Pitch(),
                                                YuvToRgbConstants(colour_, false), w, h);
        }
        return std::nullopt;
    }

    // A,R,G,B has no packed 4:2:2 row function: unpack a strip to planes,
    // then convert the strip.
    int PackedToRgbInStrips() {
        const int w = s_.Width();
        const int h = s_.Height();
        const PlanesTarget strip = PlanesIn(scratch_, w, kStripRows, false);
        const bool fromYuyv = s_.Format() == V4L2_PIX_FMT_YUYV;
        for (int row = 0; row < h; row += kStripRows) {
            const int rows = std::min(kStripRows, h - row);
            const uint8_t* in = s_.data + static_cast<size_t>(row) * s_.Pitch();
            uint8_t* out = d_.data + static_cast<size_t>(row) * d_.Pitch();
            const int unpacked = fromYuyv ? libyuv::YUY2ToI422(in, s_.Pitch(), strip.y, strip.yStride, strip.u,
                                                                strip.uStride, strip.v, strip.vStride, w, rows)
                                          : libyuv::UYVYToI422(in, s_.Pitch(), strip.y, strip.yStride, strip.u,
                                                                strip.uStride, strip.v, strip.vStride, w, rows);
            if (unpacked != 0)
                return unpacked;
            PlanesView part = View(strip);
            part.height = rows;
            if (const int converted = PlanesToRgb32(part, out, d_.Pitch(), d_.Format(), colour_); converted != 0)
                return converted;
        }
        return 0;
    }

    // The source as planes: its own for I420, Y in place and UV split for
    // NV12, unpacked for packed 4:2:2 (to 4:2:0 when the destination is
    // 4:2:0 anyway, which halves what the scaler reads).
    PlanesView SourcePlanes() {
        const int w = s_.Width();
        const int h = s_.Height();
        switch (s_.KindOfFrame()) {
        case Kind::kI420:
            return s_.I420Planes();
        case Kind::kNV12: {
            const PlanesTarget chroma = ChromaPlanesIn(scratch_, w, h, true);
            libyuv::SplitUVPlane(s_.Plane1(), s_.Pitch(), chroma.u, chroma.uStride, chroma.v, chroma.vStride,
                                 chroma.ChromaWidth(), chroma.ChromaHeight());
            PlanesView view = View(chroma);
            view.y = s_.data;
            view.yStride = s_.Pitch();
            return view;
        }
        default: {
            const bool to420 = Is420(d_.KindOfFrame());
            const PlanesTarget p = PlanesIn(scratch_, w, h, to420);
            const bool fromYuyv = s_.Format() == V4L2_PIX_FMT_YUYV;
            if (to420) {
                if (fromYuyv)
                    libyuv::YUY2ToI420(s_.data, s_.Pitch(), p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, w, h);
                else
                    libyuv::UYVYToI420(s_.data, s_.Pitch(), p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, w, h);
            } else if (fromYuyv) {
                libyuv::YUY2ToI422(s_.data, s_.Pitch(), p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, w, h);
            } else {
                libyuv::UYVYToI422(s_.data, s_.Pitch(), p.y, p.yStride, p.u, p.uStride, p.v, p.vStride, w, h);
            }
            return View(p);
        }
        }
    }

    // Where the scaled planes go: straight into an I420 destination, the Y
    // plane straight into NV12's; else into the converter's buffer, in the
    // destination's chroma shape (4:2:0 for NV12 and I420, 4:2:2 for packed)
    // or, for RGB, the source's.
    PlanesTarget ScaledPlanes(bool sourceIs420) {
        const int w = d_.Width();
        const int h = d_.Height();
        switch (d_.KindOfFrame()) {
        case Kind::kI420:
            return d_.I420Planes();
        case Kind::kNV12: {
            PlanesTarget p = ChromaPlanesIn(scaled_, w, h, true);
            p.y = d_.data;
            p.yStride = d_.Pitch();
            return p;
        }
        case Kind::kPacked422:
            return PlanesIn(scaled_, w, h, false);
        default:
            return PlanesIn(scaled_, w, h, sourceIs420);
        }
    }

    // Splitting NV12's UV and scaling each plane by itself keeps chroma where
    // it belongs (libyuv's NV12 scaler shifts it at non-integer ratios).
    int FromYuvPlanes(bool sameSize) {
        const PlanesView source = SourcePlanes();
        if (sameSize)
            return PlanesToDestination(source, d_, colour_);
        const PlanesTarget scaled = ScaledPlanes(source.is420);
        ScalePlanes(source, scaled);
        return PlanesToDestination(View(scaled), d_, colour_);
    }

    int FromRgb(bool sameSize) {
        if (!sameSize)
            return FromRgbScaled();
        if (s_.Format() == V4L2_PIX_FMT_ABGR32)
            return BgraToDestination(s_.data, s_.Pitch(), d_, colour_);
        if (d_.Format() == V4L2_PIX_FMT_ABGR32)
            return RgbToBgra(s_, d_.data, d_.Pitch());
        const int bgraPitch = s_.Width() * 4;
        uint8_t* bgra = Reserve(scratch_, static_cast<size_t>(bgraPitch) * static_cast<size_t>(s_.Height()));
        if (const int rc = RgbToBgra(s_, bgra, bgraPitch); rc != 0)
            return rc;
        return BgraToDestination(bgra, bgraPitch, d_, colour_);
    }

    // RGB is scaled one channel plane at a time: libyuv's packed ARGB scaler
    // weighs neighbours to 127/128, darkening even flat areas by a level or
    // two whenever it filters.
    int FromRgbScaled() {
        const bool sourceAlpha = KindOf(s_.Format()) == Kind::kRgb32;
        const RgbPlanes source = RgbPlanesIn(scratch_, s_.Width(), s_.Height(), sourceAlpha);
        SplitRgb(s_, source);
        const RgbPlanes scaled = RgbPlanesIn(scaled_, d_.Width(), d_.Height(), true);
        for (int c = 0; c < 3; ++c)
            libyuv::ScalePlane(source.channel[c], source.stride, source.width, source.height, scaled.channel[c],
                               scaled.stride, scaled.width, scaled.height, kScaleFilter);
        if (sourceAlpha)
            libyuv::ScalePlane(source.channel[3], source.stride, source.width, source.height, scaled.channel[3],
                               scaled.stride, scaled.width, scaled.height, kScaleFilter);
        else
            libyuv::SetPlane(scaled.channel[3], scaled.stride, scaled.width, scaled.height, 0xFF);

        if (d_.KindOfFrame() == Kind::kRgb32) {
            MergeRgb(scaled, d_.data, d_.Pitch(), d_.Format());
            return 0;
        }
        // The source planes are spent: their buffer takes the merged pixels.
        const int bgraPitch = d_.Width() * 4;
        uint8_t* bgra = Reserve(scratch_, static_cast<size_t>(bgraPitch) * static_cast<size_t>(d_.Height()));
        MergeRgb(scaled, bgra, bgraPitch, V4L2_PIX_FMT_ABGR32);
        return BgraToDestination(bgra, bgraPitch, d_, colour_);
    }

    const Source& s_;
    const Destination& d_;
    ColourSpace colour_;
    std::vector<uint8_t>& scratch_;
    std::vector<uint8_t>& scaled_;
};

}  // namespace

bool FrameConverter::Convert(const uint8_t* src, size_t srcBytes, const FrameLayout& srcLayout, ColourSpace colour,
                             uint8_t* dst, size_t dstBytes, const FrameLayout& dstLayout) {
    if (src == nullptr || dst == nullptr || !CanConvert(srcLayout, dstLayout))
        return false;
    if (srcBytes < FrameBytes(srcLayout) || dstBytes < FrameBytes(dstLayout))
        return false;
    try {
        const Source s{src, srcLayout};
        const Destination d{dst, dstLayout};
        return Conversion(s, d, colour, scratch_, scaled_).Run() == 0;
    } catch (const std::bad_alloc&) {
        return false;  // scratch planes could not grow; the destination may be partly written
    }
}

}  // namespace zq
