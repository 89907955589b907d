// The channel's state reports: the full diagnostic object of the state
// routes and the manager's channel list, and the short and long objects of
// the older task format. The key names and the fixed values are part of the
// local API (clients read them), misspellings included.
//
// Every text of a report passes through the log's redaction of secret query
// values first: the load-balancing URLs carry signatures ("key", "tm") and
// node URLs may carry tokens.
#include "engine/logic/base/channel.h"

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/logic/base/manager.h"
#include "engine/logic/base/peer.h"
#include "engine/protocol/base/session.h"

namespace logic::base {
namespace {

// Segments listed from the player's segment on when the caller gives no
// length (ms).
constexpr int64_t kDefaultStateDuration = 300'000;

// The fixed values of the task format.
constexpr int64_t kLiveTaskSize = 888888888;

// "%2d:%2d:%2d.0" of a span of µs (hours, minutes, seconds).
std::string stateSpanText(int64_t micros) {
  // A negative span counts as zero, so no minus sign appears. Only the minutes wrap at 60; hours
  // run on past 24. 3723 s gives " 1: 2: 3.0" and 90000 s gives "25: 0: 0.0". Fractions of a
  // second are dropped, and the digit after the point is a fixed 0.
  const int64_t seconds = micros > 0 ? micros / core::common::kMicrosPerSecond : 0;
  return core::common::format("%2d:%2d:%2d.%d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                              static_cast<int>(seconds % 60), 0);
}

// Replaces the values of secret query items in every text of a value.
void redactStateTexts(json::Value& value) {
  // Walks arrays and objects recursively and changes the texts in place. Member names are not
  // looked at, and numbers, booleans and nulls fall through to the default.
  switch (value.type()) {
    case json::stringValue:
      // A text without "=" cannot hold a query item with a value, so it is skipped without
      // building a new string.
      if (value.asString().find('=') != std::string::npos) value = core::common::redactSecrets(value.asString());
      break;
    case json::arrayValue:
    case json::objectValue:
      for (json::Value& item : value) redactStateTexts(item);
      break;
    default:
      break;
  }
}

// The task objects subtract this number from all received bytes to get their peer-to-peer share,
// so whatever did not come over the CDN protocol counts as peer-to-peer.
int64_t cdnReceiveBytes(const StatData& stat) {
  return stat.protocols[static_cast<size_t>(core::common::kProtocolCdn)].receiveBytes;
}

}  // namespace

// Fills the caller's object key by key: first the flat values, which are present for every option,
// then the nested parts the options ask for. "simple" leaves out the nested details, "gslb" adds
// the stored answer, and the other two choose which segments are listed. The options may be texts,
// as the state routes take them from a query.
void Channel::stateJson(const json::Value& options, json::Value& out) const {
  const bool simple = options.get("simple").asBool();
  const bool withGslb = options.get("gslb").asBool();
  const bool fromPlayer = options.get("segmentStartWithPlayer").asBool();
  int64_t maxDuration = options.get("maxDuration").asInt64();
  // The default applies only to a listing that starts at the player: 300'000 ms covers 30 segments
  // of 10 s. Without that start a length below 1 is passed on unchanged, and the listing then runs
  // over the whole playlist.
  if (maxDuration < 1 && fromPlayer) maxDuration = kDefaultStateDuration;

  const OpenPipeline& open = pipeline_;
  const core::supernode::MetaData& meta = store_.meta();
  const SegmentStore::PlayerSkip& skip = store_.skip();
  const OpenPipeline::Answer& reply = open.answer();

  out["id"] = id_;
  out["type"] = typeName();
  out["opened"] = opened_;
  out["paused"] = paused_;
  out["groupType"] = groupType_;
  out["redirectMode"] = open.redirectMode();
  out["directMetaMode"] = open.directMetaMode();
  out["playerHistoryKey"] = playerHistoryKey_;
  out["icpCode"] = static_cast<int32_t>(icpCode_);
  out["channelUrl"] = meta.sourceUrl;
  out["channelPlayUrl"] = core::common::format(
      "/play?debug=%d&mcdn=%d&enc=base64&ext=m3u8&url=%s", context_.debug ? 1 : 0, context_.cdnMultiRequest ? 1 : 0,
      core::common::urlEncode(core::common::base64Encode(meta.sourceUrl)).c_str());
  out["gslbRequestUrl"] = open.gslbRequestUrl();
  out["gslbEncryptUrl"] = open.gslbEncryptUrl();
  out["createTime"] = createTime_;
  out["openTime"] = openTime_;
  out["activeTime"] = activeTime_;
  out["urlTagTime"] = urlTagTime_;
  out["gslbTryTimes"] = open.gslbTryTimes();
  out["metaTryTimes"] = open.metaTryTimes();
  out["gslbServerResponseCode"] = open.gslbServerResponseCode();
  out["gslbServerErrorCode"] = open.gslbServerErrorCode();
  out["gslbServerErrorDetails"] = open.gslbServerErrorDetails();
  out["checksumServerResponseCode"] = open.checksumServerResponseCode();
  out["metaServerResponseCode"] = open.metaServerResponseCode();
  out["channelOpenedTime"] = channelOpenedTime_;
  out["maxSleepTime"] = maxSleepTime_;
  out["playerFlushTime"] = playerFlushTime_;
  out["playerFlushInterval"] = playerFlushInterval_;
  out["playerFlushMaxInterval"] = playerFlushMaxInterval_;
  out["playerInitialPosition"] = playerInitialPosition_;
  out["playerSkipPosition"] = skip.position;
  out["playerSkipDuration"] = skip.duration;
  out["playerSkipBeginSegmentId"] = skip.beginSegmentId;
  out["playerSkipEndSegmentId"] = skip.endSegmentId;
  out["playerSkipInitSegmentId"] = skip.initSegmentId;
  out["playerSegmentId"] = store_.playerSegmentId();
  out["urgentSegmentId"] = store_.urgentSegmentId();
  out["urgentSegmentEndId"] = store_.urgentSegmentEndId();
  out["urgentIncompleteCount"] = store_.urgentIncompleteCount();
  out["otherPeerRequestCount"] = otherPeerRequestCount_;
  out["completedSegmentId"] = store_.completedSegmentId();
  out["downloadedRate"] = stat_.urgentReceiveSpeed;
  out["lastDownloadedRate"] = stat_.lastReceiveSpeed;
  out["downloadedDuration"] = stat_.downloadedDuration;
  out["downloadedPercent"] = stat_.downloadedPercent;
  out["totalDuration"] = meta.totalDuration;
  out["mediaStartTime"] = mediaStartTime_;
  out["metaResponseCode"] = reply.code;
  out["metaResponseDetails"] = reply.details;
  out["metaResponseType"] = reply.type;
  out["peerReceiveTimeout"] = peerReceiveTimeout_;
  out["gslbReloadInterval"] = open.gslbReloadInterval();
  out["gslbLoadTime"] = open.gslbLoadTime();
  out["gslbReloadTimes"] = open.gslbReloadTimes();
  // Load times below 1 mean the step has not happened, and -1 tells that apart from a step that
  // took no time. Otherwise this is the span from the opening to the answer, in µs.
  out["gslbConsumedTime"] = open.gslbLoadTime() < 1 ? int64_t{-1} : open.gslbLoadTime() - openTime_;
  out["checksumLoadTime"] = open.checksumLoadTime();
  out["metaLoadTime"] = open.metaLoadTime();
  out["metaLastLoadTime"] = open.metaLastLoadTime();
  // The playlist step is timed from the end of the step before it. Opened at T, answered at T +
  // 1'000'000 and loaded at T + 3'500'000 gives 2'500'000, not 3'500'000. If no gslb answer was
  // loaded, the opening is the base.
  const int64_t metaBase = open.gslbLoadTime() >= 1 ? open.gslbLoadTime() : openTime_;
  out["metaConsumedTime"] = open.metaLoadTime() < 1 ? int64_t{-1} : open.metaLoadTime() - metaBase;
  out["metaReloadTimes"] = open.metaLoadCount();
  const int64_t firstSegment = store_.firstSegmentLoadTime();
  out["firstSegmentLoadTime"] = firstSegment;
  // Counts from the playlist's load, so the three consumed times follow one another without
  // overlapping.
  out["firstSegmentConsumedTime"] = firstSegment < 1 ? int64_t{-1} : firstSegment - open.metaLoadTime();
  if (withGslb) out["gslbData"] = context_.gslbData;

  // The nested objects grow with the playlist and the number of peers; "simple" keeps a report
  // small for callers that need only the flat values.
  if (!simple) {
    context_.toJson(out["context"]);
    stat_.stateJson(out["statData"]);
    // A start of -1 lists from the first segment. With "segmentStartWithPlayer" the listing starts
    // at the urgent segment, which a player read sets together with the player's segment.
    meta.toJson(fromPlayer ? store_.urgentSegmentId() : -1, maxDuration, options, out["metaData"]);
    traffic_.toJson(out["reportTraffic"]);
    const std::pair<const char*, const PeerSet::List*> lists[] = {{"stablePeers", &peers_.stable()},
                                                                  {"otherPeers", &peers_.others()}};
    for (const auto& [name, list] : lists) {
      json::Value& entries = out[name];
      // Set to an array before the loop, so that a channel without peers reports an empty list and
      // not a null.
      entries = json::Value(json::arrayValue);
      // The append returns the new entry inside the array, and the peer writes its fields straight
      // into it.
      for (const std::shared_ptr<Peer>& peer : *list) peer->stateJson(entries.append(json::Value(json::objectValue)));
    }
  }
  // Has to stay the last step: it walks what is in the object at this moment, so a text added
  // after it would go out with its secrets.
  redactStateTexts(out);
}

// The short task object. Only the identifiers, sizes, rates, durations and the ratio come from the
// channel. The progress, buffer, player count and connection values are constants that keep the
// format complete and say nothing about the channel's real state.
void Channel::taskStateJson(const json::Value& options, json::Value& out) const {
  (void)options;
  const core::supernode::MetaData& meta = store_.meta();
  const int64_t cdnBytes = cdnReceiveBytes(stat_);
  out["name"] = "";
  out["filename"] = meta.channelId;
  out["taskid"] = taskId_;
  out["url"] = meta.metaUrl;
  out["url_id"] = id_;
  out["pp_rid"] = context_.p2pPeerId;
  out["group_rid"] = meta.p2pGroupId;
  // Only a video on demand has a total to report; the other channel types get the fixed size.
  out["total_size"] = meta.type == kVod ? meta.totalSize : kLiveTaskSize;
  out["playing"] = true;
  out["player_count"] = 1;
  out["download_rate"] = stat_.urgentReceiveSpeed;
  out["last_download_rate"] = stat_.lastReceiveSpeed;
  out["download_duration"] = stat_.downloadedDuration;
  out["total_duration"] = meta.totalDuration;
  out["buffer_progress"] = 90;
  out["buffered_bytes"] = 10000;
  out["predownload_progress"] = 0;
  out["progress"] = 80;
  out["expire_time"] = 0;
  out["connecion_count"] = 0;
  out["connection_state"] = "stopped";
  out["total_cdn_size"] = cdnBytes;
  // With 3000 bytes received, 1000 of them over the CDN protocol, this gives 2000.
  out["total_p2p_size"] = stat_.totalReceiveBytes - cdnBytes;
  out["p2p_percent"] = stat_.shareReceiveRatio;
  redactStateTexts(out);
}

// The long task object, also used for each entry of the manager's resource list. It does not
// extend the short one: several shared keys get other values here, such as "url_id" and "pp_rid",
// which both carry the group id. It may be called again on the same object, since each key and
// list is set anew.
void Channel::taskStateJsonFull(json::Value& out) const {
  const core::supernode::MetaData& meta = store_.meta();
  const OpenPipeline& open = pipeline_;
  // Read once, so that the two spans computed from it below agree.
  const int64_t now = core::common::getTimeMicros();
  const int64_t cdnBytes = cdnReceiveBytes(stat_);
  // Whole seconds, rounded towards zero; a time that was never set stays 0.
  const auto seconds = [](int64_t micros) { return micros / core::common::kMicrosPerSecond; };

  out["name"] = id_;
  out["filename"] = "";
  out["taskid"] = taskId_;
  out["url"] = open.gslbRequestUrl();
  out["url_id"] = meta.p2pGroupId;
  out["pp_rid"] = meta.p2pGroupId;
  out["group_rid"] = meta.p2pGroupId;
  out["total_size"] = 0;
  out["playing"] = opened_;
  out["player_count"] = 0;
  out["download_rate"] = stat_.urgentReceiveSpeed;
  out["buffer_progress"] = 0;
  out["predownload_progress"] = 0;
  out["progress"] = 0;
  out["expire_time"] = 0;
  out["started"] = true;
  // Both keys are written twice: the later value stands.
  out["playing"] = open.answer().answered;
  // The number of channels in the manager's table, not of this channel's sessions, so the entries
  // of one report show the same number.
  out["session_count"] = static_cast<uint32_t>(manager_.channels().size());
  // Replaces the task id written above with the channel's id. The task id itself is still found
  // under "task_id" of "info".
  out["taskid"] = id_;
  out["force_cdn_download"] = false;
  out["mirror_position"] = 0;
  out["failed_count"] = 0;
  out["client_count"] = 0;
  out["create_time"] = seconds(createTime_);
  out["destory_time"] = 0;
  out["start_time"] = seconds(mediaStartTime_);
  out["stop_time"] = 0;
  out["active_time"] = seconds(activeTime_);
  out["start_play_time"] = stateSpanText(now - activeTime_);
  out["elapsed_active_time"] = stateSpanText(now - activeTime_);

  json::Value& info = out["info"];
  // A new object drops whatever an earlier call left here when the caller reuses its output.
  info = json::Value(json::objectValue);
  info["task_id"] = taskId_;
  info["name"] = "";
  info["type"] = typeName();
  info["filename"] = "";
  info["rid"] = meta.p2pGroupId;
  info["request"] = meta.sourceUrl;
  info["url"] = meta.baseUrl;
  info["url_id"] = "";
  info["range_type"] = "";
  // Bytes per millisecond in whole numbers: 4'000'000 bytes over 400'000 ms gives 10, and anything
  // under one byte per millisecond gives 0. The test for zero avoids a division by zero before a
  // playlist is loaded.
  info["data_rate"] = meta.totalDuration != 0 ? meta.totalSize / meta.totalDuration : int64_t{0};
  info["piece_length"] = 0;
  info["block_size"] = 0;
  info["total_size"] = meta.totalSize;
  info["num_pieces"] = 0;
  info["first_piece"] = 0;
  json::Value mirror(json::objectValue);
  mirror["url"] = open.gslbRequestUrl();
  // The list holds exactly one mirror, the gslb request URL, even when that URL is empty.
  info["dispatch_mirrors"] = json::Value(json::arrayValue);
  info["dispatch_mirrors"].append(mirror);

  json::Value& slices = info["m3u"]["slices"];
  slices = json::Value(json::arrayValue);
  // Lists at most three segments, from the urgent one on. With ids 0 to 39 and the urgent segment
  // at 5 these are 5, 6 and 7; near the end of the playlist there are fewer.
  for (const core::supernode::MetaSegment& segment : meta.segments) {
    if (slices.size() >= 3) break;
    if (segment.id < store_.urgentSegmentId()) continue;
    json::Value& slice = slices.append(json::Value(json::objectValue));
    slice["m3u_download_time"] = segment.parseTag / 1000;
    // The span is not positive while a segment has received nothing or its last receipt is not
    // later than its start; it is then shown as 0.
    const int64_t receiving = segment.lastReceiveTime - segment.startReceiveTime;
    slice["data_download_time"] = receiving > 0 ? receiving / 1000 : int64_t{0};
    // Segment durations are in milliseconds and this key is in seconds: 10'000 becomes 10.
    slice["duration"] = segment.duration / 1000;
    slice["size"] = segment.size;
  }
  info["buffered_bytes"] = stat_.totalReceiveBytes - stat_.totalPlayedBytes;

  json::Value& stats = info["stats"];
  stats = json::Value(json::objectValue);
  // The "total" or "download" key and the "payload" key of a pair are filled from the same
  // counter, because the channel keeps no separate payload count.
  stats["total_payload_size"] = stat_.totalReceiveBytes;
  stats["payload_play_state"] = stat_.totalReceiveBytes;
  stats["total_play_size"] = stat_.totalPlayedBytes;
  stats["download_slices"] = stat_.totalReceivePieces;
  stats["payload_slices"] = stat_.totalReceivePieces;
  stats["download_duration"] = stat_.totalReceiveDuration / 1000;
  stats["payload_duration"] = stat_.totalReceiveDuration / 1000;
  stats["total_send_slices"] = stat_.totalPlayedPieces;
  stats["total_send_duration"] = stat_.totalPlayedDuration / 1000;
  stats["total_payload_cdn_size"] = cdnBytes;
  stats["total_payload_p2p_size"] = stat_.totalReceiveBytes - cdnBytes;
  stats["p2p_percent"] = stat_.shareReceiveRatio;
  // Only the first number is real, the segment id; the format's other two places are fixed zeros.
  // The player at segment 5 reads "(5,0,0)".
  stats["current_position"] = core::common::format("(%ld,%d,%d)", static_cast<long>(store_.playerSegmentId()), 0, 0);
  stats["cursor"] = core::common::format("(%ld,%d,%d)", static_cast<long>(store_.completedSegmentId()), 0, 0);
  stats["clients"] = json::Value(json::arrayValue);
  json::Value& connections = stats["pp"]["connections"];
  connections = json::Value(json::arrayValue);
  // Stable peers are listed as "cdn" connections. Their session's id is read as the node URL, and
  // its host becomes the address.
  for (const std::shared_ptr<Peer>& peer : peers_.stable()) {
    core::supernode::Url remote;
    // A peer without a session is still listed, with an empty text parsed in place of the URL.
    remote.parse(peer->session ? peer->session->id : std::string());
    json::Value& entry = connections.append(json::Value(json::objectValue));
    entry["type"] = "cdn";
    entry["url"] = remote.toString();
    entry["address"] = remote.host;
    entry["download_rate"] = peer->lastReceiveSpeed;
    // The peer record keeps no send speed of its own.
    entry["upload_rate"] = int64_t{0};
  }
  // The other peers have no node URL, so the session's address fills both keys and the protocol's
  // name is the type. The version shown is the local engine's, not one the peer has sent.
  for (const std::shared_ptr<Peer>& peer : peers_.others()) {
    const std::string address = peer->session ? peer->session->address : std::string();
    json::Value& entry = connections.append(json::Value(json::objectValue));
    entry["type"] = peer->session ? peer->session->protocolName() : "peer";
    entry["url"] = address;
    entry["address"] = address;
    entry["download_rate"] = peer->lastReceiveSpeed;
    entry["upload_rate"] = int64_t{0};
    entry["peer_version"] = core::supernode::Enviroment::versionText();
    entry["peer_appid"] = 0;
  }

  info["prelimiary_mirrors"] = json::Value(json::arrayValue);
  json::Value& mirrors = info["mirrors"];
  mirrors = json::Value(json::arrayValue);
  // One mirror for each stable peer, in the same order as its entry under "connections"; without a
  // session both texts are empty.
  for (const std::shared_ptr<Peer>& peer : peers_.stable()) {
    json::Value& entry = mirrors.append(json::Value(json::objectValue));
    entry["url"] = peer->session ? peer->session->id : std::string();
    entry["name"] = peer->session ? peer->session->description : std::string();
  }
  json::Value& params = info["params"];
  params = json::Value(json::objectValue);
  params["isp_id"] = context_.isp;
  params["live_shift_time"] = 0;
  params["dispatch_update_interval"] = open.gslbReloadInterval();
  params["external_ip"] = "";
  params["geo"] = context_.geo;
  // Runs after the mirrors and connections are in place, since their node URLs need the redaction
  // as much as the request URL does.
  redactStateTexts(out);
}

}  // namespace logic::base
