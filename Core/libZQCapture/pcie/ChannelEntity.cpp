// The per-channel worker has no working body: every member returns its fixed
// result and touches nothing.
#include "ZQCaptureBase.h"

void ChannelEntity::ProcessHanlde(int32_t) {}
void ChannelEntity::ChannelThreadproc() {}
void* ChannelEntity::ChannelThreadproc(void*) { return nullptr; }
// Returns 0 although no thread is started, so the result says nothing about a running worker.
int32_t ChannelEntity::StartChannelThread() { return 0; }
int32_t ChannelEntity::StopChannelThread() { return -1; }
// The item is neither run, stored nor deleted, so it stays the caller's despite the true result.
bool ChannelEntity::PostItem(Runnable*, bool) { return true; }
int32_t ChannelEntity::ResetTimerEvent() { return -1; }
void ChannelEntity::DoCreateTimer(ZQCAP_TIMER*, int32_t*) {}
// The reference parameter is not written: the caller's variable keeps the value it had, and must
// not be read as a new timer's handle.
int32_t ChannelEntity::CreateTimer(ZQ_TIMER_CALLBACK, int64_t, int64_t, uint64_t&) { return 0; }
void ChannelEntity::ClearTimer() {}
void ChannelEntity::DoDestroyTimer(uint64_t, int32_t*) {}
int32_t ChannelEntity::DestroyTimer(uint64_t) { return 0; }
void ChannelEntity::ClearRunnableItem() {}
void ChannelEntity::DoRegisterNotify(ZQCAP_NOTIFY*) {}
// As with CreateTimer, the last argument keeps its old value and the callback is not stored.
int32_t ChannelEntity::RegisterNotify(uint64_t, ZQ_NOTIFY_CALLBACK, void*, uint64_t&) { return 0; }
void ChannelEntity::DoUnregisterNotify(uint64_t, int32_t*) {}
int32_t ChannelEntity::UnregisterNotifyWithCallback(uint64_t) { return -1; }
void ChannelEntity::ClearNotify() {}
void ChannelEntity::DoOpenCapture(ZQCAP_VIDEO_CAPTURE*, int32_t*) {}

// The frame callback and its user pointer are dropped, so a result of 0 is not followed by frames.
int32_t ChannelEntity::OpenCapture(uint32_t, int32_t, int32_t, ZQ_VIDEO_CAPTURE_MODE, ZQ_VIDEO_FRAME_CALLBACK, void*) {
    return 0;
}

void ChannelEntity::DoCloseCapture(int32_t*) {}
int32_t ChannelEntity::CloseCapture() { return 0; }
void ChannelEntity::DoOpenAudioCapture(ZQCAP_AUDIO_CAPTURE*, int32_t*) {}
int32_t ChannelEntity::OpenAudioCapture(ZQ_AUDIO_FRAME_CALLBACK, void*) { return 0; }
void ChannelEntity::DoCloseAudioCapture(int32_t*) {}
int32_t ChannelEntity::CloseAudioCapture() { return 0; }
