#include "engine/logic/base/open_pipeline.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/log.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/context.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/core/supernode/gslb_answer.h"
#include "engine/core/supernode/meta.h"
#include "engine/core/supernode/saturating.h"
#include "engine/core/supernode/url.h"

namespace logic::base {

OpenPipeline::OpenPipeline(core::supernode::Context& context, core::supernode::MetaData& meta,
                           core::supernode::Enviroment& environment, const std::string& channelUrl)
    : context_(context), meta_(meta), environment_(environment), channelUrl_(channelUrl) {}

const char* OpenPipeline::kindName() const { return core::common::channelTypeName(meta_.type); }

const char* OpenPipeline::channelId() const { return meta_.channelId.c_str(); }

void OpenPipeline::begin() {
  gslbTryTimes_ = 0;
  metaTryTimes_ = 0;
  gslbReloadTimes_ = 0;
  gslbServerResponseCode_ = 0;
  gslbServerErrorCode_ = -1;
  checksumServerResponseCode_ = 0;
  metaServerResponseCode_ = 0;
  answer_.answered = false;
  answer_.code = 0;
  lastFailure_ = TryFailure();
}

void OpenPipeline::detectMetaMode(const json::Value& params, core::common::ChannelKind kind, const std::string& path) {
  if (params.isMember("direct")) {
    directMetaMode_ = params.get("direct").asBool();
  } else if (kind == core::common::ChannelKind::kLive || kind == core::common::ChannelKind::kDownload) {
    directMetaMode_ = false;
  } else {
    directMetaMode_ = path.size() >= 6 && core::common::endsWith(path, ".m3u8");
  }
  meta_.direct = directMetaMode_;
}

void OpenPipeline::setGslbUrls(const std::string& requestUrl, const std::string& encryptUrl) {
  gslbRequestUrl_ = requestUrl;
  gslbEncryptUrl_ = encryptUrl;
}

void OpenPipeline::assumeAnswered() {
  gslbServerResponseCode_ = 200;
  gslbServerErrorCode_ = 0;
}

void OpenPipeline::chooseServerAddress(const std::string& host) {
  environment_.fallbackAddressForTry(host, gslbTryTimes_, serverAddressOverride_);
}

bool OpenPipeline::readGslbAnswer(const std::string& body, const std::string& requestUrl, int64_t now) {
  return takeGslbAnswer(core::supernode::readGslbAnswerText(body, environment_.gslbLimits), body.size(), requestUrl,
                        now);
}

bool OpenPipeline::takeGslbAnswer(core::supernode::GslbAnswerText read, size_t size, const std::string& requestUrl,
                                  int64_t now) {
  int32_t code = 0;
  serverTimeAsked_ = false;
  json::Value& answer = read.document;
  const int bodySize = static_cast<int>(std::min<size_t>(size, INT32_MAX));
  if (!read.read || answer.type() != json::objectValue) {
    const std::string details = read.read ? std::string("not an object") : read.errors;
    ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Gslb response failed, details(%s), url(%s), channel(%s), size(%d)",
               __LINE__, kindName(), details.c_str(), requestUrl.c_str(), channelId(), bodySize);
    code = kGslbErrorNotJson;
  } else {
    if (directMetaMode_) {
      answer["ercode"] = 0;
      answer["errinfo"] = "Direct Meta";
    }
    gslbServerErrorCode_ = answer.get("ercode").asInt();
    gslbServerErrorDetails_ = answer.get("errinfo").asString();
    gslbLoadTime_ = now;
    const int64_t forceGslb = answer.get("forcegslb").asInt64();
    gslbReloadInterval_ = forceGslb < 121 ? kMinGslbReloadInterval
                                          : core::supernode::mulSaturating<int64_t>(forceGslb, core::common::kMicrosPerSecond);
    serverTimeAsked_ = gslbServerErrorCode_ == 424 || gslbServerErrorCode_ == 428;

    // The answer is moved in: an answer of many nodes is never copied.
    context_.loadGslbResponse(std::move(answer), false);
    environment_.syncClientGeo(context_);

    const json::Value& nodes = context_.gslbData.get("nodelist");
    const bool hasNodes = nodes.type() == json::arrayValue && nodes.size() > 0;
    if (directMetaMode_) {
      buildDirectNodeList();
    } else {
      meta_.metaUrl = context_.gslbData.get("location").asString();
      if (meta_.metaUrl.empty() && hasNodes) meta_.metaUrl = nodes[0].get("location").asString();
    }
    ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Gslb responsed, error code(%d), details(%s), url(%s), channel(%s)",
               __LINE__, kindName(), gslbServerErrorCode_, gslbServerErrorDetails_.c_str(), meta_.metaUrl.c_str(),
               channelId());
    if (!directMetaMode_ && read.listedNodes > 0) {
      // One line for the list, however long: its nodes are in the state
      // reply.
      ENGINE_LOG(info, "logic::base::Channel(%d)::[%s]Gslb cdn node(s) %zu, kept %u, channel(%s)", __LINE__, kindName(),
                 read.listedNodes, hasNodes ? nodes.size() : 0u, channelId());
    }
    if (!meta_.metaUrl.empty()) return true;
    ENGINE_LOG(error,
               "logic::base::Channel(%d)::[%s]Gslb response failed, no k7 meta url location, url(%s), channel(%s), "
               "size(%d)",
               __LINE__, kindName(), requestUrl.c_str(), channelId(), bodySize);
    code = kGslbErrorNoMetaUrl;
  }
  if (gslbServerErrorCode_ < 1) gslbServerErrorCode_ = code;
  return false;
}

void OpenPipeline::buildDirectNodeList() {
  if (redirectMode_) {
    meta_.metaUrl = channelUrl_;
  } else {
    core::supernode::Url direct;
    direct.parse(channelUrl_);
    auto m3v = direct.query.find("m3v");
    if (m3v != direct.query.end() && !m3v->second.empty() && m3v->second != "0") {
      meta_.metaUrl = channelUrl_;
    } else {
      direct.query["m3v"] = environment_.defaultGslbM3v;
      meta_.metaUrl = direct.toString();
    }
  }
  json::Value primary(json::objectValue);
  primary["name"] = "PRIMARY";
  // The key is spelled so on purpose: peers and transports read it so.
  primary["localtion"] = meta_.metaUrl;
  json::Value nodes(json::arrayValue);
  nodes.append(primary);
  if (context_.gslbData.type() != json::objectValue) context_.gslbData = json::Value(json::objectValue);
  context_.gslbData["nodelist"] = nodes;
}

bool OpenPipeline::readMeta(const std::string& body, int64_t loadDuration, const std::string& url, int64_t now,
                            std::string* refusal) {
  const bool read = core::supernode::MetaData::looksLikePlaylist(body) &&
                    meta_.parseM3u8(body, loadDuration, true, environment_.playlistLimits, refusal);
  return takeMeta(read, body.size(), url, now);
}

bool OpenPipeline::takeMeta(bool read, size_t bodySize, const std::string& url, int64_t now) {
  const int size = static_cast<int>(std::min<size_t>(bodySize, INT32_MAX));
  if (!read) {
    ENGINE_LOG(error, "logic::base::Channel(%d)::[%s]Parse hls meta response failed, url(%s), channel(%s), size(%d)",
               __LINE__, kindName(), url.c_str(), channelId(), size);
    return false;
  }
  ENGINE_LOG(info,
             "logic::base::Channel(%d)::[%s]Parsed file meta response OK, %d segment(s), duration %ld msec, data size "
             "%ld byte(s), url(%s), channel(%s), size(%d)",
             __LINE__, kindName(), static_cast<int>(meta_.segments.size()), static_cast<long>(meta_.totalDuration),
             static_cast<long>(meta_.totalSize), url.c_str(), channelId(), size);
  metaLoadTime_ = metaLastLoadTime_ = now;

  if (directMetaMode_) {
    const size_t count = std::min(meta_.backupUrls.size(), static_cast<size_t>(std::max(meta_.backupPathCount, 0)));
    json::Value& nodes = context_.gslbData["nodelist"];
    for (size_t i = 0; i < count; ++i) {
      core::supernode::Url slave;
      slave.parse(meta_.backupUrls[i]);
      slave.path = "/slave.m3u8";
      slave.query.clear();
      slave.query["__ozm_attach__"] = core::common::toString(static_cast<int>(i));
      json::Value node(json::objectValue);
      node["name"] = core::common::format("SLAVE-%d", static_cast<int>(i + 1));
      node["location"] = slave.toString();
      nodes.append(node);
    }
  }
  return true;
}

bool OpenPipeline::refusesMeta(std::string& text, std::string& body) const {
  struct Form {
    const char* tag;
    const char* text;
    const char* body;
  };
  static constexpr Form kForms[] = {
      {"#EXT-X-STREAM-INF", "Master Playlist Not Supported",
       "a master playlist (#EXT-X-STREAM-INF): play one of the media playlists it names"},
      {"#EXT-X-I-FRAME-STREAM-INF", "Master Playlist Not Supported",
       "a master playlist (#EXT-X-I-FRAME-STREAM-INF): play one of the media playlists it names"},
      {"#EXT-X-MAP", "Playlist With EXT-X-MAP Not Supported",
       "segments with an initialisation section (#EXT-X-MAP, fragmented MP4): only MPEG-TS segments play"},
      {"#EXT-X-KEY", "Encrypted Playlist Not Supported", "encrypted segments (#EXT-X-KEY)"},
      {"#EXT-X-BYTERANGE", "Playlist With EXT-X-BYTERANGE Not Supported",
       "segments that are byte ranges of one file (#EXT-X-BYTERANGE)"},
  };
  for (const Form& form : kForms) {
    if (meta_.unsupportedTag != form.tag) continue;
    text = form.text;
    body = std::string("Unsupported playlist: ") + form.body;
    return true;
  }
  return false;
}

void OpenPipeline::countMetaLoad(int64_t now) {
  ++metaLoadCount_;
  metaLastLoadTime_ = now;
}

void OpenPipeline::rotateMetaNode() {
  if (directMetaMode_) return;
  const std::string next = nextNode(context_.gslbData.get("nodelist"), metaTryTimes_, meta_.metaUrl);
  if (!next.empty()) meta_.metaUrl = next;
}

std::string OpenPipeline::nextNode(const json::Value& nodes, int32_t tries, const std::string& current) {
  const uint32_t count = nodes.type() == json::arrayValue ? nodes.size() : 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t index = (static_cast<uint32_t>(tries) % count + k) % count;
    std::string location = nodes[static_cast<int>(index)].get("location").asString();
    if (!location.empty() && location != current) return location;
  }
  return std::string();
}

void OpenPipeline::recordFailure(int32_t status, const std::string& cause, bool timedOut, bool definite) {
  lastFailure_.status = status;
  lastFailure_.cause = cause;
  lastFailure_.timedOut = timedOut;
  lastFailure_.definite = definite;
}

void OpenPipeline::recordAnswer(int32_t status, const std::string& text, std::string body) {
  answer_.answered = true;
  answer_.code = status;
  answer_.details = text;
  // Moved, never copied: a whole on-demand playlist is megabytes (a
  // conditional of the text and the moved body would copy it).
  if (body.empty()) body = text;
  answer_.content = std::make_shared<const std::string>(std::move(body));
  answer_.type = "text/plain";
  fillContentType();
}

void OpenPipeline::fillContentType() {
  if (answer_.code != 200) return;
  // A real-time stream answers with the SDP of its tracks.
  if (meta_.type == core::common::ChannelKind::kStream)
    answer_.type = "application/sdp";
  else
    answer_.type = context_.debug ? "text/plain" : "application/x-mpegURL";
}

}  // namespace logic::base
