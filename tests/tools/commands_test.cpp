// Every command on the simulated hardware, run in-process: its text and JSON
// output, its exit status, what it changes on the device, and the bad-input
// table (one line on standard error, status 2 or 1, the device untouched).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "CtlRun.h"
#include "EdidFixtures.h"
#include "JsonOutput.h"
#include "ZQCapture.h"

namespace zqctl {
namespace {

using testing::Ctl;
using testing::CtlResult;
using testing::Quote;

// Channels: 0 and 1 of an "Orvik" card, 2 a "Sudra" card, 3 a "Pellan" device.
constexpr const char* kPlatform = "virtual:orvik=1,sudra=1,pellan=1";

// Reads through stream-buffer iterators, which skip no whitespace, so bytes such as 0x20 and 0x0A
// in an EDID survive. A file that can't be opened gives an empty vector, and the caller's
// comparison then reports it.
std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so it is flushed and closed when this statement ends and a command
// run right after it sees the whole file. Opening truncates, which lets a test reuse one file name
// for several fixtures. An empty vector still creates the file, as the empty.bin case needs.
void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

// Gives each test the simulated platform and a directory of its own. Device state outlasts a
// single Ctl call, so commands within a test build on each other: what one sets, the next one
// reads.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the test body because the tests count on the simulated hardware's starting
        // values, such as brightness 0 and video input hdmi. A fatal failure here makes GoogleTest
        // skip the body.
        ASSERT_EQ(ZQSelectPlatform(kPlatform), ZQ_RESULT_OK);
        // The process id and the test name together keep test processes that run at the same time
        // out of each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("zqctl-commands-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs a command that is expected to succeed and returns its parsed output. Exit status and
    // standard error are checked here, so callers need only look at the fields. The checks are
    // non-fatal: after a failure the caller still gets whatever was printed.
    Json JsonOf(const std::vector<std::string>& args) {
        std::vector<std::string> withJson = args;
        // Goes in front of everything else, ahead of -d and the command name, so callers pass the
        // same arguments they would use for text output.
        withJson.insert(withJson.begin(), "--json");
        const CtlResult r = Ctl(withJson);
        EXPECT_EQ(r.code, 0) << Quote(args) << ": " << r.err;
        EXPECT_EQ(r.err, "") << Quote(args);
        // With exceptions turned off, output that isn't JSON comes back as a discarded value,
        // which callers can test with is_discarded().
        return Json::parse(r.out, nullptr, false);
    }

    // Exists from SetUp to TearDown, which removes it with its contents, so tests don't delete the
    // files they put here.
    std::filesystem::path dir_;
};

// Runs each command line twice, once for text and once for JSON, so only commands that leave the
// device as it was belong in the table.
TEST_F(CommandsTest, QueriesPrintTextAndJson) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> text;  // substrings of the text output
    };
    // The fragments are searched for one by one, so their order and the lines around them are free
    // to change. Spacing inside a fragment does count, as in "video:  1920x1080p 60.00 Hz (hdmi)".
    const Case cases[] = {
        {{"list"}, {"[0] 00-0 Orvik", "[2] 01-0 Sudra", "[3] Pellan USB Capture AIO(PL1", "device path: 31313#16#"}},
        {{"-d", "3", "info"}, {"family:      Pellan", "firmware version: 1.4.2", "audio capabilities: mic, analog, digital, computer",
                               "pixel formats: BGRA, ARGB, YUYV, UYVY, NV12, I420"}},
        {{"-d", "0", "info"}, {"family:      Orvik", "pcie lanes: 4", "driver version: 3.3", "board revision: B"}},
        {{"-d", "0", "status"}, {"video:  1920x1080p 60.00 Hz (hdmi)", "audio:  48000 Hz 16-bit LPCM (embedded)"}},
        {{"-d", "3", "input", "get"}, {"video input:  hdmi", "audio input:  digital", "video inputs: hdmi (0x100), sdi (0x200)"}},
        {{"-d", "3", "infoframe", "list"}, {"valid flags: 0x7", " 0 avi: 0x82 AVI v2, checksum ok", " 5 hdr: -"}},
        {{"-d", "3", "infoframe", "get", "avi", "--decode"}, {"checksum: ok", "vic name: 1920x1080p60", "colorimetry: bt709"}},
        {{"-d", "3", "edid", "decode"}, {"display name: Pellan", "block 1:      CTA-861", "valid:        yes"}},
        {{"-d", "3", "edid", "get", "--hex"}, {"00 ff ff ff ff ff ff 00"}},
        {{"-d", "3", "volume", "get", "mic"}, {"mic: 1 channel(s), range 0 to 100 step 1 (device units)", "channel 1: 75"}},
        {{"-d", "0", "picture", "get"}, {"brightness: 0", "contrast: 100", "aspect: auto"}},
        {{"-d", "3", "picture", "get", "sampling-phase"}, {"sampling-phase: auto"}},
    };
    for (const Case& c : cases) {
        const CtlResult r = Ctl(c.args);
        EXPECT_EQ(r.code, 0) << Quote(c.args) << ": " << r.err;
        EXPECT_EQ(r.err, "") << Quote(c.args);
        for (const std::string& part : c.text) EXPECT_NE(r.out.find(part), std::string::npos) << Quote(c.args) << " lacks \"" << part << "\" in:\n" << r.out;
        // The second run checks success, a silent standard error and well-formed JSON only. Field
        // values are the business of JsonDocumentsCarryTheRecords.
        const Json doc = JsonOf(c.args);
        EXPECT_FALSE(doc.is_discarded()) << Quote(c.args);
    }
}

TEST_F(CommandsTest, JsonDocumentsCarryTheRecords) {
    const Json list = JsonOf({"list"});
    // Two Orvik channels, one Sudra and one Pellan make four. The check is fatal because indexing
    // a const Json array past its end is undefined, and the lines below go up to index 3.
    ASSERT_EQ(list["channels"].size(), 4u);
    EXPECT_EQ(list["channels"][3]["family"], "Pellan");
    EXPECT_EQ(list["channels"][3]["audio_paths"].size(), 4u);
    EXPECT_EQ(list["channels"][1]["label"], "00-1 Orvik Dual HDMI");
    EXPECT_EQ(list["channels"][1]["video_path"], "OVK2310400000V01");

    const Json info = JsonOf({"-d", "2", "info"});
    EXPECT_EQ(info["family_info"]["family_code"], 2);
    // Seventeen bytes as two hex digits each with one separator between neighbours: 17 * 3 - 1 =
    // 50 characters.
    EXPECT_EQ(info["family_info"]["bytes"].get<std::string>().size(), 17u * 3 - 1);
    EXPECT_EQ(info["video_caps"]["max_input_width"], 4096);
    EXPECT_EQ(info["firmware_storage"]["total_size"], 1 << 20);

    const Json status = JsonOf({"-d", "3", "status"});
    EXPECT_EQ(status["video"]["locked"], true);
    EXPECT_EQ(status["video"]["width"], 1920);
    EXPECT_EQ(status["video"]["frame_rate"], 60.0);
    EXPECT_EQ(status["input"]["vic"], 16);
    EXPECT_EQ(status["audio"]["sample_rate"], 48000);
    EXPECT_EQ(status["audio"]["source"]["name"], "digital");

    const Json frames = JsonOf({"-d", "0", "infoframe", "list"});
    // 0x7 has bits 0 to 2 set, and slot 2, read next, is one of the filled slots.
    EXPECT_EQ(frames["valid_flags"], "0x7");
    EXPECT_EQ(frames["slots"][2]["packet"]["type"], "0x83");

    const Json edid = JsonOf({"-d", "3", "edid", "get"});
    EXPECT_EQ(edid["size"], 256);
    // Here the hex digits run together without separators, so the 8-byte EDID header takes up
    // exactly 16 characters.
    EXPECT_EQ(edid["bytes"].get<std::string>().substr(0, 16), "00ffffffffffff00");
}

// Each step sets a value with one command line and reads it back with another, so the value has to
// come from the device and not from anything the first command kept.
TEST_F(CommandsTest, SettingsChangeTheDevice) {
    struct Step {
        std::vector<std::string> set;
        std::vector<std::string> get;
        std::string pointer;  // into the get's JSON
        Json expected;
    };
    // Steps run in order on the same devices. Inputs are accepted in any spelling the command
    // knows and read back in one form: "SDI" returns as sdi and 0x40 as computer. Values that have
    // a number or a truth value are expected as JSON numbers and booleans, not as strings.
    const Step steps[] = {
        {{"-d", "3", "input", "set", "video", "SDI"}, {"-d", "3", "input", "get"}, "/video/name", "sdi"},
        {{"-d", "3", "input", "set", "audio", "0x40"}, {"-d", "3", "input", "get"}, "/audio/name", "computer"},
        {{"-d", "3", "input", "set", "scan", "on"}, {"-d", "3", "input", "get"}, "/scan", true},
        {{"-d", "0", "input", "set", "video", "dvi"}, {"-d", "0", "status"}, "/input/source/name", "dvi"},
        // A PCIe channel's volume is its host audio device's: one level, the loudest unmuted one.
        {{"-d", "0", "volume", "set", "0", "-2000,-1000"}, {"-d", "0", "volume", "get", "0"}, "/levels", Json::array({-1000, -1000})},
        {{"-d", "0", "volume", "set", "0", "--mute"}, {"-d", "0", "volume", "get", "0"}, "/muted", Json::array({true, true})},
        {{"-d", "0", "picture", "set", "brightness", "-20"}, {"-d", "0", "picture", "get"}, "/brightness", -20},
        {{"-d", "0", "picture", "set", "aspect", "4:3"}, {"-d", "0", "picture", "get", "aspect"}, "/aspect", "4:3"},
        {{"-d", "3", "picture", "set", "color-format", "yuv709"}, {"-d", "3", "status"}, "/video/color_format", 3},
        {{"-d", "3", "picture", "set", "sampling-phase", "17"}, {"-d", "3", "picture", "get"}, "/sampling-phase", 17},
        {{"-d", "2", "picture", "set", "auto-h-align", "off"}, {"-d", "2", "picture", "get"}, "/auto-h-align", "off"},
        {{"-d", "3", "picture", "set", "phase-auto-adjust", "off"}, {"-d", "3", "picture", "get"}, "/phase-auto-adjust", "off"},
    };
    for (const Step& s : steps) {
        const CtlResult r = Ctl(s.set);
        // Fatal, because reading back after a refused set would only report the old value as a
        // second, misleading failure.
        ASSERT_EQ(r.code, 0) << Quote(s.set) << ": " << r.err;
        EXPECT_EQ(r.out, "") << Quote(s.set);
        // at() throws when the pointer leads nowhere, so a renamed key fails the test instead of
        // being compared as null.
        EXPECT_EQ(JsonOf(s.get).at(Json::json_pointer(s.pointer)), s.expected) << Quote(s.set);
    }
    // A USB channel's volume goes to its host audio device; reading asks the device itself.
    EXPECT_EQ(Ctl({"-d", "3", "volume", "set", "digital", "40,60"}).code, 0);
    // For the LED the exit status is the whole check. A mode can be given by name or, as on the
    // next line, by number.
    EXPECT_EQ(Ctl({"-d", "3", "led", "blink"}).code, 0);
    EXPECT_EQ(Ctl({"-d", "0", "led", "2"}).code, 0);
}

// Saves one value, overwrites it and loads, so that a load which did nothing would be noticed. The
// reset must then give hdmi, which this test never set itself.
TEST_F(CommandsTest, OptionsSaveLoadAndReset) {
    // The return type is deduced as a value, so the name is copied out of the temporary document.
    // Returning a reference would leave it dangling.
    auto video = [&](const char* channel) { return JsonOf({"-d", channel, "input", "get"})["video"]["name"]; };
    ASSERT_EQ(Ctl({"-d", "3", "input", "set", "video", "dvi"}).code, 0);
    ASSERT_EQ(Ctl({"-d", "3", "options", "save"}).code, 0);
    // Moves the device away from the saved dvi. Without this step the check after the load would
    // pass even if load had no effect.
    ASSERT_EQ(Ctl({"-d", "3", "input", "set", "video", "sdi"}).code, 0);
    ASSERT_EQ(Ctl({"-d", "3", "options", "load"}).code, 0);
    EXPECT_EQ(video("3"), "dvi");
    ASSERT_EQ(Ctl({"-d", "3", "options", "reset"}).code, 0);
    EXPECT_EQ(video("3"), "hdmi");

    // PCIe channels keep a preset of their settings.
    ASSERT_EQ(Ctl({"-d", "0", "picture", "set", "contrast", "150"}).code, 0);
    ASSERT_EQ(Ctl({"-d", "0", "options", "save"}).code, 0);
    // Same pattern as above: 150 is saved, 80 replaces it, and only a working load brings 150
    // back. No reset follows because this channel refuses that command, as the bad-input table
    // shows.
    ASSERT_EQ(Ctl({"-d", "0", "picture", "set", "contrast", "80"}).code, 0);
    ASSERT_EQ(Ctl({"-d", "0", "options", "load"}).code, 0);
    EXPECT_EQ(JsonOf({"-d", "0", "picture", "get", "contrast"})["contrast"], 150);
}

// Writes an EDID, reads it back into a file and compares every byte, then decodes what the channel
// holds.
TEST_F(CommandsTest, EdidRoundTripOnEveryFamily) {
    const auto file = dir_ / "tv.bin";
    WriteFile(file, fixtures::Television4k());
    // One channel per family; channel 1 is left out because it sits on the same Orvik card as
    // channel 0.
    for (const char* channel : {"0", "2", "3"}) {
        const CtlResult set = Ctl({"-d", channel, "edid", "set", file.string()});
        ASSERT_EQ(set.code, 0) << channel << ": " << set.err;
        // A separate file per channel, so that a read which wrote nothing can't pass on the
        // previous channel's output.
        const auto out = dir_ / ("read-" + std::string(channel) + ".bin");
        ASSERT_EQ(Ctl({"-d", channel, "edid", "get", "--out", out.string()}).code, 0);
        EXPECT_EQ(FileBytes(out), fixtures::Television4k()) << channel;
        EXPECT_EQ(JsonOf({"-d", channel, "edid", "decode"})["base"]["display_name"], "ZQ Living 55") << channel;
    }
    // A single base block is a whole EDID too.
    std::vector<uint8_t> single = fixtures::Block({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x6A, 0x2D});
    WriteFile(file, single);
    ASSERT_EQ(Ctl({"-d", "3", "edid", "set", file.string()}).code, 0);
    // This channel held the longer television EDID a moment ago, so 128 also shows that its old
    // extension block is no longer returned.
    EXPECT_EQ(JsonOf({"-d", "3", "edid", "get"})["size"], 128);
    // Decoding a file needs no channel.
    WriteFile(file, fixtures::Monitor4k());
    // Four channels are present and no -d is given, which the info command would refuse.
    EXPECT_EQ(JsonOf({"edid", "decode", file.string()})["base"]["display_name"], "ZQ 4K Studio");
}

// Status 2 stands for input the command line turns down itself. Status 1 appears for brightness
// 500, which is a proper number but fails when it is applied.
TEST_F(CommandsTest, BadInputIsRefusedWithOneLineAndTheDeviceUntouched) {
    const std::string missing = (dir_ / "missing.bin").string();
    const std::string directory = dir_.string();
    // Writes the fixture and returns its path, so a table row can hold the file's contents and the
    // argument in one place.
    auto file = [&](const char* name, std::vector<uint8_t> bytes) {
        WriteFile(dir_ / name, bytes);
        return (dir_ / name).string();
    };
    std::vector<uint8_t> badChecksum = fixtures::Monitor1080p();
    // Byte 130 is the third byte of block 1, which spans bytes 128 to 255. Block 0 stays valid, so
    // the message has to name block 1.
    badChecksum[130] ^= 0xFF;
    std::vector<uint8_t> badHeader = fixtures::Monitor1080p();
    // Turning this 0xFF into 0 upsets the checksum of block 0 as well. The expected message
    // therefore also fixes the order: the header is checked before the checksum.
    badHeader[1] = 0;
    std::vector<uint8_t> truncated = fixtures::Monitor1080p();
    // 200 bytes are one whole block and 72 bytes of a second one.
    truncated.resize(200);
    const std::string video = (dir_ / "v.y4m").string();

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // The file() calls run while this list is built, so every fixture exists before the first
    // command starts. Order matters for the refused --simulate row: the rows after it still expect
    // the channels chosen in SetUp, so a bad description must leave the selected platform in
    // place.
    const std::vector<Case> cases = {
        {{}, 2, "a command is required"},
        {{"bogus"}, 2, "bogus"},
        {{"edid"}, 2, "edid: a command is required: get, set, decode"},
        {{"info"}, 2, "4 channels found: choose one with -d"},
        {{"-d", "4", "info"}, 2, "-d 4: no such channel (channels 0 to 3)"},
        {{"-d", "31313#16#9#9#9", "info"}, 2, "no channel has the device path"},
        {{"--simulate=virtual:orvik=99", "list"}, 2, "is not a platform description"},
        {{"-d", "3", "input", "set", "video", "vga"}, 2, "valid: hdmi (0x100), sdi (0x200), dvi (0x300)"},
        {{"-d", "0", "input", "set", "audio", "mic"}, 2, "valid: embedded (0x1000), line-in (0x2000)"},
        {{"-d", "3", "input", "set", "mode", "x"}, 2, "WHAT"},
        {{"-d", "3", "input", "set", "scan", "maybe"}, 2, "is not on or off"},
        {{"-d", "3", "infoframe", "get", "12"}, 2, "valid: 0 avi, 1 audio"},
        {{"-d", "3", "volume", "get", "8"}, 2, "audio node \"8\" is unknown"},
        {{"-d", "3", "volume", "set", "digital", "101"}, 2, "volume level 101 is outside 0 to 100"},
        {{"-d", "3", "volume", "set", "digital", "1,2,3"}, 2, "3 levels given"},
        {{"-d", "3", "volume", "set", "digital", "loud"}, 2, "is not a number"},
        {{"-d", "3", "volume", "set", "digital"}, 2, "give levels, --mute or --unmute"},
        {{"-d", "3", "picture", "set", "brightness", "5"}, 2, "brightness is not offered by this channel"},
        {{"-d", "3", "picture", "set", "gamma", "5"}, 2, "unknown picture setting \"gamma\""},
        {{"-d", "3", "picture", "set", "sampling-phase", "64"}, 2, "64 is outside 0 to 63"},
        {{"-d", "0", "picture", "set", "aspect", "16/9"}, 2, "is not W:H"},
        {{"-d", "0", "picture", "set", "brightness", "500"}, 1, "setting brightness failed"},
        {{"-d", "0", "options", "reset"}, 2, "has no reset"},
        {{"-d", "3", "led", "dazzle"}, 2, "or one of auto, off, on, blink"},
        {{"-d", "3", "edid", "set", missing}, 2, "cannot open"},
        {{"-d", "3", "edid", "set", directory}, 2, "is a directory"},
        {{"-d", "3", "edid", "set", file("empty.bin", {})}, 2, "the file is empty; nothing was written"},
        {{"-d", "3", "edid", "set", file("truncated.bin", truncated)}, 2, "200 bytes, not a whole number"},
        {{"-d", "3", "edid", "set", file("header.bin", badHeader)}, 2, "does not start with the EDID header"},
        {{"-d", "3", "edid", "set", file("checksum.bin", badChecksum)}, 2, "block 1 has a wrong checksum"},
        {{"-d", "3", "edid", "set", file("large.bin", std::vector<uint8_t>(70000, 0))}, 2, "holds more than 65536 bytes"},
        {{"edid", "decode", file("short.bin", std::vector<uint8_t>(100, 0))}, 2, "less than one 128-byte block"},
        {{"edid", "decode", file("checksum.bin", badChecksum)}, 2, "block 1 has a wrong checksum"},
        {{"-d", "3", "record", "--seconds", "1"}, 2, "give --video FILE, --audio FILE or both"},
        {{"-d", "3", "record", "--seconds", "0", "--video", video}, 2, "--seconds"},
        {{"-d", "3", "record", "--seconds", "1", "--video", video, "--format", "BGRA"}, 2, "use I420, NV12, YUYV or UYVY"},
        {{"-d", "3", "record", "--seconds", "1", "--video", video, "--size", "1921x1080"}, 2, "even numbers"},
        {{"-d", "3", "record", "--seconds", "1", "--audio", video, "--audio-input", "spdif"}, 2, "valid: digital, mic"},
        {{"-d", "3", "status", "--interval", "5"}, 2, "--interval"},
    };
    // Taken before the loop and compared after it, so one pair of snapshots covers all the refused
    // writes to channel 3's EDID and inputs.
    const Json edidBefore = JsonOf({"-d", "3", "edid", "get"});
    const Json inputsBefore = JsonOf({"-d", "3", "input", "get"});
    for (const Case& c : cases) {
        const CtlResult r = Ctl(c.args);
        EXPECT_EQ(r.code, c.code) << Quote(c.args) << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << Quote(c.args) << ": " << r.err;
        // Exactly one newline means one line of message, with no usage text or second error after
        // it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << Quote(c.args) << ": " << r.err;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(r.err.rfind("zqcapture-ctl: ", 0), 0u) << Quote(c.args);
    }
    EXPECT_EQ(JsonOf({"-d", "3", "edid", "get"}), edidBefore);
    EXPECT_EQ(JsonOf({"-d", "3", "input", "get"}), inputsBefore);
    // The refused record commands were given this path, so they must fail before creating their
    // output file.
    EXPECT_FALSE(std::filesystem::exists(video));
}

// The option replaces, from within the command line, the platform that SetUp selected.
TEST_F(CommandsTest, SimulateSelectsTheDescribedHardware) {
    const CtlResult r = Ctl({"--simulate=virtual:orvik=0,sudra=0,pellan=2", "--json", "list"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json doc = Json::parse(r.out);
    ASSERT_EQ(doc["channels"].size(), 2u);
    EXPECT_EQ(doc["channels"][0]["family"], "Pellan");
    // With one channel, -d may be left out.
    EXPECT_EQ(Ctl({"--simulate=virtual:orvik=0,sudra=1,pellan=0", "status"}).code, 0);
    const CtlResult none = Ctl({"--simulate=virtual:orvik=0,sudra=0,pellan=0", "status"});
    // An absent channel gives status 1, unlike the status 2 for leaving out -d when there are
    // several to choose from.
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "zqcapture-ctl: no capture channel found\n");
}

TEST_F(CommandsTest, HelpForEveryCommand) {
    // The first entry spells out its type so that the element type of the list can be deduced; the
    // entries in plain braces then follow it. None of them names a channel, so help must work
    // without one.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"edid", "set", "--help"},
                                                 {"record", "--help"}, {"status", "--help"}}) {
        const CtlResult r = Ctl(args);
        EXPECT_EQ(r.code, 0) << Quote(args);
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << Quote(args);
    }
    EXPECT_NE(Ctl({"--help"}).out.find("infoframe"), std::string::npos);
    EXPECT_NE(Ctl({"record", "--help"}).out.find("--seconds"), std::string::npos);
}

}  // namespace
}  // namespace zqctl
