/*
 * Turns the simulated cards and USB devices into the lists of media devices a host would show.
 * Each call reads the hardware afresh and builds new entries, keeping nothing between calls. An
 * entry carries its IDs and names as text plus a test that tells whether the very enumeration it
 * came from still stands, which the audio and video sides can go on asking after the list is gone.
 */
#include "VirtualMediaSources.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace zq {
namespace {

constexpr size_t kMaxDescriptorBytes = 128;

// Measures with a first pass, then prints for real. The extra byte takes the terminator snprintf
// writes and is dropped again at the end. Failed or empty output gives an empty string.
std::string Format(const char* format, auto... args) {
    const int length = std::snprintf(nullptr, 0, format, args...);
    if (length <= 0) return {};
    std::string text(size_t(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.pop_back();
    return text;
}

// A field of an audio engine ID: colons would split it.
std::string EngineField(std::string text) {
    std::replace(text.begin(), text.end(), ':', ' ');
    return text;
}

// The USB audio inputs in PCM device order (microphone, line, digital,
// computer): the words the device package's profile set appends to the
// serial; the digital input has none.
constexpr const char* kUsbAudioInputWords[] = {" Mic", " Line In", "", " Computer"};

}  // namespace

// The length byte counts the two header bytes as well: the serial "AB1" gives 8, 3 and then six
// bytes. At most (128 - 2) / 2 = 63 characters fit, and a longer serial is cut there. Each byte of
// the serial becomes one code unit, which is right for ASCII.
std::vector<uint8_t> VirtualMediaSources::SerialDescriptor(const std::string& serial) {
    const size_t units = std::min(serial.size(), (kMaxDescriptorBytes - 2) / 2);
    std::vector<uint8_t> descriptor{uint8_t(2 + 2 * units), 3};
    for (size_t i = 0; i < units; ++i) {
        descriptor.push_back(uint8_t(serial[i]));
        descriptor.push_back(0);
    }
    return descriptor;
}

std::vector<VirtualMediaSources::PcieChannel> VirtualMediaSources::PcieChannels() const {
    std::vector<PcieChannel> channels;
    unsigned ordinal = 0;
    for (size_t i = 0; i < driver_.CardCount(); ++i) {
        std::shared_ptr<const virt::VirtualPcieCard> card = driver_.Card(i);
        // Generation before presence: a re-plug bumps the generation first.
        const uint32_t generation = card->generation;
        const bool present = card->present;
        for (int c = 0; c < card->channelCount; ++c, ++ordinal) {
            // The ordinal still advances for an absent card, so unplugging a card of four channels
            // leaves the next card's first channel at 4.
            if (!present) continue;
            // The test shares ownership of the card, so it can be asked at any later time.
            channels.push_back({ordinal, unsigned(c), card->serial,
                                [card, generation] { return card->present && card->generation == generation; }});
        }
    }
    return channels;
}

std::function<bool()> VirtualMediaSources::UsbPresence(const VirtualUsbHost::PluggedDevice& device) const {
    // Compares the address the device ID has now with the one it had when listed.
    return [&usb = usb_, id = device.id, address = device.address] { return usb.PluggedAddress(id) == address; };
}

std::vector<VirtualMediaSource> VirtualMediaSources::Video() const {
    std::vector<VirtualMediaSource> sources;
    for (const PcieChannel& c : PcieChannels()) {
        sources.push_back({Format("%s%c%02u", c.serial.c_str(), 'V', c.channel),
                           Format("%02u Orvik Capture %s channel %u", c.ordinal, c.serial.c_str(), c.channel),
                           c.present});
    }
    for (const VirtualUsbHost::PluggedDevice& d : UsbDevices()) {
        // This ID follows the port, not the serial: bus 1, port 2 starts it with 0x1200000,
        // followed by vendor and product as four hex digits each.
        sources.push_back({Format("0x%x%04x%04x", unsigned(LocationID(d.bus, d.port)), unsigned(d.vendorId),
                                  unsigned(d.productId)),
                           d.productName, UsbPresence(d)});
    }
    return sources;
}

std::vector<VirtualMediaSource> VirtualMediaSources::Audio() const {
    std::vector<VirtualMediaSource> sources;
    for (const PcieChannel& c : PcieChannels()) {
        sources.push_back({Format("%s%c%02ua", c.serial.c_str(), 'A', c.channel),
                           Format("%02u Orvik Audio %s channel %u", c.ordinal, c.serial.c_str(), c.channel),
                           c.present});
    }
    for (const VirtualUsbHost::PluggedDevice& d : UsbDevices()) {
        const std::string product = EngineField(d.productName);
        for (size_t pcm = 0; pcm < std::size(kUsbAudioInputWords); ++pcm) {
            // Here the serial is part of the ID and the port is not. The PCM index at the end
            // keeps the inputs of one device apart.
            sources.push_back({Format("AppleUSBAudioEngine:%s:%s:%s:%zu", kUsbVendorName, product.c_str(),
                                      d.serial.c_str(), pcm),
                               d.serial + kUsbAudioInputWords[pcm], UsbPresence(d)});
        }
    }
    return sources;
}

std::vector<UsbRegistryDevice> VirtualMediaSources::UsbWalk() const {
    std::vector<UsbRegistryDevice> walk;
    for (const VirtualUsbHost::PluggedDevice& d : UsbDevices()) {
        walk.push_back({SerialDescriptor(d.serial), LocationID(d.bus, d.port)});
    }
    return walk;
}

}  // namespace zq
