#include "engine/core/media/media.h"

#include <deque>
#include <mutex>

#include "engine/core/common/log.h"
#include "engine/core/common/singleton.h"

namespace logic::base {
namespace {

// Free vectors of one pool: taken from the back, returned to the front, so
// the vector returned longest ago comes out first.
class MediaPayloadBufferPool_ {
 public:
  MediaPayloadBufferPool_() = default;
  ~MediaPayloadBufferPool_() {
    for (PayloadBuffer* buffer : free_) delete buffer;
  }
  MediaPayloadBufferPool_(const MediaPayloadBufferPool_&) = delete;
  MediaPayloadBufferPool_& operator=(const MediaPayloadBufferPool_&) = delete;

 protected:
  PayloadBuffer* takeFree() {
    if (free_.empty()) return new PayloadBuffer();
    PayloadBuffer* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  void putFree(PayloadBuffer* buffer) {
    buffer->clear();
    free_.push_front(buffer);
  }

 private:
  std::deque<PayloadBuffer*> free_;
};

// The event loop's pool.
class MediaPayloadBufferPool : public MediaPayloadBufferPool_,
                               public core::common::Singleton<MediaPayloadBufferPool> {
 public:
  static void create();

  PayloadBufferPtr take() {
    // Should the shared pointer fail, its constructor hands the vector to the
    // deleter, which puts it back.
    return PayloadBufferPtr(takeFree(), [this](PayloadBuffer* buffer) { putFree(buffer); });
  }
};

// The pool of media whose buffers are released on other threads.
class MediaPayloadBufferPoolMT : public MediaPayloadBufferPool_,
                                 public core::common::Singleton<MediaPayloadBufferPoolMT> {
 public:
  PayloadBufferPtr take() {
    PayloadBuffer* buffer = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      buffer = takeFree();
    }
    return PayloadBufferPtr(buffer, [this](PayloadBuffer* returned) {
      std::lock_guard<std::mutex> lock(mutex_);
      putFree(returned);
    });
  }

 private:
  std::mutex mutex_;
};

void MediaPayloadBufferPool::create() {
  MediaPayloadBufferPool::createInstance();
  MediaPayloadBufferPoolMT::createInstance();
}

}  // namespace

void createMediaPayloadPools() { MediaPayloadBufferPool::create(); }

PayloadBufferPtr takePayloadBuffer(bool threadSafe) {
  if (threadSafe) {
    if (MediaPayloadBufferPoolMT* pool = MediaPayloadBufferPoolMT::instance()) return pool->take();
  } else if (MediaPayloadBufferPool* pool = MediaPayloadBufferPool::instance()) {
    return pool->take();
  }
  return std::make_shared<PayloadBuffer>();
}

Media::~Media() = default;

bool Media::supportSubStream() { return false; }

bool Media::isThreadSafe() { return false; }

bool Media::acceptSharedPayload() { return false; }

uint32_t Media::channelCount() { return static_cast<uint32_t>(channelTypes_.size()); }

uint32_t Media::channelType(uint32_t index) { return index < channelTypes_.size() ? channelTypes_[index] : 0; }

void Media::setChannels(uint32_t count, const uint32_t* types) {
  channelTypes_.assign(types, types + count);
  ENGINE_LOG(info, "logic::basic::Media(%d)::Media has %d channels", __LINE__, static_cast<int>(count));
}

void Media::setSubStreamCnt(uint32_t count) {
  if (!supportSubStream()) ENGINE_LOG(error, "ErrorDetect::Operation failed @%s:%d", "setSubStreamCnt", __LINE__);
  ENGINE_LOG(info, "logic::basic::Media(%d)::Media has %d sub streams", __LINE__, static_cast<int>(count));
}

void Media::updateMeta(uint32_t channel, const uint8_t*, uint32_t length) {
  if (!checkChannel(channel, __LINE__)) return;
  const uint32_t type = channelTypes_[channel];
  ENGINE_LOG(info, "logic::basic::Media(%d)::Media %s channel %d has been set (%d) bytes", __LINE__,
             channelTypeName(type), static_cast<int>(type), static_cast<int>(length));
}

void Media::updateMeta(const uint8_t*, uint32_t length) {
  ENGINE_LOG(info, "logic::basic::Media(%d)::Media metadata has been set (%d) bytes", __LINE__,
             static_cast<int>(length));
}

PayloadBufferPtr Media::assignPayLoadBuf() { return takePayloadBuffer(isThreadSafe()); }

void Media::pushPayload(const uint8_t*, uint32_t, uint32_t channel, uint32_t, uint32_t) {
  checkChannel(channel, __LINE__);
}

void Media::pushPayload(const PayloadBufferPtr& payload, uint32_t channel, uint32_t timestamp, uint32_t subStream) {
  if (!payload) return;
  pushPayload(payload->data(), static_cast<uint32_t>(payload->size()), channel, timestamp, subStream);
}

void Media::onQualityWarning(const QualityWarning&) {
  ENGINE_LOG(info, "logic::basic::Media(%d)::Media get quality warning", __LINE__);
}

void Media::close() {}

const char* Media::channelTypeName(uint32_t type) {
  if (type < 64) return "video";
  if (type < 128) return "audio";
  if (type < 192) return "control";
  if (type < 256) return "other";
  return "unknown";
}

bool Media::checkChannel(uint32_t channel, int line) {
  if (channel < channelTypes_.size()) return true;
  ENGINE_LOG(error, "logic::rtlstream::Media(%d)::Invalidd chn id: %d", line, static_cast<int>(channel));
  return false;
}

}  // namespace logic::base
