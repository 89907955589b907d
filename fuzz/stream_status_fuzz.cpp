// A real-time stream channel of a few sub-streams taking any sequence of
// what peers say (hellos, requests, stops, thumbs, unknown orders, with any
// sub-stream and timestamp), media from peers and from the source (any
// track, timestamp, sub-stream and bytes), sessions closing and coming
// back, checks of the stream at any play time, and clock steps with their
// rounds. Peers are three sessions joined back to back to far sessions the
// input plays. Nothing crashes, and after every step: no peer serves two
// sub-streams and every serving peer is a known peer, no more trials run
// than the detector limit, and the upload peers are known peers within the
// upload limit.
//
// Input: a list of operations, each an opcode byte and its operands (bytes
// missing at the end read as 0).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/common/clock.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/url.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/base/peer.h"
#include "engine/logic/rtlstream/channel.h"
#include "engine/logic/rtlstream/peer_link_test_util.h"
#include "engine/logic/rtlstream/rtlstream_test_util.h"
#include "engine/protocol/base/manager.h"
#include "engine/protocol/base/message.h"
#include "engine/protocol/base/session.h"

namespace {

using logic::rtlstream::Channel;
using logic::rtlstream::test::PeerLink;

constexpr int kPeers = 3;

struct World {
  World() {
    core::common::Log::createInstance();
    core::common::Log::instance()->setTypes(0);
    core::common::GlobalConfigure::createInstance();
    core::supernode::Enviroment::createInstance();
    manager = std::make_shared<logic::base::Manager>(io, *core::supernode::Enviroment::instance());
  }
  boost::asio::io_context io;
  std::shared_ptr<logic::base::Manager> manager;
};

// The far side of a link hears what the channel says and does nothing.
class Deaf : public protocol::base::EventListener {
 public:
  void onSelectorOpen(int32_t) override {}
  void onProtocolManagerOpen(const std::shared_ptr<protocol::base::Manager>&, int32_t) override {}
  void onProtocolManagerClose(const std::shared_ptr<protocol::base::Manager>&) override {}
  void onProtocolSessionOpen(const std::shared_ptr<protocol::base::Session>&) override {}
  void onProtocolSessionClose(const std::shared_ptr<protocol::base::Session>&) override {}
  void onProtocolSessionMessage(const std::shared_ptr<protocol::base::Session>&, protocol::base::Message&) override {}
  void onProtocolSessionStreamStatus(const std::shared_ptr<protocol::base::Session>&,
                                     const protocol::base::SubStreamStatus&) override {}
};

// The sink the far side names in its requests.
class Sink : public logic::base::Media {
 public:
  void pushPayload(const logic::base::PayloadBufferPtr&, uint32_t, uint32_t, uint32_t) override {}
  using logic::base::Media::pushPayload;
};

class StableManager : public protocol::base::Manager {
 public:
  explicit StableManager(boost::asio::io_context& io) : Manager(io, nullptr, nullptr, protocol::base::kProtocolCdn) {}
  int32_t open() override { return 1; }
  int32_t close() override { return 1; }
};

class StableSession : public protocol::base::Session {
 public:
  using Session::Session;
  int32_t sendStreamControl(const protocol::base::StreamControl&) override { return 1; }
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t number(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | byte();
    return value;
  }
  std::string bytes(size_t count) {
    std::string out;
    while (count-- > 0 && !done()) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

logic::base::PayloadBufferPtr bufferOf(const std::string& bytes) {
  return std::make_shared<logic::base::PayloadBuffer>(bytes.begin(), bytes.end());
}

// A timestamp near the stream's play time, or anything.
uint32_t timestampNear(Input& in, uint32_t streamTime) {
  const uint8_t how = in.byte();
  if (how < 200) return streamTime + static_cast<uint32_t>(how) * 20u - 2000u;
  return in.number(4);
}

// A sub-stream index: mostly one of the stream's, sometimes anything.
int32_t subStreamOf(Input& in) {
  const uint8_t how = in.byte();
  if (how < 224) return how % 4;
  return static_cast<int32_t>(in.number(4));
}

bool known(const Channel& channel, const Channel::PeerPtr& peer) {
  const auto& others = channel.peers().others();
  return std::find(others.begin(), others.end(), peer) != others.end();
}

void checkInvariants(const Channel& channel) {
  std::set<const logic::base::Peer*> serving;
  for (const Channel::StreamStatus& status : channel.subStreams()) {
    if (!status.peer) continue;
    if (!serving.insert(status.peer.get()).second || !known(channel, status.peer)) std::abort();
  }
  if (channel.detectors().size() > channel.detectorLimit()) std::abort();
  if (channel.uploadPeers().size() > channel.uploadLimit()) std::abort();
  for (const Channel::PeerPtr& peer : channel.uploadPeers()) {
    if (!peer->uploadingTo || !known(channel, peer)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  core::common::ScopedManualClock clock;
  Input in(data, size);
  boost::asio::io_context& io = world.io;
  const auto settle = [&] {
    io.restart();
    io.poll();
  };

  const std::string url = "rtmp://127.0.0.1:1/live/fuzz?debuglink=1&stream_id=fuzz&p2prole=0";
  core::supernode::Url parsed;
  parsed.parse(url);
  auto channel = std::make_shared<Channel>(url, parsed, *world.manager, io, nullptr);
  channel->open();
  const uint32_t types[] = {0, 64};
  channel->setChannels(2, types);
  channel->setSubStreamCnt(2 + in.byte() % 3);
  const std::string values = logic::rtlstream::test::metadataValues(7, 10);
  channel->updateMeta(reinterpret_cast<const uint8_t*>(values.data()), static_cast<uint32_t>(values.size()));
  channel->pushPayload(bufferOf(logic::rtlstream::test::avcSequenceHeaderTag()), 0, 0, 0);
  channel->pushPayload(bufferOf(logic::rtlstream::test::aacSequenceHeaderTag()), 1, 0, 0);

  auto stableManager = std::make_shared<StableManager>(io);
  auto stable = std::make_shared<StableSession>(*stableManager, "node");
  stable->open();
  channel->onProtocolSessionOpen(stable);

  Deaf deaf;
  Sink sink;
  sink.setChannels(2, types);
  std::vector<std::unique_ptr<PeerLink>> links(kPeers);
  const auto connect = [&](int index) {
    links[static_cast<size_t>(index)] =
        std::make_unique<PeerLink>(io, channel.get(), &deaf, "self", "peer-" + std::to_string(index));
  };
  for (int i = 0; i < kPeers; ++i) connect(i);
  settle();

  uint32_t streamTime = 40;
  int operations = 0;
  while (!in.done() && ++operations < 1000) {
    const uint8_t op = in.byte();
    PeerLink& link = *links[static_cast<size_t>(op % kPeers)];
    switch ((op / kPeers) % 8) {
      case 0: {  // a hello
        const int32_t sub = subStreamOf(in);
        protocol::base::StreamControl control;
        control.operation = Channel::kHello;
        control.subStreamIndex = sub;
        control.oneSubStream = (in.byte() & 1) != 0;
        link.far->sendStreamControl(control);
        break;
      }
      case 1: {  // another order: request, set sink, stop, drop, thumb or unknown
        protocol::base::StreamControl control;
        control.operation = 1 + in.byte() % 7;
        control.value = static_cast<int32_t>(in.number(4));
        control.media = (in.byte() & 1) != 0 ? &sink : nullptr;
        link.far->sendStreamControl(control);
        break;
      }
      case 2: {  // media from the peer
        protocol::base::Session::MediaBatch batch(1 + in.byte() % 3);
        for (auto& entry : batch) {
          entry.messageType = (in.byte() & 1) != 0 ? 9 : 8;
          entry.timestamp = timestampNear(in, streamTime);
          entry.data = bufferOf(in.bytes(in.byte() % 64));
        }
        link.far->sendMedia(batch);
        break;
      }
      case 3: {  // media from the source
        const uint32_t track = in.byte() % 3;
        const uint32_t timestamp = timestampNear(in, streamTime);
        const int32_t sub = subStreamOf(in);
        const uint32_t index = (in.byte() & 3) == 0 ? logic::base::kNoSubStream : static_cast<uint32_t>(sub);
        channel->pushPayload(bufferOf(in.bytes(1 + in.byte() % 64)), track, timestamp, index);
        break;
      }
      case 4:  // the session closes; it comes back at once or later
        link.near->close();
        settle();
        if ((in.byte() & 1) != 0) connect(op % kPeers);
        break;
      case 5:
        if (!link.near->opened) connect(op % kPeers);
        break;
      case 6:  // a check of the stream
        channel->investigate(static_cast<uint64_t>(timestampNear(in, streamTime)), (in.byte() & 1) != 0);
        break;
      default: {  // time passes; the stream goes on
        const uint32_t step = in.byte() * 20u;
        clock->advanceMillis(step);
        streamTime += step;
        if ((in.byte() & 1) != 0) channel->schedule(false);
        break;
      }
    }
    settle();
    checkInvariants(*channel);
  }
  for (auto& link : links) link->near->close();
  settle();
  links.clear();
  channel->close();
  settle();
  return 0;
}
