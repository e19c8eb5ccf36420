/*
 * Lists PulseAudio capture sources, reads and sets their volumes, and records from them. A query
 * takes a live connection, locks its loop, starts a server operation and waits while a callback
 * fills a reply on the caller's stack; the result is a snapshot that may be used after the lock is
 * gone. Recording runs the other way: the loop's thread pulls fragments from the server, cuts them
 * into chunks and passes these to the client's handler. A stream is stopped before its state goes
 * away, directly from an ordinary thread, through a deferred event from the loop's own thread.
 */
#include "PulseAudioDeviceIO.h"

#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/volume.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "AudioChunker.h"
#include "PulseConnection.h"
#include "PulseSourceNaming.h"

namespace zq {
namespace {

constexpr uint32_t kAudioFormatALaw = 0x616C6177;  // 'alaw'
constexpr uint32_t kAudioFormatULaw = 0x756C6177;  // 'ulaw'
constexpr uint32_t kChunksPerSecond = 100;         // 10 ms chunks and fragments

// ---- what the server tells about sources and sinks -------------------------

struct SourceRecord {
    uint32_t index = PA_INVALID_INDEX;
    PulseSourceProperties properties;
    pa_sample_spec sampleSpec{};
    pa_channel_map channelMap{};
    pa_cvolume volume{};
    pa_source_flags_t flags{};
    // Links a source to the sinks of the same card, through which output volume is set;
    // PA_INVALID_INDEX when the source belongs to no card.
    uint32_t card = PA_INVALID_INDEX;
    bool monitor = false;
};

// The little that output volume control needs: which card a sink belongs to, and its current
// volume as the base for a change.
struct SinkRecord {
    uint32_t index = PA_INVALID_INDEX;
    uint32_t card = PA_INVALID_INDEX;
    pa_cvolume volume{};
};

// Takes over what later steps need, because the server's info structure is valid only while the
// callback runs.
SourceRecord RecordOf(const pa_source_info& info) {
    SourceRecord record;
    record.index = info.index;
    record.properties = ReadSourceProperties(info.proplist, info.name, info.description);
    record.sampleSpec = info.sample_spec;
    record.channelMap = info.channel_map;
    record.volume = info.volume;
    record.flags = info.flags;
    record.card = info.card;
    // A monitor source plays back what a sink outputs. It is marked here so that it can be kept
    // out of the capture devices.
    record.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return record;
}

// Collects the entries of an info-list reply; `failed` on an error reply or
// when an entry cannot be stored.
template <typename Record>
struct ListReply {
    std::vector<Record> records;
    bool failed = false;
};

// Shared body of the list callbacks. PulseAudio calls it once per entry with eol 0, then once more
// without an entry: eol is positive at the end of the list and negative on an error.
template <typename Record, typename Info>
void Collect(const Info* info, int eol, void* userdata, Record (*convert)(const Info&)) {
    auto* reply = static_cast<ListReply<Record>*>(userdata);
    if (eol < 0) reply->failed = true;
    if (eol != 0 || info == nullptr) return;
    // The caller is C code of the sound library, so a failed allocation is recorded as a flag
    // instead of being thrown through it.
    try {
        reply->records.push_back(convert(*info));
    } catch (const std::bad_alloc&) {
        reply->failed = true;
    }
}

void OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    Collect<SourceRecord>(info, eol, userdata, RecordOf);
}

SinkRecord SinkRecordOf(const pa_sink_info& info) { return {info.index, info.card, info.volume}; }

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    Collect<SinkRecord>(info, eol, userdata, SinkRecordOf);
}

// Waits for a list operation and turns its reply into a sorted list. A failed wait, an error reply
// or one entry that could not be stored gives nullopt, never a partial list; an empty optional
// therefore means failure, while an empty vector means the server has no entries.
template <typename Record>
std::optional<std::vector<Record>> AwaitList(PulseConnection& connection, pa_operation* op,
                                             ListReply<Record>& reply) {
    if (!connection.AwaitLocked(op) || reply.failed) return std::nullopt;
    // Sorting by index makes the order independent of the order of the replies, which
    // CardSinkLocked relies on to pick the same sink each time.
    std::sort(reply.records.begin(), reply.records.end(),
              [](const Record& a, const Record& b) { return a.index < b.index; });
    return std::move(reply.records);
}

// The non-monitor sources in index order. Loop locked.
std::optional<std::vector<SourceRecord>> CaptureSourcesLocked(PulseConnection& connection) {
    ListReply<SourceRecord> reply;
    auto sources = AwaitList(connection, pa_context_get_source_info_list(connection.Context(), OnSourceInfo, &reply),
                             reply);
    if (!sources) return std::nullopt;
    std::erase_if(*sources, [](const SourceRecord& source) { return source.monitor; });
    return sources;
}

// Reduces the reply of a single-source query to its record. Monitors are refused here too, so an
// ID or a default that names a monitor counts as no capture device.
std::optional<SourceRecord> OnlyCaptureSource(std::optional<std::vector<SourceRecord>> sources) {
    if (!sources || sources->size() != 1 || sources->front().monitor) return std::nullopt;
    return std::move(sources->front());
}

// The capture source of a device ID (index + 1). Loop locked.
std::optional<SourceRecord> CaptureSourceLocked(PulseConnection& connection, AudioDeviceID device) {
    // ID 0 means no device. IDs are the server's index plus one, since index 0 is a valid source:
    // source 0 has ID 1 and source 4 has ID 5.
    if (device == 0) return std::nullopt;
    ListReply<SourceRecord> reply;
    pa_operation* op =
        pa_context_get_source_info_by_index(connection.Context(), device - 1, OnSourceInfo, &reply);
    return OnlyCaptureSource(AwaitList(connection, op, reply));
}

// A failed query arrives as a null info and leaves the name unset, which the caller takes for
// failure. The name is copied, with a bounded length, because the server's text does not outlive
// the callback.
void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* name = static_cast<std::optional<std::string>*>(userdata);
    if (info == nullptr || info->default_source_name == nullptr) return;
    try {
        *name = std::string(info->default_source_name, strnlen(info->default_source_name, kMaxPropertyText));
    } catch (const std::bad_alloc&) {
    }
}

// The server's default source when it is a capture source. Loop locked.
std::optional<SourceRecord> DefaultCaptureSourceLocked(PulseConnection& connection) {
    // Two round trips are needed: the server info gives just the name of the default source, and a
    // second query by that name gives its record.
    std::optional<std::string> name;
    if (!connection.AwaitLocked(pa_context_get_server_info(connection.Context(), OnServerInfo, &name)) || !name)
        return std::nullopt;
    ListReply<SourceRecord> reply;
    pa_operation* op = pa_context_get_source_info_by_name(connection.Context(), name->c_str(), OnSourceInfo, &reply);
    return OnlyCaptureSource(AwaitList(connection, op, reply));
}

// The first sink of a card, in index order. Loop locked.
std::optional<SinkRecord> CardSinkLocked(PulseConnection& connection, uint32_t card) {
    // Without this test a source that has no card would match the first sink without a card, as
    // both hold PA_INVALID_INDEX, and the volume of an unrelated output would be changed.
    if (card == PA_INVALID_INDEX) return std::nullopt;
    ListReply<SinkRecord> reply;
    auto sinks = AwaitList(connection, pa_context_get_sink_info_list(connection.Context(), OnSinkInfo, &reply), reply);
    if (!sinks) return std::nullopt;
    for (const SinkRecord& sink : *sinks) {
        if (sink.card == card) return sink;
    }
    return std::nullopt;
}

// Stores the server's verdict on a volume change in the bool the caller waits on.
void OnSuccess(pa_context*, int success, void* userdata) { *static_cast<bool*>(userdata) = success != 0; }

// ---- formats ----------------------------------------------------------------

struct SampleLayout {
    uint32_t formatID;
    uint32_t flags;
    // Significant bits of one sample, not its size in memory: 24 for the formats that keep 24 bits
    // in four bytes.
    uint32_t bits;
};

// Maps a server sample format to format ID, flags and bit depth. Unsigned 8-bit lacks the signed
// flag, and the companded formats carry no flags. A format not listed gives nullopt, so the source
// then reports no stream format.
std::optional<SampleLayout> LayoutOf(pa_sample_format_t format) {
    constexpr uint32_t kSigned = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    constexpr uint32_t kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    constexpr uint32_t kBig = kAudioFormatFlagIsBigEndian;
    switch (format) {
        case PA_SAMPLE_U8: return SampleLayout{kAudioFormatLinearPCM, kAudioFormatFlagIsPacked, 8};
        case PA_SAMPLE_ALAW: return SampleLayout{kAudioFormatALaw, 0, 8};
        case PA_SAMPLE_ULAW: return SampleLayout{kAudioFormatULaw, 0, 8};
        case PA_SAMPLE_S16LE: return SampleLayout{kAudioFormatLinearPCM, kSigned, 16};
        case PA_SAMPLE_S16BE: return SampleLayout{kAudioFormatLinearPCM, kSigned | kBig, 16};
        case PA_SAMPLE_S24LE: return SampleLayout{kAudioFormatLinearPCM, kSigned, 24};
        case PA_SAMPLE_S24BE: return SampleLayout{kAudioFormatLinearPCM, kSigned | kBig, 24};
        // 24 significant bits in the low three bytes of four: not packed.
        case PA_SAMPLE_S24_32LE: return SampleLayout{kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger, 24};
        case PA_SAMPLE_S24_32BE:
            return SampleLayout{kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kBig, 24};
        case PA_SAMPLE_S32LE: return SampleLayout{kAudioFormatLinearPCM, kSigned, 32};
        case PA_SAMPLE_S32BE: return SampleLayout{kAudioFormatLinearPCM, kSigned | kBig, 32};
        case PA_SAMPLE_FLOAT32LE: return SampleLayout{kAudioFormatLinearPCM, kFloat, 32};
        case PA_SAMPLE_FLOAT32BE: return SampleLayout{kAudioFormatLinearPCM, kFloat | kBig, 32};
        default: return std::nullopt;
    }
}

// ---- volume -----------------------------------------------------------------

bool HasDecibelVolume(const SourceRecord& source) { return (source.flags & PA_SOURCE_DECIBEL_VOLUME) != 0; }

// A muted volume converts to minus infinity. That and any value under the floor are reported as
// the floor, so callers get a finite number inside the range they were told.
double FlooredDecibels(pa_volume_t volume) {
    const double decibels = pa_sw_volume_to_dB(volume);
    return std::isfinite(decibels) && decibels > kPulseVolumeFloorDecibels ? decibels : kPulseVolumeFloorDecibels;
}

// The range's top is the volume at which the server leaves samples as they
// are (PA_VOLUME_NORM, 0 dB); its bottom the floor, which mutes.
std::optional<pa_volume_t> VolumeOfDecibels(float decibels) {
    // NaN would fail both comparisons below and reach the conversion, so it is refused first.
    if (std::isnan(decibels)) return std::nullopt;
    if (decibels <= kPulseVolumeFloorDecibels) return PA_VOLUME_MUTED;
    if (decibels >= 0) return PA_VOLUME_NORM;
    return pa_sw_volume_from_dB(decibels);
}

// Writes `value` into `element` of `volume` (0: every channel).
bool SetElement(pa_cvolume& volume, uint32_t element, pa_volume_t value) {
    if (!pa_cvolume_valid(&volume)) return false;
    if (element == kAudioMasterElement) {
        pa_cvolume_set(&volume, volume.channels, value);
        return true;
    }
    if (element > volume.channels) return false;
    // Elements count from 1 and the array from 0: element 2 of a stereo volume writes values[1],
    // while element 3 was refused above. The other channels keep their values.
    volume.values[element - 1] = value;
    return true;
}

// Element 0, the master, passes for any valid volume; otherwise the element must name an existing
// channel, as in SetElement.
bool HasElement(const pa_cvolume& volume, uint32_t element) {
    return pa_cvolume_valid(&volume) && element <= volume.channels;
}

// ---- record streams ---------------------------------------------------------

thread_local bool tInRecordHandler = false;

// The state of one record stream. Read callbacks see it through a raw
// pointer that is cleared (with the loop locked) before it goes away.
class RecordStream : public std::enable_shared_from_this<RecordStream> {
public:
    RecordStream(std::shared_ptr<PulseConnection> connection, AudioInputHandler handler)
        : connection_(std::move(connection)), handler_(std::move(handler)) {}
    // Released by then: Stop, a failed open or the deferred release ran.
    ~RecordStream() = default;
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // Loop locked: records `source` as `sampleSpec`; false (and nothing left
    // open) when the stream cannot be made or does not become ready in time.
    bool OpenLocked(const std::string& source, const pa_sample_spec& sampleSpec) {
        if (ConnectLocked(source, sampleSpec)) return true;
        // Also covers a stream that was created but failed to connect or timed out, so the
        // callback pointer to this object is cleared before the caller drops it.
        ReleaseLocked(false);
        return false;
    }
    // Stops; afterwards the handler runs no more. From any thread.
    void Stop();

private:
    bool ConnectLocked(const std::string& source, const pa_sample_spec& sampleSpec);
    static void OnRead(pa_stream* stream, size_t bytes, void* userdata);
    static void OnDeferredRelease(pa_mainloop_api* api, pa_defer_event* event, void* userdata);
    void Drain(pa_stream* stream);
    bool Deliver(const uint8_t* chunk, uint32_t frames);
    void ReleaseLocked(bool waitForServer);
    void ReleaseLater();

    // Holding the connection keeps its loop alive for as long as a stream may have to be released
    // on it.
    std::shared_ptr<PulseConnection> connection_;
    AudioInputHandler handler_;
    AudioChunker chunker_;
    // Null before opening and after release, which makes a repeated release harmless.
    pa_stream* stream_ = nullptr;
    // Changed with the loop locked or on its thread, and checked after every handler call, since
    // the handler itself may stop the stream.
    bool stopped_ = false;
};

bool RecordStream::ConnectLocked(const std::string& source, const pa_sample_spec& sampleSpec) {
    const uint32_t bytesPerFrame = static_cast<uint32_t>(pa_frame_size(&sampleSpec));
    // Ten milliseconds of frames: 48000 Hz gives 480. A rate under 100 Hz would divide to 0, so at
    // least one frame is used.
    const uint32_t framesPerChunk = std::max<uint32_t>(1, sampleSpec.rate / kChunksPerSecond);
    if (!chunker_.Init(bytesPerFrame, framesPerChunk)) return false;

    pa_channel_map map;
    // The extending variant fills the channels beyond a known layout with auxiliary positions, so
    // unusual channel counts get a valid map as well.
    pa_channel_map_init_extend(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(connection_->Context(), "capture", &sampleSpec, &map);
    if (stream_ == nullptr) return false;
    // The callback wakes the wait below on each state change. It gets the loop rather than this
    // object, as signalling is all it does.
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* loop) { PulseConnection::SignalLoop(static_cast<pa_threaded_mainloop*>(loop)); },
        connection_->Loop());
    pa_stream_set_read_callback(stream_, OnRead, this);

    pa_buffer_attr attributes;
    // The value -1 leaves a field to the server's default; tlength, prebuf and minreq matter only
    // for playback.
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
    // Asks for fragments of one chunk each: 16-bit stereo at 48000 Hz has 4 bytes per frame, so 4
    // * 480 = 1920 bytes. Together with the latency flag this lets the server set the source's
    // latency to match.
    attributes.fragsize = bytesPerFrame * framesPerChunk;
    // The stream stays on its device: a capture of a removed device ends
    // instead of moving elsewhere.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attributes, flags) < 0) return false;
    // The wait ends on success, on failure or at the timeout. The state is therefore read once
    // more afterwards: a stream still being created at the timeout counts as failed.
    connection_->WaitLocked(
        [this] {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        kPulseOperationTimeout);
    return pa_stream_get_state(stream_) == PA_STREAM_READY;
}

void RecordStream::OnRead(pa_stream* stream, size_t, void* userdata) {
    static_cast<RecordStream*>(userdata)->Drain(stream);
}

void RecordStream::Drain(pa_stream* stream) {
    // The handler may drop the last owner of this object: hold it until done.
    const std::shared_ptr<RecordStream> self = weak_from_this().lock();
    if (!self) return;
    // One callback may announce several fragments, so the loop runs until the buffer is empty. On
    // an error the readable size is the largest size_t and passes this test; the peek then fails
    // and ends the loop.
    while (!stopped_ && pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes mean an empty buffer, in which case there is no fragment and pa_stream_drop
        // must not be called.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        // A null pointer with a size is a hole: the chunker fills it with silence.
        chunker_.Append(data, bytes, [this](const uint8_t* chunk, uint32_t frames) { return Deliver(chunk, frames); });
        if (stopped_) return;  // stopped from inside the handler: the stream is no longer ours
        // Peeking leaves the fragment in the buffer; without the drop the next round would deliver
        // the same audio again.
        pa_stream_drop(stream);
    }
}

// Runs the client's handler for one chunk and returns false once the stream is stopped. While the
// handler runs, the thread's flag makes Live() refuse calls that come back into the device IO.
bool RecordStream::Deliver(const uint8_t* chunk, uint32_t frames) {
    tInRecordHandler = true;
    try {
        if (handler_) handler_(chunk, frames);
    } catch (...) {
        // An exception must not unwind through the sound server's thread.
    }
    tInRecordHandler = false;
    return !stopped_;
}

void RecordStream::Stop() {
    if (connection_->InLoopThread()) {
        // Called from the handler, inside a read callback: the loop cannot be
        // locked or waited on here. Silence the stream now, release it once
        // the callback has returned.
        if (stream_ != nullptr && !stopped_) {
            // The callback goes first, so no further read can reach the handler between now and
            // the deferred release. The check of stopped_ above makes a second call from this
            // thread do nothing, so just one release is scheduled.
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            stopped_ = true;
            ReleaseLater();
        }
        return;
    }
    // The loop's thread holds this lock while it runs callbacks, so taking it waits for a handler
    // in progress. Once the stream is released under the lock, no later call can start.
    PulseLock lock(*connection_);
    ReleaseLocked(true);
}

void RecordStream::ReleaseLater() {
    // The event carries its own owning reference on the heap, because the client may drop the last
    // other one as soon as Stop returns.
    auto* holder = new (std::nothrow) std::shared_ptr<RecordStream>(weak_from_this().lock());
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->Loop());
    if (holder == nullptr || !*holder || api->defer_new(api, OnDeferredRelease, holder) == nullptr) {
        delete holder;
        ReleaseLocked(false);  // no deferred event to be had: release at once, callbacks already cleared
    }
}

void RecordStream::OnDeferredRelease(pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
    // Order matters: the event is freed so that it cannot fire again, the stream is released, and
    // only then is the holder deleted, which may destroy the RecordStream. There is no wait for
    // the server, as this runs on the thread that would have to process the answer.
    api->defer_free(event);
    auto* holder = static_cast<std::shared_ptr<RecordStream>*>(userdata);
    (*holder)->ReleaseLocked(false);
    delete holder;
}

void RecordStream::ReleaseLocked(bool waitForServer) {
    stopped_ = true;
    if (stream_ == nullptr) return;
    // Cleared before disconnecting, because a wait lets the loop run and a read could otherwise
    // still arrive.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    // A stream that was never connected, has failed or has ended needs no disconnect, just the
    // cleanup below.
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) {
        pa_stream_disconnect(stream_);
        if (waitForServer) {
            connection_->WaitLocked([this] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); },
                                    kPulseOperationTimeout);
        }
    }
    // The state callback stays until here because it is what wakes the wait above; it is removed
    // before the reference is given up.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

// The client's handle on a recording: destroying it is how the client stops. This may happen
// inside the handler, where Stop takes its deferred path.
class PulseInputStream final : public AudioInputStream {
public:
    explicit PulseInputStream(std::shared_ptr<RecordStream> record) : record_(std::move(record)) {}
    ~PulseInputStream() override { record_->Stop(); }

private:
    std::shared_ptr<RecordStream> record_;
};

// ---- the device IO ----------------------------------------------------------

class PulseAudioDeviceIO final : public AudioDeviceIO {
public:
    std::vector<AudioDeviceEntry> Devices() override;
    AudioDeviceID DefaultInputDevice() override;
    std::optional<AudioStreamFormat> CurrentInputFormat(AudioDeviceID device) override;
    std::vector<AudioStreamFormat> InputFormats(AudioDeviceID device) override;
    // The server converts every stream to the rate it asks for, and a
    // source's own sample format is the server's configuration: nothing to switch.
    bool SetInputFormat(AudioDeviceID, const AudioStreamFormat&) override { return false; }
    std::unique_ptr<AudioInputStream> StartInput(AudioDeviceID device, const AudioStreamFormat& client,
                                                 AudioInputHandler handler) override;
    std::optional<uint32_t> PreferredInputChannelCount(AudioDeviceID device) override;
    std::optional<std::pair<double, double>> InputVolumeRangeDecibels(AudioDeviceID device) override;
    std::optional<float> InputVolumeDecibels(AudioDeviceID device) override;
    bool SetInputVolumeDecibels(AudioDeviceID device, float decibels) override;
    bool HasVolumeScalar(AudioDeviceID device, AudioScope scope, uint32_t element) override;
    bool SetVolumeScalar(AudioDeviceID device, AudioScope scope, uint32_t element, float value) override;

private:
    std::shared_ptr<PulseConnection> Live();
    std::optional<SourceRecord> Source(AudioDeviceID device);
    bool SetSourceVolume(PulseConnection& connection, uint32_t index, const pa_cvolume& volume);
    bool SetSinkVolume(PulseConnection& connection, uint32_t index, const pa_cvolume& volume);

    // Guards connection_ alone. It is taken before the loop lock, and released when Live()
    // returns, so it is not held during a query.
    std::mutex mutex_;
    std::shared_ptr<PulseConnection> connection_;
};

std::shared_ptr<PulseConnection> PulseAudioDeviceIO::Live() {
    // A handler calling back in runs on a loop's thread, where that loop
    // cannot be locked (and another caller may hold the mutex waiting for
    // it): it gets no answers rather than an abort or a deadlock.
    if (tInRecordHandler) return nullptr;
    const std::lock_guard lock(mutex_);
    if (connection_) {
        PulseLock loopLock(*connection_);
        if (connection_->IsReadyLocked()) return connection_;
    }
    // The first call and any call after the connection was lost connect anew. Streams on the old
    // connection hold their own reference, so replacing it here does not pull the loop away from
    // under them. A failed attempt leaves null, and the next call tries again.
    connection_ = PulseConnection::Connect();
    return connection_;
}

// Queries the server anew on each call, so a source removed in the meantime gives nullopt. The
// record returned is a copy and needs no lock.
std::optional<SourceRecord> PulseAudioDeviceIO::Source(AudioDeviceID device) {
    const auto connection = Live();
    if (!connection) return std::nullopt;
    PulseLock lock(*connection);
    return CaptureSourceLocked(*connection, device);
}

std::vector<AudioDeviceEntry> PulseAudioDeviceIO::Devices() {
    const auto connection = Live();
    if (!connection) return {};
    std::optional<std::vector<SourceRecord>> sources;
    {
        PulseLock lock(*connection);
        sources = CaptureSourcesLocked(*connection);
    }
    std::vector<AudioDeviceEntry> devices;
    if (!sources) return devices;
    for (const SourceRecord& source : *sources)
        devices.push_back({source.index + 1, PulseSourceUid(source.properties), true});
    return devices;
}

AudioDeviceID PulseAudioDeviceIO::DefaultInputDevice() {
    const auto connection = Live();
    if (!connection) return 0;
    PulseLock lock(*connection);
    const auto source = DefaultCaptureSourceLocked(*connection);
    // 0 reports that there is no default, or that the default is a monitor.
    return source ? source->index + 1 : 0;
}

std::optional<AudioStreamFormat> PulseAudioDeviceIO::CurrentInputFormat(AudioDeviceID device) {
    const auto source = Source(device);
    if (!source) return std::nullopt;
    return StreamFormatOfSampleSpec(source->sampleSpec);
}

// One sample format per source: the server has no list of alternatives to offer.
std::vector<AudioStreamFormat> PulseAudioDeviceIO::InputFormats(AudioDeviceID device) {
    const auto current = CurrentInputFormat(device);
    if (!current) return {};
    return {*current};
}

std::unique_ptr<AudioInputStream> PulseAudioDeviceIO::StartInput(AudioDeviceID device,
                                                                 const AudioStreamFormat& client,
                                                                 AudioInputHandler handler) {
    // The format is checked before anything is opened, so an unsupported one costs no contact with
    // the server.
    const auto sampleSpec = SampleSpecOfClientFormat(client);
    if (!sampleSpec) return nullptr;
    const auto connection = Live();
    if (!connection) return nullptr;
    try {
        auto record = std::make_shared<RecordStream>(connection, std::move(handler));
        {
            // One lock spans the lookup and the opening. Once it is released, chunks can reach the
            // handler before the caller has the returned stream in hand.
            PulseLock lock(*connection);
            const auto source = device == 0 ? DefaultCaptureSourceLocked(*connection)
                                            : CaptureSourceLocked(*connection, device);
            if (!source || !record->OpenLocked(source->properties.sourceName, *sampleSpec)) return nullptr;
        }
        return std::make_unique<PulseInputStream>(std::move(record));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::optional<uint32_t> PulseAudioDeviceIO::PreferredInputChannelCount(AudioDeviceID device) {
    const auto source = Source(device);
    // A record may hold a map the library considers invalid; its channel count is then not used.
    if (!source || !pa_channel_map_valid(&source->channelMap)) return std::nullopt;
    return source->channelMap.channels;
}

std::optional<std::pair<double, double>> PulseAudioDeviceIO::InputVolumeRangeDecibels(AudioDeviceID device) {
    const auto source = Source(device);
    if (!source || !HasDecibelVolume(*source)) return std::nullopt;
    return std::pair{kPulseVolumeFloorDecibels, 0.0};
}

// The loudest channel, as the master of a device with per-channel volumes.
std::optional<float> PulseAudioDeviceIO::InputVolumeDecibels(AudioDeviceID device) {
    const auto source = Source(device);
    if (!source || !HasDecibelVolume(*source) || !pa_cvolume_valid(&source->volume)) return std::nullopt;
    return static_cast<float>(FlooredDecibels(pa_cvolume_max(&source->volume)));
}

bool PulseAudioDeviceIO::SetInputVolumeDecibels(AudioDeviceID device, float decibels) {
    const auto value = VolumeOfDecibels(decibels);
    const auto connection = Live();
    if (!value || !connection) return false;
    PulseLock lock(*connection);
    // The current volume is read first because the new one must have the source's channel count.
    // Writing the master element then sets all channels to the same value, so differences between
    // them are lost.
    auto source = CaptureSourceLocked(*connection, device);
    if (!source || !HasDecibelVolume(*source) || !SetElement(source->volume, kAudioMasterElement, *value))
        return false;
    return SetSourceVolume(*connection, source->index, source->volume);
}

bool PulseAudioDeviceIO::HasVolumeScalar(AudioDeviceID device, AudioScope scope, uint32_t element) {
    const auto connection = Live();
    if (!connection) return false;
    PulseLock lock(*connection);
    const auto source = CaptureSourceLocked(*connection, device);
    if (!source) return false;
    // Input scope means the source itself. Otherwise the volume is that of the first sink on the
    // same card, such as the speaker of a headset whose microphone is the source.
    if (scope == AudioScope::kInput) return HasElement(source->volume, element);
    const auto sink = CardSinkLocked(*connection, source->card);
    return sink && HasElement(sink->volume, element);
}

bool PulseAudioDeviceIO::SetVolumeScalar(AudioDeviceID device, AudioScope scope, uint32_t element, float value) {
    // Clamping would let NaN through, so it is refused beforehand.
    if (std::isnan(value)) return false;
    // PulseAudio volumes follow a cubic curve: 0.125 becomes half of PA_VOLUME_NORM, 1 becomes
    // PA_VOLUME_NORM, and 2 is clamped to the same.
    const pa_volume_t volume = pa_sw_volume_from_linear(std::clamp(value, 0.0f, 1.0f));
    const auto connection = Live();
    if (!connection) return false;
    PulseLock lock(*connection);
    auto source = CaptureSourceLocked(*connection, device);
    if (!source) return false;
    if (scope == AudioScope::kInput) {
        return SetElement(source->volume, element, volume) &&
               SetSourceVolume(*connection, source->index, source->volume);
    }
    auto sink = CardSinkLocked(*connection, source->card);
    return sink && SetElement(sink->volume, element, volume) && SetSinkVolume(*connection, sink->index, sink->volume);
}

// Starts false, so a change counts as done only if the wait succeeded and the server confirmed it.
bool PulseAudioDeviceIO::SetSourceVolume(PulseConnection& connection, uint32_t index, const pa_cvolume& volume) {
    bool success = false;
    pa_operation* op = pa_context_set_source_volume_by_index(connection.Context(), index, &volume, OnSuccess, &success);
    return connection.AwaitLocked(op) && success;
}

bool PulseAudioDeviceIO::SetSinkVolume(PulseConnection& connection, uint32_t index, const pa_cvolume& volume) {
    bool success = false;
    pa_operation* op = pa_context_set_sink_volume_by_index(connection.Context(), index, &volume, OnSuccess, &success);
    return connection.AwaitLocked(op) && success;
}

}  // namespace

std::unique_ptr<AudioDeviceIO> MakePulseAudioDeviceIO() { return std::make_unique<PulseAudioDeviceIO>(); }

// Opens a connection of its own for the one listing. Its IDs come from the same function as those
// of PulseAudioDeviceIO::Devices, so entries of the two lists can be matched.
std::vector<MediaDevice> ListPulseAudioSources() {
    std::vector<MediaDevice> devices;
    try {
        const auto connection = PulseConnection::Connect();
        if (!connection) return devices;
        std::optional<std::vector<SourceRecord>> sources;
        {
            PulseLock lock(*connection);
            sources = CaptureSourcesLocked(*connection);
        }
        if (!sources) return devices;
        for (const SourceRecord& source : *sources)
            devices.push_back({PulseSourceUid(source.properties), PulseSourceName(source.properties)});
    } catch (const std::bad_alloc&) {
        // When memory runs out the entries gathered so far are dropped, so a cut-off list is not
        // taken for the whole.
        devices.clear();
    }
    return devices;
}

// Describes a server format in the client's terms; an invalid specification or an unmapped format
// gives nullopt.
std::optional<AudioStreamFormat> StreamFormatOfSampleSpec(const pa_sample_spec& sampleSpec) {
    if (!pa_sample_spec_valid(&sampleSpec)) return std::nullopt;
    const auto layout = LayoutOf(sampleSpec.format);
    if (!layout) return std::nullopt;
    AudioStreamFormat format;
    format.sampleRate = sampleSpec.rate;
    format.formatID = layout->formatID;
    format.formatFlags = layout->flags;
    // Taken from the real sample size, not from the bit depth: stereo with 24 bits in four bytes
    // has 8 bytes per frame but 24 bits per channel. A packet holds one frame, so both sizes are
    // equal.
    format.bytesPerFrame = static_cast<uint32_t>(pa_frame_size(&sampleSpec));
    format.bytesPerPacket = format.bytesPerFrame;
    format.framesPerPacket = 1;
    format.channelsPerFrame = sampleSpec.channels;
    format.bitsPerChannel = layout->bits;
    return format;
}

// The reverse direction, but narrower: only integer PCM of 16, 24 or 32 bits is accepted, in
// either byte order.
std::optional<pa_sample_spec> SampleSpecOfClientFormat(const AudioStreamFormat& client) {
    if (client.formatID != kAudioFormatLinearPCM || (client.formatFlags & kAudioFormatFlagIsFloat) != 0)
        return std::nullopt;
    // Written as a negated range so that NaN fails as well. The upper bound also keeps the
    // rounding below within 32 bits.
    if (!(client.sampleRate >= 1 && client.sampleRate <= PA_RATE_MAX)) return std::nullopt;
    const bool big = (client.formatFlags & kAudioFormatFlagIsBigEndian) != 0;
    pa_sample_spec sampleSpec{};
    switch (client.bitsPerChannel) {
        case 16: sampleSpec.format = big ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE; break;
        case 24: sampleSpec.format = big ? PA_SAMPLE_S24BE : PA_SAMPLE_S24LE; break;
        case 32: sampleSpec.format = big ? PA_SAMPLE_S32BE : PA_SAMPLE_S32LE; break;
        default: return std::nullopt;
    }
    sampleSpec.rate = static_cast<uint32_t>(std::lround(client.sampleRate));
    // Checked before the narrowing to eight bits, where 258 channels would turn into 2.
    if (client.channelsPerFrame == 0 || client.channelsPerFrame > PA_CHANNELS_MAX) return std::nullopt;
    sampleSpec.channels = static_cast<uint8_t>(client.channelsPerFrame);
    if (!pa_sample_spec_valid(&sampleSpec)) return std::nullopt;
    return sampleSpec;
}

}  // namespace zq
