/*
 * Turns player HTTP requests into channel work and answers them. A play or segment request that
 * can be served at once gets its response in the handler; otherwise it is parked in notifiers_,
 * with a segment id below 0 when it waits for the channel's own answer and 0 or more when it waits
 * for that segment. Opening a channel hands this object to the manager, and the onChannel...
 * callbacks later walk the list and answer the matching entries. The sweep, the answer timer and
 * expireNotifiers() end entries whose channel, segment, connection or time has gone.
 */
#include "engine/core/entrance/front/channel_front.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/entrance/hls_server.h"
#include "engine/core/entrance/main_service.h"
#include "engine/core/storage/bucket.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/http_connection.h"
#include "engine/core/supernode/http_parser.h"
#include "engine/json/value.h"
#include "engine/logic/base/channel.h"
#include "engine/logic/base/manager.h"

namespace core::entrance {

using core::supernode::HttpConnection;
using core::supernode::MetaSegment;
using logic::base::Channel;
using logic::base::Manager;

namespace {

// The segment's whole length for a response: its size from the meta, else,
// for a segment of one piece, that piece as read; 0 when not known before
// every piece is in.
int64_t responseLength(const MetaSegment& segment, int64_t readSize) {
  if (segment.size > 0) return segment.size;
  // With size 0 and two pieces the result is 0 even when 500 bytes were read, since one piece's
  // length must not pass for the whole segment's.
  return segment.pieces.size() == 1 ? readSize : 0;
}

// The text of the 400 answer to a request whose stream URL cannot be
// played; empty when it can. refusal: the manager's reason.
std::string playUrlRefusal(const std::map<std::string, std::string>& query, const std::string& refusal,
                           const std::string& encoding) {
  const auto item = query.find("url");
  // Checked before the manager's reason, so a request without a URL is told about the absent item
  // even when the manager refused the empty text as well.
  if (item == query.end() || item->second.empty()) return "400 - No stream URL: the request has no \"url\" item";
  if (refusal.empty()) return std::string();
  // A URL of the wrong scheme was read whole: its scheme is the cause.
  if (core::common::startsWith(refusal, "https ") || core::common::startsWith(refusal, "wss ") ||
      core::common::startsWith(refusal, "scheme ") || core::common::startsWith(refusal, "rtmp "))
    return "400 - Stream URL refused: " + refusal;
  // An empty encoding gets the same text as "base64". The manager's reason is left out here and
  // for "defb64"; the last return quotes it for other encodings.
  if (encoding.empty() || encoding == "base64")
    return "400 - Bad stream URL: \"url\" is not the Base64 of an http URL (enc=base64, the default; a plain URL "
           "needs enc=raw)";
  if (encoding == "defb64") return "400 - Bad stream URL: \"url\" is not the deflated Base64 of an http URL";
  return "400 - Bad stream URL: \"url\" is not an http URL (" + refusal + ")";
}

}  // namespace

void ChannelFront::install() {
  // The plugin runs when it is handed a server, so the environment is looked up then and not at
  // the time install() is called.
  MainService::addServerPlugin([](HlsServer& server) {
    core::supernode::Enviroment* environment = core::supernode::Enviroment::instance();
    if (environment == nullptr) {
      ENGINE_LOG(error, "core::entrance::ChannelFront(%d)::No environment, channels are not served", __LINE__);
      return;
    }
    // The front has to be owned by a shared_ptr: armAnswerTimer() takes weak_from_this(), which is
    // empty for an object owned any other way, and the timer's handler would then do nothing.
    server.setChannelManager(std::make_shared<ChannelFront>(server, *environment));
  });
}

// The manager and the answer timer both use the server's io context, so the timer's handler runs
// wherever that context is run. notifiers_ is changed without a lock, so calls into the front must
// not overlap with that handler.
ChannelFront::ChannelFront(HlsServer& server, core::supernode::Enviroment& environment)
    : server_(server),
      environment_(environment),
      manager_(std::make_shared<Manager>(server.ioContext(), environment)),
      answerTimer_(server.ioContext()) {}

// The qualified name makes plain that no override in a derived class is reached from here. After
// an explicit stop() this is a second one: the list is empty by then, but manager_->stop() is
// called again.
ChannelFront::~ChannelFront() { ChannelFront::stop(); }

bool ChannelFront::start() { return manager_->start(); }

bool ChannelFront::stop() {
  answerTimer_.cancel();
  // 0 stands for "no timer armed". An old due time left here would make armAnswerTimer() return
  // early for later times, and no wait would be started after a restart.
  answerTimerDue_ = 0;
  // The waiting connections go before the manager stops, so a callback made while it stops finds
  // no entry left to answer.
  closeNotifiers();
  return manager_->stop();
}

void ChannelFront::closeNotifiers() {
  std::list<ChannelNotify> closing;
  // The entries are moved to a local list first, so nothing reached from close() can change the
  // list being walked. The connections are closed without a response.
  closing.swap(notifiers_);
  for (ChannelNotify& notify : closing) {
    if (notify.connection) notify.connection->close();
  }
}

void ChannelFront::checkIdle() { manager_->checkIdle(); }

void ChannelFront::setCapacity(int32_t capacity) { manager_->channelCapacity = capacity; }

void ChannelFront::setDefaultMultiMode(bool multi) { manager_->defaultMultiMode = multi; }

void ChannelFront::setPlayedHistoryKey(const std::string& key) { manager_->setPlayedHistoryKey(key); }

// In microseconds, as it is added to getTimeMicros() values. A timer already armed keeps its due
// time; when it fires, onAnswerTimer() judges the waiting entries by the new value.
void ChannelFront::setPlayAnswerTimeout(int64_t timeout) { playAnswerTimeout_ = timeout; }

// Returns null only after the refusal has been sent (400 for the URL, 403 when the manager gives
// no channel), so a caller must not answer again. extraHeaders go out with these refusals only;
// the answer to a successful open is left to the caller.
std::shared_ptr<Channel> ChannelFront::openForPlayer(HttpConnection* connection, const json::Value& params,
                                                     const HttpConnection::Headers& extraHeaders) {
  std::string url;
  std::string encoding;
  HlsServer::decodePlayUrl(connection, url, encoding);
  const std::string refusal = playUrlRefusal(connection->queryParams, manager_->urlRefusal(url), encoding);
  if (!refusal.empty()) {
    connection->sendResponseWithHeaders(400, "Bad Request", "text/plain", refusal, extraHeaders);
    // The decoded URL can hold control bytes such as line breaks; encoding them keeps the log
    // entry on one line.
    ENGINE_LOG(error, "HlsServer(%d)::Refused play url(%s), enc(%s): %s", __LINE__,
               core::supernode::percentEncodeControlBytes(url).c_str(), encoding.c_str(), refusal.c_str());
    return nullptr;
  }

  // Done before open(), so that channels the idle check closes no longer count when room is needed
  // for the new one.
  manager_->checkIdle();
  const std::shared_ptr<Channel> channel = manager_->open(url, params, connection->headers, this, false);
  if (!channel) {
    connection->sendResponseWithHeaders(
        403, "Forbidden", "text/plain",
        core::common::format("403 - Channels overflow, multi(%s), now %d, max count %d",
                             manager_->defaultMultiMode ? "yes" : "no", static_cast<int>(manager_->channels().size()),
                             static_cast<int>(manager_->channelCapacity)),
        extraHeaders);
  }
  return channel;
}

// Returns true on each path, as a response has been sent or the request parked by then. A null
// channel means openForPlayer() has already answered.
bool ChannelFront::handlePlay(HttpConnection* connection) {
  json::Value params;
  HlsServer::parseParams(connection, params);
  const std::shared_ptr<Channel> channel = openForPlayer(connection, params, {});
  if (!channel) return true;
  // Without an answer yet, the request is parked with segment id -1 and the reply comes later:
  // from onChannelData() when the answer is there, or from the answer timer,
  // onChannelOpenFailure() or onChannelClosed() when it is not.
  if (!channel->answer().answered) {
    // A wait for the channel's answer is a long answer: past their share
    // it is answered 503 at once.
    if (server_.admitLongAnswer(*connection)) addNotifier(channel->id(), -1, 0, connection);
  } else {
    // Has to come before sendAnswer(), which sends the answer's type as it finds it.
    channel->fillContentType();
    sendAnswer(*channel, *connection);
  }
  channel->markPlayerRequest(core::common::getTimeMicros());
  // A play request stops running downloads even if its player is still waiting for the channel. A
  // server may have no download manager, hence the test.
  if (const auto& downloads = server_.downloadManager()) downloads->stopRunning();
  return true;
}

// Sends the answer as the channel holds it at this moment. The code is cast to an unsigned status,
// so the channel must already have a real one.
void ChannelFront::sendAnswer(const Channel& channel, HttpConnection& connection) {
  const logic::base::OpenPipeline::Answer& answer = channel.answer();
  if (answer.code == 302) {
    connection.sendRedirect(302, answer.details, answer.type, answer.body());
  } else {
    // The answer's bytes are shared, not copied.
    connection.sendResponse(static_cast<uint32_t>(answer.code), answer.details, answer.type, answer.content);
  }
}

bool ChannelFront::handlePlayStop(HttpConnection* connection) {
  return handlePlayControl(connection, "stop", &Manager::close);
}

bool ChannelFront::handlePlayPause(HttpConnection* connection) {
  return handlePlayControl(connection, "pause", &Manager::pause);
}

bool ChannelFront::handlePlayResume(HttpConnection* connection) {
  return handlePlayControl(connection, "resume", &Manager::resume);
}

// The action must be "stop", "pause" or "resume" and match the operation. Any other word would be
// reported as "Resume" while the operation passed is still the one that runs.
bool ChannelFront::handlePlayControl(HttpConnection* connection, const char* action,
                                     bool (Manager::*operation)(const std::string&)) {
  std::string url;
  std::string encoding;
  HlsServer::decodePlayUrl(connection, url, encoding);
  const std::string word = action;
  // "stop" has two wordings: success answers "Stop OK", failure "404 - Channel Close Failed".
  // "pause" keeps one name in both: "Pause OK" and "404 - Channel Pause Failed".
  const std::string name = word == "stop" ? "Close" : word == "pause" ? "Pause" : "Resume";
  std::string body;
  if (((*manager_).*operation)(url)) {
    // Players waiting on a channel that this operation closed get their 404 now instead of at the
    // next sweep.
    sweepNotifiers();
    body = name == "Close" ? "Stop OK" : name + " OK";
    connection->sendResponse(200, "OK", "text/plain", body);
  } else {
    body = "404 - Channel " + name + " Failed";
    connection->sendResponse(404, "Not Found", "text/plain", body);
  }
  ENGINE_LOG(info, "HlsServer(%d)::Request %s channel(%s), result(%s)", __LINE__, action, url.c_str(),
             body.c_str());
  return true;
}

// Serves one segment to a player. Depending on what the channel has, the whole segment is sent at
// once, or its first data is sent and the rest follows from onChannelData(), or the request waits
// with nothing sent.
bool ChannelFront::handlePlaySlice(HttpConnection* connection) {
  json::Value params;
  HlsServer::parseParams(connection, params);
  const std::string channelId = params.get("id").asString();
  const std::string segmentText = params.get("segment").asString();
  // An absent or empty "segment" item passes the check below and leaves this at 0, so it asks for
  // segment 0.
  int64_t segmentId = 0;
  const auto [segmentEnd, segmentError] =
      std::from_chars(segmentText.data(), segmentText.data() + segmentText.size(), segmentId);
  // Both tests are needed: "12x" parses as 12 without an error but stops before the "x", while
  // "abc" and a number too large for 64 bits set the error.
  if (!segmentText.empty() &&
      (segmentError != std::errc() || segmentEnd != segmentText.data() + segmentText.size())) {
    // "segment=abc" names no segment: never read it as segment 0.
    connection->sendResponse(400, "Bad Request", "text/plain", "400 - Bad segment: \"segment\" is not a number");
    ENGINE_LOG(info, "HlsServer(%d)::Player request of channel(%s) with bad segment(%s), response(400)", __LINE__,
               channelId.c_str(), segmentText.c_str());
    return true;
  }
  const auto rangeHeader = connection->headers.find("range");
  const std::string range = rangeHeader != connection->headers.end() ? rangeHeader->second : std::string();

  std::shared_ptr<Channel> channel = manager_->findById(channelId);
  if (!channel) {
    std::string url;
    std::string encoding;
    HlsServer::decodePlayUrl(connection, url, encoding);
    // A channel not found by its id can still be opened from the stream URL in the same request,
    // so a player may go on asking for segments after its channel was closed.
    if (!url.empty()) channel = manager_->open(url, params, connection->headers, this, true);
  }
  if (!channel) {
    connection->sendResponse(404, "Channel Not Found", "text/plain", std::string());
    ENGINE_LOG(info,
               "HlsServer(%d)::Player request segment(%ld), urgent(%ld), range(%s) of channel(%s), "
               "response(%d, %s, %s, data %d/%d/%d byte(s)",
               __LINE__, static_cast<long>(segmentId), -1L, range.c_str(), channelId.c_str(), 404, "Channel Not Found",
               "text/plain", 0, 0, 0);
    return true;
  }

  // Swept before urgentSegmentOf() reads the list; otherwise a player that has left, or a segment
  // already out of the live window, would hold the urgent point back.
  sweepNotifiers();
  // For a VOD channel the segment asked for is itself the urgent one. For other types it is the
  // lowest one that any waiting player of the channel still needs.
  const int64_t urgent = channel->type() == Channel::kVod ? segmentId : urgentSegmentOf(segmentId, channel->id());
  // Set by readSegmentData(): below 0 afterwards means the data is the whole segment, 0 or more
  // that it is the piece with that index.
  int32_t pieceIndex = -1;
  int64_t totalSize = 0;
  std::string data;
  // A whole stored segment in a file goes from the file to the player.
  core::storage::FileRegion region;
  const bool known = channel->readSegmentData(core::common::getTimeMicros(), segmentId, urgent, pieceIndex,
                                              totalSize, data, &region);

  int status = -1;
  std::string reason;
  std::string contentType = "application/octet-stream";
  int64_t sent = 0;
  const bool fromFile = known && pieceIndex < 0 && region.valid() && region.length() > 0;
  // With a file region the bytes are not in data, so the length comes from the region. It is taken
  // here because the region is released when it is sent.
  const int64_t dataSize =
      fromFile ? static_cast<int64_t>(region.length()) : static_cast<int64_t>(data.size());
  // shared_from_this() gives the entry its own hold on the connection, which keeps it alive while
  // the request is parked.
  ChannelNotify notify(channel->id(), segmentId, 0, connection->shared_from_this());
  notify.parseRange(false);
  const char* ranged = notify.rangeFlag ? "(206)" : "";
  const char* kUnsatisfiable = "Range Not Satisfiable(416)";

  if (!known) {
    status = 404;
    reason = "Segment Not Found";
    contentType = "text/plain";
    connection->sendResponse(404, reason, contentType, std::string());
  } else if (fromFile || (pieceIndex < 0 && !data.empty())) {
    // In this branch the reason only feeds the log line at the end; the send calls below make the
    // response, including that for a range that cannot be met.
    reason = notify.satisfiable(dataSize) ? std::string("OK") + ranged : kUnsatisfiable;
    if (fromFile) {
      sent = notify.sendRangeFile(region.release(), dataSize);
    } else {
      sent = notify.sendRangeData(std::make_shared<const std::string>(std::move(data)));
    }
    ENGINE_LOG(trace,
               "HlsServer(%d)::Send response range data (%s) to player for channel(%s), segment "
               "id(%ld), piece index(%d/NaN), result(%s), to(%s)",
               __LINE__, "stream", channel->id().c_str(), static_cast<long>(segmentId), pieceIndex + 1,
               sent > 0 ? "OK" : "FAILED", notify.peer().c_str());
  } else {
    // Reached when the segment is known but not whole. A length of 0 means it cannot be told yet.
    const MetaSegment* segment = channel->meta().findSegment(segmentId);
    const int64_t length = segment != nullptr ? responseLength(*segment, dataSize) : totalSize;
    int64_t first = 0;
    int64_t last = 0;
    int64_t count = 0;
    // A range can only be ruled out once the length is known: with 1000 bytes, a range starting at
    // 2000 is refused now. With length 0 the test is skipped and the request goes on.
    if (notify.rangeFlag && length > 0 && !notify.computeRange(length, first, last, count)) {
      // The range lies beyond the segment: no piece can change that.
      reason = kUnsatisfiable;
      notify.sendUnsatisfiable(length);
    } else {
      reason = core::common::format("Pending(%d)", notify.rangeFlag ? 206 : 200);
      if (pieceIndex >= 0 && !data.empty()) {
        sent = notify.sendPieceRange(std::move(data), 0, length);
        // After piece 0 this is 1: sendPieces() starts at piece 1 and counts piece 0's size into
        // its offset.
        notify.nextPiece = pieceIndex + 1;
        ENGINE_LOG(trace,
                   "HlsServer(%d)::Send piece data (%s) to player for channel(%s), segment id(%ld), "
                   "piece index(%d/NaN), result(%s), to(%s)",
                   __LINE__, "stream", channel->id().c_str(), static_cast<long>(segmentId), pieceIndex + 1,
                   sent > 0 ? "OK" : "FAILED", notify.peer().c_str());
      }
      const size_t pieceCount = segment != nullptr ? segment->pieces.size() : 0;
      // Done when the range is fully sent, or when no piece is left and the header is out.
      // pieceCount > 0 matters because a segment without pieces yet would pass 0 >= 0 and be
      // finished before it has any data.
      if (notify.complete() || (segment != nullptr && static_cast<size_t>(notify.nextPiece) >= pieceCount &&
                                pieceCount > 0 && notify.headerSent)) {
        notify.finish();
      } else {
        addNotifier(std::move(notify));
      }
    }
  }
  ENGINE_LOG(info,
             "HlsServer(%d)::Player request segment(%ld), urgent(%ld), range(%s) of channel(%s), "
             "response(%d, %s, %s, data %d/%d/%d byte(s)",
             __LINE__, static_cast<long>(segmentId), static_cast<long>(urgent), range.c_str(), channel->id().c_str(),
             status, reason.c_str(), contentType.c_str(), static_cast<int>(sent), static_cast<int>(dataSize),
             static_cast<int>(totalSize));
  return true;
}

bool ChannelFront::handleStatePlay(HttpConnection* connection) {
  std::string url;
  std::string encoding;
  HlsServer::decodePlayUrl(connection, url, encoding);
  std::shared_ptr<Channel> channel = manager_->findByUrl(url);
  // The text may still be Base64 after decodePlayUrl(), for example when the URL was encoded
  // twice; one more decoding then finds the channel.
  if (!channel) channel = manager_->findByUrl(core::common::base64Decode(url));
  if (!channel) {
    connection->sendResponse(404, "Channel Not Found", "", std::string());
    return true;
  }
  // Asking for the state is not a pure read: it also activates the channel at the current time.
  channel->activate(core::common::getTimeMicros(), true);
  json::Value params;
  HlsServer::parseParams(connection, params);
  json::Value reply(json::objectValue);
  // Two reply shapes: below 1 the task state goes under state.resource with state.type "play";
  // from 1 on the channel state goes under data beside an errorCode of 0.
  if (params.get("ozm").asInt() < 1) {
    reply["state"]["type"] = "play";
    channel->taskStateJson(params, reply["state"]["resource"]);
  } else {
    reply["errorCode"] = 0;
    channel->stateJson(params, reply["data"]);
  }
  connection->sendResponse(200, "OK", "application/json", reply.toFastString());
  return true;
}

void ChannelFront::stateJson(const json::Value& options, json::Value& out) { manager_->stateJson(options, out); }

void ChannelFront::globalStateJson(json::Value& out) { manager_->globalStateJson(out); }

void ChannelFront::applyParams(const json::Value& params) { manager_->applyParams(params); }

void ChannelFront::addNotifier(const std::string& channelId, int64_t segmentId, int32_t nextPiece,
                               HttpConnection* connection) {
  // The connection must already be owned by a shared_ptr, or shared_from_this() throws.
  ChannelNotify notify(channelId, segmentId, nextPiece, connection->shared_from_this());
  notify.parseRange(false);
  addNotifier(std::move(notify));
}

void ChannelFront::addNotifier(ChannelNotify notify) {
  sweepNotifiers();
  // Set only when still 0, so an entry that already has a start time keeps it and its wait is not
  // prolonged.
  if (notify.waitSince == 0) notify.waitSince = core::common::getTimeMicros();
  // Only waits for the channel's answer use this timer. Segment waits are ended by
  // expireNotifiers(), which goes by the connection's last activity.
  if (notify.segmentId < 0) armAnswerTimer(notify.waitSince + playAnswerTimeout_);
  // The result of waitForSegment() is kept in the entry, so it goes when the entry is erased.
  if (notify.segmentId >= 0 && !notify.wait) {
    if (const std::shared_ptr<Channel> channel = manager_->findById(notify.channelId))
      notify.wait = channel->waitForSegment(notify.segmentId);
  }
  notifiers_.push_back(std::move(notify));
}

// One timer serves all the waiting entries and is kept at the earliest due time. due is in
// microseconds and must be on the clock that getTimeMicros() reads, as onAnswerTimer() compares
// the two.
void ChannelFront::armAnswerTimer(int64_t due) {
  // With the timer armed for 5,000,000 a call for 8,000,000 changes nothing, and onAnswerTimer()
  // re-arms for the later entry; a call for 3,000,000 moves the timer forward.
  if (answerTimerDue_ != 0 && answerTimerDue_ <= due) return;
  answerTimerDue_ = due;
  // Setting a new expiry cancels the wait in progress. Its handler is called with an error and
  // returns, so only the newest wait reaches onAnswerTimer().
  answerTimer_.expires_at(core::common::EngineClock::time_point(std::chrono::microseconds(due)));
  // The handler holds the front weakly: a pending wait does not keep it alive, and a handler that
  // runs after its end does nothing.
  answerTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;
    if (const std::shared_ptr<ChannelFront> self = weak.lock()) self->onAnswerTimer();
  });
}

void ChannelFront::onAnswerTimer() {
  // Cleared first, because the due time that just passed is earlier than any next one and would
  // make the armAnswerTimer() call at the end return at once.
  answerTimerDue_ = 0;
  const int64_t now = core::common::getTimeMicros();
  int64_t next = 0;
  for (auto it = notifiers_.begin(); it != notifiers_.end();) {
    // Segment waits get a null channel here and are passed over by the test below, as are entries
    // whose channel is gone.
    const std::shared_ptr<Channel> channel = it->segmentId < 0 ? manager_->findById(it->channelId) : nullptr;
    // Answered channels have answered their players (an HTTP stream's
    // request stays while its output streams).
    if (!channel || channel->answer().answered || it->headerSent || !it->isOpen()) {
      ++it;
      continue;
    }
    // Example with a timeout of 10 s and now at 100 s: an entry waiting since 88 s was due at 98 s
    // and is answered; one waiting since 95 s stays and sets next to 105 s.
    const int64_t due = it->waitSince + playAnswerTimeout_;
    if (due > now) {
      next = next == 0 ? due : std::min(next, due);
      ++it;
      continue;
    }
    sendOpenFailure(*channel, *it, now);
    it = notifiers_.erase(it);
  }
  if (next != 0) armAnswerTimer(next);
}

// Answers waiting players before the timer does when the failure is final. Other failures are left
// alone: a later try may still open the stream, and the timer bounds the wait.
void ChannelFront::onChannelOpenFailure(const std::shared_ptr<Channel>& channel) {
  const logic::base::OpenPipeline::TryFailure& failure = channel->pipeline().lastFailure();
  // A 4xx status such as 404 counts as final even when the failure is not flagged so; a 503
  // without the flag does not.
  const bool definite = failure.definite || (failure.status >= 400 && failure.status <= 499);
  if (!definite || channel->answer().answered) return;
  const int64_t now = core::common::getTimeMicros();
  answerNotifiers(channel->id(), [&](ChannelNotify& notify) {
    // Returning false keeps the entry: segment requests, answers already begun and closed
    // connections are not ended by a failed open.
    if (notify.segmentId >= 0 || notify.headerSent || !notify.isOpen()) return false;
    sendOpenFailure(*channel, notify, now);
    return true;
  });
}

// Answers one waiting player and leaves the entry in the list; the callers erase it.
void ChannelFront::sendOpenFailure(const Channel& channel, ChannelNotify& notify, int64_t now) {
  const logic::base::OpenPipeline::TryFailure failure = channel.openProblem();
  // Whole seconds, rounded down: 12,700,000 microseconds give 12. The lower bound of 0 keeps a
  // start time later than now from showing as a negative wait.
  const long waited = static_cast<long>(std::max<int64_t>(now - notify.waitSince, 0) / 1'000'000);
  // A failure without a cause counts as a timeout. After 12 s the player then reads "504 - Stream
  // not opened: no answer within 12 s", whereas a known cause that is not a timeout gives 502 with
  // that cause.
  const bool timedOut = failure.cause.empty() || failure.timedOut;
  const uint32_t status = timedOut ? 504 : 502;
  const std::string cause =
      failure.cause.empty() ? core::common::format("no answer within %ld s", waited) : failure.cause;
  const std::string body = core::common::format("%u - Stream not opened: %s", status, cause.c_str());
  notify.fail(status, timedOut ? "Gateway Timeout" : "Bad Gateway", body);
  ENGINE_LOG(error, "HlsServer(%d)::Player(%s) of channel(%s) answered %u after %ld s, the open still tries: %s",
             __LINE__, notify.peer().c_str(), channel.id().c_str(), status, waited, cause.c_str());
}

void ChannelFront::onChannelClosed(const std::shared_ptr<Channel>& channel, const std::string& cause) {
  // Requests waiting for the channel's open hear why it went, and so do
  // segment requests still waiting for pieces (404, as for a segment of a
  // channel that is not there); those whose answer began (an HTTP stream's
  // output, a segment partly sent) end the way their answer allows.
  const std::string openBody = "502 - Stream not opened: " + cause;
  const std::string segmentBody = "404 - Channel closed: " + cause;
  answerNotifiers(channel->id(), [&](ChannelNotify& notify) {
    const bool segment = notify.segmentId >= 0;
    if (notify.isOpen() && (segment ? notify.fail(404, "Channel Not Found", segmentBody)
                                    : notify.fail(502, "Bad Gateway", openBody)))
      ENGINE_LOG(error, "HlsServer(%d)::Player(%s) of channel(%s), segment(%ld) answered %d: %s", __LINE__,
                 notify.peer().c_str(), channel->id().c_str(), static_cast<long>(notify.segmentId),
                 segment ? 404 : 502, cause.c_str());
    // The entry goes whether or not a response could be sent, since the closed channel will have
    // no more data for it.
    return true;
  });
}

// Drops entries that can no longer be served: first those whose channel is gone, then those whose
// segment left the live window, both answered 404 if still open, and last those whose connection
// has closed. Run before the list is added to or used to find the urgent segment.
void ChannelFront::sweepNotifiers() {
  for (auto it = notifiers_.begin(); it != notifiers_.end();) {
    // A reference into the entry, so it must not be used once the entry is erased.
    const std::shared_ptr<HttpConnection>& connection = it->connection;
    const std::shared_ptr<Channel> channel = manager_->findById(it->channelId);
    if (!channel) {
      if (connection) {
        ENGINE_LOG(info,
                   "HlsServer(%d)::Force close inactive notifier connection(%s), channel(%s), "
                   "request(%s)",
                   __LINE__, connection->peer.c_str(), it->channelId.c_str(), connection->path.c_str());
        if (it->isOpen()) it->fail(404, "Channel Not Found", "404 - Channel " + it->channelId + " is closed");
      }
      it = notifiers_.erase(it);
      continue;
    }
    const core::supernode::MetaData& meta = channel->meta();
    // If the live window now starts at segment 120, a wait for 118 can no longer be met while one
    // for 120 stays. An empty segment list proves nothing yet, and an entry with id -1 waits for
    // the channel's answer, so both are left out.
    const bool leftWindow = channel->type() == Channel::kLive && !meta.segments.empty() && it->segmentId >= 0 &&
                            it->segmentId < meta.segments.front().id;
    if (leftWindow) {
      ENGINE_LOG(info,
                 "HlsServer(%d)::Close notifier connection(%s), segment(%ld) left the window of "
                 "channel(%s)",
                 __LINE__, it->peer().c_str(), static_cast<long>(it->segmentId), it->channelId.c_str());
      if (it->isOpen())
        it->fail(404, "Segment Not Found",
                 core::common::format("404 - Segment %ld left the live window", static_cast<long>(it->segmentId)));
      it = notifiers_.erase(it);
      continue;
    }
    if (!it->isOpen()) {
      it = notifiers_.erase(it);
      continue;
    }
    ++it;
  }
}

// The callback decides: true erases the entry, false keeps it. It must not erase the entry it is
// given, because the loop still holds the iterator to it.
void ChannelFront::answerNotifiers(const std::string& channelId,
                                   const std::function<bool(ChannelNotify& notify)>& answer) {
  for (auto it = notifiers_.begin(); it != notifiers_.end();) {
    if (it->channelId == channelId && answer(*it)) {
      it = notifiers_.erase(it);
    } else {
      ++it;
    }
  }
}

// Applies two limits, both measured from the connection's last activity and not from the start of
// the wait: kSegmentWaitTimeout for segment requests, and timeout for every entry that the first
// limit did not end.
void ChannelFront::expireNotifiers(int64_t timeout) {
  const int64_t now = core::common::getTimeMicros();
  for (auto it = notifiers_.begin(); it != notifiers_.end();) {
    const std::shared_ptr<HttpConnection>& connection = it->connection;
    if (connection && it->segmentId >= 0 && connection->lastActivity + kSegmentWaitTimeout < now) {
      // No byte of the segment for the player in time: tell it, so that it
      // retries or moves on instead of waiting on a silent connection.
      ENGINE_LOG(error,
                 "HlsServer(%d)::Segment not received in time for player(%s), channel(%s), segment id(%ld), "
                 "%ld byte(s) sent, %s",
                 __LINE__, it->peer().c_str(), it->channelId.c_str(), static_cast<long>(it->segmentId),
                 static_cast<long>(it->bytesSent), it->headerSent ? "cut the answer short" : "answer 504");
      // Once the header is out no other status can be sent; closing the connection is what shows
      // the player that the answer is incomplete.
      if (it->headerSent) {
        connection->close();
      } else {
        connection->sendResponse(504, "Gateway Timeout", "",
                                 core::common::format("504 - Segment %ld not received within %ld s",
                                                      static_cast<long>(it->segmentId),
                                                      static_cast<long>(kSegmentWaitTimeout / 1'000'000)));
      }
      it = notifiers_.erase(it);
      continue;
    }
    // An entry without a connection fails this test too, so it falls through and is removed.
    if (connection && connection->lastActivity + timeout >= now) {
      ++it;
      continue;
    }
    ENGINE_LOG(error, "HlsServer(%d)::Notify from(%s) item timeout, channel(%s), segment id(%ld)",
               __LINE__, it->peer().c_str(), it->channelId.c_str(), static_cast<long>(it->segmentId));
    if (it->isOpen())
      it->fail(504, "Gateway Timeout",
               core::common::format("504 - No answer within %ld s", static_cast<long>(timeout / 1'000'000)));
    it = notifiers_.erase(it);
  }
}

// With players waiting for segments 7 and 12, a request for 9 gives 7 and a request for 5 gives 5.
// Waits for the channel's answer are skipped, as their negative id would win the minimum.
int64_t ChannelFront::urgentSegmentOf(int64_t segmentId, const std::string& channelId) const {
  int64_t urgent = segmentId;
  for (const ChannelNotify& notify : notifiers_) {
    if (notify.channelId == channelId && notify.segmentId >= 0) urgent = std::min(urgent, notify.segmentId);
  }
  return urgent;
}

void ChannelFront::onChannelData(const std::shared_ptr<Channel>& channel, int64_t segmentId, int32_t pieceIndex) {
  if (environment_.rtlStreamEnabled) {
    // The stream front is asked first when streaming is enabled and the server has one. If it
    // returns true it has taken the data, and the waiting requests are not looked at.
    if (const auto& streams = server_.streamFront(); streams && streams->onChannelData(channel, segmentId, pieceIndex))
      return;
  }
  const int64_t now = core::common::getTimeMicros();
  bool served = false;
  bool broken = false;
  for (auto it = notifiers_.begin(); it != notifiers_.end();) {
    if (!it->isOpen()) {
      broken = true;
      it = notifiers_.erase(it);
      continue;
    }
    if (it->channelId != channel->id() || it->segmentId != segmentId) {
      ++it;
      continue;
    }
    served = true;
    if (segmentId < 0) {
      // The connection is copied out because erasing destroys the entry that holds it. Erasing
      // before sending means that nothing reached from sendAnswer() finds the request still
      // waiting.
      const std::shared_ptr<HttpConnection> connection = it->connection;
      it = notifiers_.erase(it);
      channel->activate(now, false);
      sendAnswer(*channel, *connection);
      continue;
    }
    // sendPieces() returns true while the player still has pieces to wait for.
    if (sendPieces(*channel, *it, pieceIndex, now)) {
      ++it;
    } else {
      it = notifiers_.erase(it);
    }
  }

  // A live player that went away, or asks for later segments than the one
  // just filled, moves the channel's urgent point to where it waits.
  if (segmentId < 0 || channel->type() != Channel::kLive || (served && !broken)) return;
  // Takes the highest waiting segment, where urgentSegmentOf() takes the lowest: with segment 10
  // just filled and players waiting for 12 and 14, this gives 14. Without a segment wait it stays
  // -1 and the function returns below.
  int64_t latest = -1;
  for (const ChannelNotify& notify : notifiers_) {
    if (notify.channelId == channel->id() && notify.segmentId >= 0) latest = std::max(latest, notify.segmentId);
  }
  if (latest <= segmentId) return;
  ENGINE_LOG(info,
             "HlsServer(%d)::Trigger channel(%s) to update urgent(%ld to %ld) while connection broken "
             "or notify empty.",
             __LINE__, channel->id().c_str(), static_cast<long>(segmentId), static_cast<long>(latest));
  int32_t whole = -1;
  int64_t total = 0;
  std::string ignored;
  // Called for its effect on the channel, with latest as both the segment and the urgent point;
  // the bytes it reads are dropped.
  channel->readSegmentData(now, latest, latest, whole, total, ignored);
}

// Sends what the player can have by now, in piece order. True means keep the entry for later
// pieces; false means the answer was finished or the connection closed, and the caller erases the
// entry. pieceIndex only tells which piece arrived: if piece 3 comes while piece 1 is the next to
// send and not complete, nothing is sent yet.
bool ChannelFront::sendPieces(Channel& channel, ChannelNotify& notify, int32_t pieceIndex, int64_t now) {
  const int64_t segmentId = notify.segmentId;
  const MetaSegment* segment = channel.meta().findSegment(segmentId);
  if (segment == nullptr) {
    ENGINE_LOG(
        error,
        "HlsServer(%d)::Segment piece data complete, but segment not found, channel(%s), segment "
        "id(%ld)",
        __LINE__, channel.id().c_str(), static_cast<long>(segmentId));
    notify.connection->close();
    return false;
  }
  const int32_t pieceCount = static_cast<int32_t>(segment->pieces.size());
  if (pieceIndex < 0 || pieceIndex >= pieceCount) {
    ENGINE_LOG(error,
               "HlsServer(%d)::Segment piece data complete, but piece not found, channel(%s), segment "
               "id(%ld), piece index(%d)",
               __LINE__, channel.id().c_str(), static_cast<long>(segmentId), pieceIndex);
    notify.connection->close();
    return false;
  }

  // Where the next piece starts within the segment: with sizes 400 and 300 and nextPiece at 2,
  // this is 700. A negative size counts as 0 so that it cannot move the offset back.
  int64_t offset = 0;
  for (int32_t i = 0; i < notify.nextPiece && i < pieceCount; ++i)
    offset += std::max<int32_t>(segment->pieces[static_cast<size_t>(i)].size, 0);
  while (notify.nextPiece < pieceCount && !notify.complete()) {
    // The segment is looked up again: the read may have changed its pieces.
    segment = channel.meta().findSegment(segmentId);
    if (segment == nullptr) break;
    const core::supernode::MetaPiece& piece = segment->pieces[static_cast<size_t>(notify.nextPiece)];
    // Stops at the first piece that is not complete, even if later ones are, because the bytes
    // must go out in order.
    if (piece.completedTime <= 0) break;
    // Copied before the read below, which may change the segment's pieces and leave the reference
    // to this one invalid.
    const int32_t pieceSize = piece.size;
    int32_t index = notify.nextPiece;
    int64_t total = 0;
    std::string bytes;
    // A piece stored in a file goes from the file to the player.
    core::storage::FileRegion region;
    // The file is tried first; only if that fails are the piece's bytes read into memory.
    if (!channel.readPieceRegion(now, segmentId, index, region))
      channel.readSegmentData(now, segmentId, -1, index, total, bytes);
    // A complete piece that cannot be read ends the connection: going on with the next one would
    // leave a gap in the player's data.
    if (bytes.empty() && !region.valid()) {
      ENGINE_LOG(trace,
                 "HlsServer(%d)::Require need piece data failed for channel(%s), segment id(%ld), "
                 "piece index(%d/%d)",
                 __LINE__, channel.id().c_str(), static_cast<long>(segmentId), notify.nextPiece + 1, pieceCount);
      notify.connection->close();
      return false;
    }
    const int64_t pieceBytes = region.valid() ? static_cast<int64_t>(region.length()) : static_cast<int64_t>(bytes.size());
    const int64_t length = responseLength(*segment, pieceBytes);
    // Read before the call below, because the order in which arguments are evaluated is not fixed
    // and release() could otherwise run first.
    const uint64_t fileOffset = region.offset();
    const int64_t written = region.valid() ? notify.sendPieceFile(region.release(), fileOffset, pieceBytes, offset, length)
                                           : notify.sendPieceRange(std::move(bytes), offset, length);
    ENGINE_LOG(trace,
               "HlsServer(%d)::Send piece data to player for channel(%s), segment id(%ld), piece "
               "index(%d/%d), size(%d/%d), result(%s), to(%s)",
               __LINE__, channel.id().c_str(), static_cast<long>(segmentId), notify.nextPiece + 1, pieceCount,
               static_cast<int>(written), static_cast<int>(pieceBytes), notify.isOpen() ? "OK" : "FAILED",
               notify.peer().c_str());
    // Advances even when nothing was written, as for a piece that lies wholly before the requested
    // range.
    ++notify.nextPiece;
    offset += std::max<int32_t>(pieceSize, 0);
  }
  // Pieces are missing and the range is not yet filled, so the entry stays for the next
  // onChannelData(). Past this point the answer is complete and gets finished.
  if (notify.nextPiece < pieceCount && !notify.complete()) return true;

  const bool ended = notify.finish();
  ENGINE_LOG(trace,
             "HlsServer(%d)::Send end of piece(s) to player %s for channel(%s), segment id(%ld), "
             "size(%d) piece index(%d/%d)",
             __LINE__, ended ? "OK" : "FAILED", channel.id().c_str(), static_cast<long>(segmentId),
             segment != nullptr ? segment->size : 0, pieceIndex + 1, pieceCount);
  notify.nextPiece = 0;
  notify.bytesSent = 0;
  return false;
}

}  // namespace core::entrance
