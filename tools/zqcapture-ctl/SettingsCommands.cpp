// led MODE | options save|load|reset | picture get [NAME...] | picture set NAME VALUE
#include <functional>
#include <limits>

#include "Backend.h"
#include "CommandLine.h"
#include "ZQCaptureBase.h"
#include "ZQUSBCaptureBase.h"

namespace zqctl {
namespace {

// Registers and runs the commands that change or show a channel's LED mode, stored options and
// picture settings. Registration binds each argument to shared storage, and a lambda hands the
// parsed text to the command's function once the command runs. Picture settings are table driven:
// each entry pairs a name with a getter that returns JSON and a setter that parses text, so get
// and set share one lookup. Every operation starts from the context's channel handle, and code
// that differs by backend asks AsUsb or AsPcie which object stands behind it. Bad input throws
// UsageError, while library results go through Check.
struct Named {
    int64_t value;
    const char* name;
};

// These tables are read both ways: ParseValue turns a name into its number and NamedJson turns a
// number back into its name. The names must stay lower case, because ParseValue compares them with
// lower-cased input.
constexpr Named kLedModes[] = {{0, "auto"}, {1, "off"}, {2, "on"}, {3, "blink"}};
constexpr Named kColorFormats[] = {{0, "auto"}, {1, "rgb"}, {2, "yuv601"}, {3, "yuv709"}, {4, "yuv2020"}};
constexpr Named kQuantization[] = {{0, "auto"}, {1, "full"}, {2, "limited"}};
constexpr Named kSwitch[] = {{0, "off"}, {1, "on"}};

std::string NameList(std::span<const Named> names) {
    std::string list;
    for (const Named& n : names) list += std::string(list.empty() ? "" : ", ") + n.name;
    return list;
}

// A name from `names`, or a number within [min, max].
int64_t ParseValue(const std::string& what, const std::string& text, std::span<const Named> names, int64_t min,
                   int64_t max) {
    // Only the lookup uses the lower-cased copy, so "YUV709" finds 3 in kColorFormats, while error
    // messages quote the text as it was typed.
    const std::string wanted = Lower(text);
    for (const Named& n : names)
        if (wanted == n.name) return n.value;
    const auto number = ParseInteger(text);
    if (!number) {
        std::string message = what + ": \"" + Printable(text) + "\" is not a number";
        if (!names.empty()) message += " or one of " + NameList(names);
        throw UsageError(message);
    }
    // A number need not appear in the table, only in the range. For the LED, "7" passes and is
    // returned as 7, so a mode without a name can still be set.
    if (*number < min || *number > max)
        throw UsageError(what + ": " + std::to_string(*number) + " is outside " + std::to_string(min) + " to " +
                         std::to_string(max));
    return *number;
}

// The result is a string for a known value and a plain number otherwise: with kQuantization, 2
// gives "limited" and 9 gives 9. Readers of the JSON must accept both types, as PictureGet does.
Json NamedJson(int64_t value, std::span<const Named> names) {
    for (const Named& n : names)
        if (n.value == value) return n.name;
    return value;
}

// ---- led -------------------------------------------------------------------------

int Led(Context& context, const std::string& mode) {
    // The upper limit is the largest uint32_t, so the cast in the next call cannot change the
    // value.
    const int64_t value = ParseValue("LED mode", mode, kLedModes, 0, std::numeric_limits<uint32_t>::max());
    Check(ZQSetLEDMode(context.handle().get(), static_cast<uint32_t>(value)), "setting the LED mode");
    return kExitOk;
}

// ---- options ------------------------------------------------------------------------

int Options(Context& context, const std::string& action) {
    // USB and PCIe channels store their options through different calls, so the backend is tried
    // in that order. A channel that is neither gets a UsageError.
    const ChannelHandle& channel = context.handle();
    if (CZQUSBCaptureBase* usb = AsUsb(channel.get())) {
        // The last branch takes any action other than save and load as a reset. This relies on the
        // IsMember check at registration, which lets only the three words through.
        const ZQ_RESULT result = action == "save" ? usb->SaveOptions()
                                 : action == "load" ? usb->LoadOptions()
                                                    : usb->ResetOptions();
        Check(result, action + " of the options");
        return kExitOk;
    }
    CZQCaptureBase* pcie = AsPcie(channel.get());
    if (pcie == nullptr) throw UsageError("this channel has no stored options");
    // Reset is refused before any preset call is made, which leaves save and load as the only
    // cases for the conditional below.
    if (action == "reset") throw UsageError("options reset: PCIe channels keep a preset, which has no reset (use load)");
    Check(action == "save" ? pcie->SaveSettingsAsPreset() : pcie->ReloadPreset(), action + " of the preset");
    return kExitOk;
}

// ---- picture ---------------------------------------------------------------------------

struct Setting {
    // Find matches this text exactly, and it is also the key in the output. It is a bare pointer,
    // so it must outlive the table; string literals do.
    const char* name;
    // True keeps the setting out of Offered for channels without a PCIe backend.
    bool pcieOnly;
    // Returns the current value in the form that is shown, a name where one is known; throws when
    // the read fails.
    std::function<Json(HZQCHANNEL)> get;
    // Parses and checks the text before it calls the library, so rejected text changes nothing on
    // the channel.
    std::function<void(HZQCHANNEL, const std::string&)> set;
};

// The backend object of a handle for an operation only it offers.
CZQCaptureBase& Pcie(HZQCHANNEL h) {
    // Callers dereference the result directly, so a handle without a PCIe object has to end in an
    // exception here and not in a null pointer.
    if (CZQCaptureBase* pcie = AsPcie(h)) return *pcie;
    throw UsageError("only PCIe channels offer this setting");
}

// Builds one entry from a getter and setter pair of CZQCaptureBase, since the four picture
// controls differ only in those and in their name.
Setting PcieControl(const char* name, ZQ_RESULT (CZQCaptureBase::*get)(int32_t*),
                    ZQ_RESULT (CZQCaptureBase::*set)(int32_t)) {
    // The lambdas capture by value because they live on in the Setting after this call returns.
    // References to the parameters would dangle.
    return {name, true,
            [=](HZQCHANNEL h) {
                int32_t v = 0;
                Check((Pcie(h).*get)(&v), std::string("reading ") + name);
                return Json(v);
            },
            [=](HZQCHANNEL h, const std::string& text) {
                // The empty name list means only numbers are accepted. The int32_t limits make the
                // later cast lossless; the driver's own range is left to the library's result.
                const int64_t v = ParseValue(name, text, {}, std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max());
                Check((Pcie(h).*set)(static_cast<int32_t>(v)), std::string("setting ") + name);
            }};
}

// The library's pair 0 and 0 stands for automatic, the same pair SetAspect sends for "auto".
// Values of 16 and 9 read back as "16:9", a form SetAspect accepts again.
Json AspectJson(HZQCHANNEL h) {
    int32_t x = 0, y = 0;
    Check(ZQGetVideoInputAspectRatio(h, &x, &y), "reading the aspect ratio");
    if (x == 0 && y == 0) return "auto";
    return std::to_string(x) + ":" + std::to_string(y);
}

// x and y stay 0 for "auto", which is how the automatic ratio is passed on.
void SetAspect(HZQCHANNEL h, const std::string& text) {
    int64_t x = 0, y = 0;
    if (Lower(text) != "auto") {
        // For "16:9" the colon is at position 2, giving "16" and "9". Without a colon both parts
        // are left empty and the check below rejects the text.
        const size_t colon = text.find(':');
        const auto px = colon == std::string::npos ? std::nullopt : ParseInteger(text.substr(0, colon));
        const auto py = colon == std::string::npos ? std::nullopt : ParseInteger(text.substr(colon + 1));
        // The tests for missing numbers come first, since the later ones dereference px and py.
        // One zero alone, as in 0:9, is refused; 0:0 passes and means the same as auto.
        if (!px || !py || *px < 0 || *py < 0 || *px > 65535 || *py > 65535 || (*px == 0) != (*py == 0))
            throw UsageError("aspect: \"" + Printable(text) + "\" is not W:H (such as 16:9) or auto");
        x = *px;
        y = *py;
    }
    Check(ZQSetVideoInputAspectRatio(h, static_cast<int32_t>(x), static_cast<int32_t>(y)), "setting the aspect ratio");
}

// Both backends offer this read but as methods of unrelated types, hence the two branches. On a
// handle with neither backend, Pcie throws.
Json SamplingPhaseJson(HZQCHANNEL h) {
    uint8_t phase = 0;
    if (CZQUSBCaptureBase* usb = AsUsb(h))
        Check(usb->GetVideoSamplingPhase(&phase), "reading the sampling phase");
    else
        Check(Pcie(h).GetVideoSamplingPhase(&phase), "reading the sampling phase");
    // Only a USB channel reports 255 for automatic. On PCIe 255 is an ordinary phase and is
    // returned as a number.
    if (AsUsb(h) != nullptr && phase == 255) return "auto";
    return phase;
}

void SetSamplingPhase(HZQCHANNEL h, const std::string& text) {
    if (CZQUSBCaptureBase* usb = AsUsb(h)) {
        // USB channels take 0 to 63, or 255 for automatic.
        const int64_t v = Lower(text) == "auto" ? 255 : ParseValue("sampling-phase", text, {}, 0, 63);
        // The USB setter takes a pointer, so the value needs a variable of its own.
        uint8_t phase = static_cast<uint8_t>(v);
        Check(usb->SetVideoSamplingPhase(&phase), "setting the sampling phase");
        return;
    }
    // PCIe accepts the full byte range and has no word for automatic, so "auto" is refused here as
    // not a number.
    const int64_t v = ParseValue("sampling-phase", text, {}, 0, 255);
    Check(Pcie(h).SetVideoSamplingPhase(static_cast<uint8_t>(v)), "setting the sampling phase");
}

// A one-byte switch of both backends (their types differ: char or int8).
Setting Switch(const char* name, ZQ_RESULT (CZQUSBCaptureBase::*usbGet)(int8_t*),
               std::function<ZQ_RESULT(CZQUSBCaptureBase&, int8_t)> usbSet,
               ZQ_RESULT (CZQCaptureBase::*pcieGet)(char*), ZQ_RESULT (CZQCaptureBase::*pcieSet)(char)) {
    // The USB setter comes in as a std::function and not a member pointer, because one of the two
    // USB setters takes its value directly and the other through a pointer. The small lambdas in
    // Settings hide that difference.
    return {name, false,
            [=](HZQCHANNEL h) {
                int8_t value = 0;
                if (CZQUSBCaptureBase* usb = AsUsb(h)) {
                    Check((usb->*usbGet)(&value), std::string("reading ") + name);
                } else {
                    // The PCIe getter writes a char, which is a distinct type from int8_t, so it
                    // needs its own variable before the value is copied over.
                    char c = 0;
                    Check((Pcie(h).*pcieGet)(&c), std::string("reading ") + name);
                    value = static_cast<int8_t>(c);
                }
                // Any nonzero value counts as on.
                return Json(value != 0 ? "on" : "off");
            },
            [=](HZQCHANNEL h, const std::string& text) {
                // Accepts on, off, 1 or 0; the range of 0 to 1 rejects other numbers.
                const auto on = static_cast<int8_t>(ParseValue(name, text, kSwitch, 0, 1));
                if (CZQUSBCaptureBase* usb = AsUsb(h))
                    Check(usbSet(*usb, on), std::string("setting ") + name);
                else
                    Check((Pcie(h).*pcieSet)(static_cast<char>(on)), std::string("setting ") + name);
            }};
}

// The one table behind listing, reading and changing. A new setting is added here and is then
// found by get and set without further code.
const std::vector<Setting>& Settings() {
    // Built on the first call and kept until the program ends. Offered and Find hand out pointers
    // and references into it, so it must not change afterwards.
    static const std::vector<Setting> settings = {
        PcieControl("brightness", &CZQCaptureBase::GetVideoBrightness, &CZQCaptureBase::SetVideoBrightness),
        PcieControl("contrast", &CZQCaptureBase::GetVideoContrast, &CZQCaptureBase::SetVideoContrast),
        PcieControl("hue", &CZQCaptureBase::GetVideoHue, &CZQCaptureBase::SetVideoHue),
        PcieControl("saturation", &CZQCaptureBase::GetVideoSaturation, &CZQCaptureBase::SetVideoSaturation),
        {"color-format", false,
         [](HZQCHANNEL h) {
             ZQCAP_VIDEO_COLOR_FORMAT v = 0;
             Check(ZQGetVideoInputColorFormat(h, &v), "reading the colour format");
             return NamedJson(v, kColorFormats);
         },
         [](HZQCHANNEL h, const std::string& text) {
             const int64_t v = ParseValue("color-format", text, kColorFormats, 0, std::numeric_limits<int32_t>::max());
             Check(ZQSetVideoInputColorFormat(h, static_cast<int32_t>(v)), "setting the colour format");
         }},
        {"quantization", false,
         [](HZQCHANNEL h) {
             ZQCAP_VIDEO_QUANTIZATION_RANGE v = 0;
             Check(ZQGetVideoInputQuantizationRange(h, &v), "reading the quantization range");
             return NamedJson(v, kQuantization);
         },
         [](HZQCHANNEL h, const std::string& text) {
             const int64_t v = ParseValue("quantization", text, kQuantization, 0, std::numeric_limits<int32_t>::max());
             Check(ZQSetVideoInputQuantizationRange(h, static_cast<int32_t>(v)), "setting the quantization range");
         }},
        {"aspect", false, AspectJson, SetAspect},
        {"sampling-phase", false, SamplingPhaseJson, SetSamplingPhase},
        Switch("auto-h-align", &CZQUSBCaptureBase::GetVideoAutoHAlign,
               [](CZQUSBCaptureBase& u, int8_t v) { return u.SetVideoAutoHAlign(v); },
               &CZQCaptureBase::GetVideoAutoHAlign, &CZQCaptureBase::SetVideoAutoHAlign),
        Switch("phase-auto-adjust", &CZQUSBCaptureBase::GetVideoSamplingPhaseAutoAdjust,
               [](CZQUSBCaptureBase& u, int8_t v) { return u.SetVideoSamplingPhaseAutoAdjust(&v); },
               &CZQCaptureBase::GetVideoSamplingPhaseAutoAdjust, &CZQCaptureBase::SetVideoSamplingPhaseAutoAdjust),
    };
    return settings;
}

// Keeps the table's order. The pointers refer to the static table, so they stay valid after the
// vector is gone.
std::vector<const Setting*> Offered(HZQCHANNEL h) {
    std::vector<const Setting*> offered;
    const bool pcie = AsPcie(h) != nullptr;
    for (const Setting& s : Settings())
        if (pcie || !s.pcieOnly) offered.push_back(&s);
    return offered;
}

std::string OfferedList(const std::vector<const Setting*>& offered) {
    std::string list;
    for (const Setting* s : offered) list += std::string(list.empty() ? "" : ", ") + s->name;
    return list;
}

// Looks first among the settings this channel offers, then in the whole table, so that a known
// name on the wrong kind of channel gets a different message from a misspelt one. Names are
// matched with their case, unlike values.
const Setting& Find(HZQCHANNEL h, const std::string& name) {
    const auto offered = Offered(h);
    for (const Setting* s : offered)
        if (name == s->name) return *s;
    for (const Setting& s : Settings())
        if (name == s.name) throw UsageError(name + " is not offered by this channel; offered: " + OfferedList(offered));
    throw UsageError("unknown picture setting \"" + Printable(name) + "\"; offered: " + OfferedList(offered));
}

int PictureGet(Context& context, const std::vector<std::string>& names) {
    const HZQCHANNEL h = context.handle().get();
    std::vector<const Setting*> chosen;
    if (names.empty()) chosen = Offered(h);
    // All names are resolved before the first read, so one unknown name ends the command without
    // output. A name given twice is read twice but fills a single key.
    for (const std::string& name : names) chosen.push_back(&Find(h, name));
    Json doc = Json::object();
    for (const Setting* s : chosen) doc[s->name] = s->get(h);
    context.Emit(doc, [&](std::ostream& out) {
        // Strings are printed bare, because dump would put them in quotes; numbers go through
        // dump.
        for (const auto& [key, value] : doc.items())
            out << key << ": " << (value.is_string() ? value.get<std::string>() : value.dump()) << '\n';
    });
    return kExitOk;
}

struct PictureSet {
    std::string name;
    std::string value;
};

int PictureSetValue(Context& context, const PictureSet& options) {
    const HZQCHANNEL h = context.handle().get();
    // Find throws for an unknown or unoffered name, so the setter runs only for a setting this
    // channel has.
    Find(h, options.name).set(h, options.value);
    return kExitOk;
}

}  // namespace

void AddSettingsCommands(CLI::App& app, CommandTable& table) {
    // The options are filled in when the command line is parsed, after this function has returned.
    // The lambda's copy of the shared pointer keeps the string alive until then, and the same
    // pattern serves every command below.
    auto mode = std::make_shared<std::string>();
    CLI::App* led = table.Command(app, "led", "Set the LED mode", [mode](Context& c) { return Led(c, *mode); });
    led->add_option("MODE", *mode, "auto, off, on, blink, or a number")->required();

    auto action = std::make_shared<std::string>();
    CLI::App* options = table.Command(app, "options", "Save, load or reset the channel's stored options",
                                      [action](Context& c) { return Options(c, *action); });
    // Options depends on this check, since it treats any word it doesn't know as reset on a USB
    // channel.
    options->add_option("ACTION", *action, "save, load or reset")->required()->check(CLI::IsMember({"save", "load", "reset"}));

    CLI::App* picture = table.Group(app, "picture", "Picture settings the channel offers");
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App* get = table.Command(*picture, "get", "Show the settings (all the channel offers, or those named)",
                                  [names](Context& c) { return PictureGet(c, *names); });
    // Not required: an empty list makes PictureGet show everything the channel offers.
    get->add_option("NAME", *names, "brightness, contrast, hue, saturation, color-format, quantization, aspect, "
                                    "sampling-phase, auto-h-align, phase-auto-adjust");
    auto set = std::make_shared<PictureSet>();
    CLI::App* setCommand = table.Command(*picture, "set", "Change one setting",
                                         [set](Context& c) { return PictureSetValue(c, *set); });
    setCommand->add_option("NAME", set->name, "A setting name (see picture get)")->required();
    setCommand->add_option("VALUE", set->value, "A number, a name, on/off, or W:H for aspect")->required();
}

}  // namespace zqctl
