#include "engine/core/supernode/enviroment.h"

#include <cstring>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/log.h"
#include "engine/core/common/name_resolver.h"
#include "engine/core/common/network.h"
#include "engine/core/common/random.h"
#include "engine/core/common/system_stats.h"
#include "engine/core/common/text.h"
#include "engine/core/supernode/context.h"

namespace core::supernode {

namespace {

constexpr const char* kRoleNames[Enviroment::kServiceRoleCount] = {
    "support", "selector", "report", "tracker", "playLog",
    "api", "platformApi", "liveGslb", "gslb", "speedTestGslb",
};

// The built-in root-domain families; their hosts never resolve.
constexpr const char* kBuiltInRootDomains[] = {"family-a.invalid", "family-b.invalid"};

const char* kMissingMac = "00-00-00-00-00-00";

std::string placeholderHost(int role) {
  return core::common::toLowerCopy(kRoleNames[role]) + ".service.invalid";
}

int roleByName(const std::string& name) {
  for (int role = 0; role < Enviroment::kServiceRoleCount; ++role)
    if (name == kRoleNames[role]) return role;
  return -1;
}

// The bounds of the user-information part ("user:secret@") of a URL's
// authority; false when it has none.
bool findUserInfo(const std::string& url, size_t& begin, size_t& end) {
  const size_t marker = url.find("://");
  begin = marker == std::string::npos ? 0 : marker + 3;
  size_t authorityEnd = url.find_first_of("/?#", begin);
  if (authorityEnd == std::string::npos) authorityEnd = url.size();
  const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at == std::string::npos || at < begin || at >= authorityEnd) return false;
  end = at + 1;
  return true;
}

std::string withoutUserInfo(const std::string& url) {
  size_t begin = 0, end = 0;
  if (!findUserInfo(url, begin, end)) return url;
  return url.substr(0, begin) + url.substr(end);
}

std::string redactUserInfo(const std::string& url) {
  size_t begin = 0, end = 0;
  if (!findUserInfo(url, begin, end)) return url;
  return url.substr(0, begin) + "***@" + url.substr(end);
}

// Comma-separated addresses from a text or an array of texts, trimmed, empty
// items left out, joined by ",".
std::string addressList(const json::Value& setting) {
  std::vector<std::string> items;
  const auto add = [&items](const std::string& text) {
    std::vector<std::string> pieces;
    core::common::splitToVector(text, pieces, ',');
    items.insert(items.end(), pieces.begin(), pieces.end());
  };
  if (setting.type() == json::arrayValue) {
    for (const json::Value& item : setting) add(item.asString());
  } else {
    add(setting.asString());
  }
  std::string joined;
  for (std::string& item : items) {
    core::common::trim(item);
    if (item.empty()) continue;
    if (!joined.empty()) joined += ',';
    joined += item;
  }
  return joined;
}

}  // namespace

Enviroment::Enviroment() : moduleVersion(moduleVersionText()) {
  const uint32_t seconds = static_cast<uint32_t>(core::common::getTimeMicros() / 1'000'000);
  moduleId = core::common::format("%08x%08x%08x%08x", core::common::randomU32(), core::common::randomU32(),
                                  core::common::randomU32(), seconds);
  for (int role = 0; role < kServiceRoleCount; ++role) defaultHosts_[role] = placeholderHost(role);
}

Enviroment::~Enviroment() = default;

std::string Enviroment::versionText() {
  return core::common::format("%d.%d.%d", kVersionMajor, kVersionMinor, kVersionPatch);
}

int32_t Enviroment::versionNumber() { return kVersionMajor * 1000 + kVersionMinor * 100 + kVersionPatch; }

std::string Enviroment::moduleVersionText() { return "OZM-" + versionText(); }

void Enviroment::load(const json::Value& config) {
  const auto has = [&](const char* key) { return config.isMember(key); };
  const auto text = [&](const char* key, std::string& field) {
    if (has(key)) field = config.get(key).asString();
  };
  const auto flag = [&](const char* key, bool& field) {
    if (has(key)) field = config.get(key).asBool();
  };
  const auto number = [&](const char* key, int32_t& field) {
    if (has(key)) field = config.get(key).asInt();
  };

  if (has("core.envoriment.externalAppPackageName"))
    externalAppPackageName = config.get("core.envoriment.externalAppPackageName").asString();
  else
    externalAppPackageName = core::common::System::getProcessName();
  flag("core.envoriment.rtlStreamEnabled", rtlStreamEnabled);
  flag("core.envoriment.liveStorageMemoryOnly", liveStorageMemoryOnly);
  flag("core.envoriment.vodStorageMemoryOnly", vodStorageMemoryOnly);
  text("core.envoriment.deviceType", deviceType);
  text("core.envoriment.osType", osType);
  text("core.envoriment.rootDomain", rootDomain);
  text("core.envoriment.externalAppId", externalAppId);
  text("core.envoriment.externalAppVersion", externalAppVersion);
  text("core.envoriment.externalAppChannel", externalAppChannel);
  number("core.envoriment.specialPlayerTimeOffset", specialPlayerTimeOffset);
  number("core.envoriment.specialPlayerTimeLimit", specialPlayerTimeLimit);
  if (has("core.envoriment.globalProxyUrl")) setGlobalProxy(config.get("core.envoriment.globalProxyUrl").asString());
  text("core.envoriment.defaultGslbTss", defaultGslbTss);
  text("core.envoriment.defaultGslbM3v", defaultGslbM3v);
  text("core.envoriment.defaultGslbExpect", defaultGslbExpect);
  flag("core.envoriment.protocolRtmfpDisabled", protocolRtmfpDisabled);
  flag("core.envoriment.protocolWebsocketDisabled", protocolWebsocketDisabled);
  flag("core.envoriment.protocolWebrtcDisabled", protocolWebrtcDisabled);
  playlistLimits = PlaylistLimits();
  if (has(PlaylistLimits::kMaxBytesKey))
    playlistLimits.maxBytes = PlaylistLimits::clampBytes(config.get(PlaylistLimits::kMaxBytesKey).asInt64());
  if (has(PlaylistLimits::kMaxLineLengthKey))
    playlistLimits.maxLineLength =
        PlaylistLimits::clampLineLength(config.get(PlaylistLimits::kMaxLineLengthKey).asInt64());
  if (has(PlaylistLimits::kMaxSegmentsKey))
    playlistLimits.maxSegments = PlaylistLimits::clampSegments(config.get(PlaylistLimits::kMaxSegmentsKey).asInt64());
  gslbLimits = GslbLimits();
  if (has(GslbLimits::kMaxBytesKey)) gslbLimits.maxBytes = GslbLimits::clampBytes(config.get(GslbLimits::kMaxBytesKey).asInt64());
  if (has(GslbLimits::kMaxNodesKey)) gslbLimits.maxNodes = GslbLimits::clampNodes(config.get(GslbLimits::kMaxNodesKey).asInt64());

  if (externalAppId.empty() || externalAppId == "0") externalAppId = "1";
  appId = core::common::toInt(externalAppId, appId);

  const bool specialApp = appId == 1 || appId == 2 || (appId >= 2000 && appId <= 2999);
  if (!has("core.envoriment.liveStorageMemoryOnly")) liveStorageMemoryOnly = specialApp || appId == 1000;
  if (!has("core.envoriment.vodStorageMemoryOnly")) vodStorageMemoryOnly = specialApp;

  dataDirectory = config.get("core.data.directory").asString();

  loadServiceHosts(config);
  channelSlots_.fill(ChannelSlot());
}

void Enviroment::loadServiceHosts(const json::Value& config) {
  for (int role = 0; role < kServiceRoleCount; ++role) {
    const std::string key = std::string(kServiceHostKeyPrefix) + kRoleNames[role];
    const std::string host = config.get(key).asString();
    defaultHosts_[role] = host.empty() ? placeholderHost(role) : host;
  }

  // root domain -> role -> alternate host
  std::map<std::string, std::array<std::string, kServiceRoleCount>> families;
  for (const char* domain : kBuiltInRootDomains) {
    auto& family = families[domain];
    for (int role = 0; role < kServiceRoleCount; ++role)
      family[role] = core::common::toLowerCopy(kRoleNames[role]) + "." + domain;
  }
  const size_t prefixLength = strlen(kHostTableKeyPrefix);
  for (auto it = config.begin(); it != config.end(); ++it) {
    const std::string& name = it.memberName();
    if (name.compare(0, prefixLength, kHostTableKeyPrefix) != 0) continue;
    const std::string rest = name.substr(prefixLength);
    const size_t dot = rest.rfind('.');
    const int role = dot == std::string::npos ? -1 : roleByName(rest.substr(dot + 1));
    const std::string host = it->asString();
    if (role < 0 || dot == 0 || host.empty()) {
      ENGINE_LOG(warning, "core::supernode::Enviroment(%d)::Ignore host table setting(%s)", __LINE__, name.c_str());
      continue;
    }
    families[rest.substr(0, dot)][role] = host;
  }

  hostTable_.clear();
  for (const auto& [domain, family] : families) {
    auto& table = hostTable_[domain];
    for (int role = 0; role < kServiceRoleCount; ++role)
      if (!family[role].empty()) table[defaultHosts_[role]] = family[role];
  }

  fallbackServerAddress_ = addressList(config.get(kFallbackServerAddressKey));
}

void Enviroment::cleanup() {
  hostTable_.clear();
  dataCache_.clear();
}

void Enviroment::setGlobalProxy(const std::string& url) {
  std::string scheme, host, directory, path;
  uint16_t port = 0;
  core::common::parseUrl(withoutUserInfo(url), scheme, host, port, directory, path, false);
  const std::string shown = redactUserInfo(url);
  if (port != 65535 && !host.empty() && host != "localhost") {
    globalProxyUrl_ = url;
    globalProxyHost_ = host;
    globalProxyPort_ = port;
    ENGINE_LOG(info, "core::supernode::Enviroment(%d)::Set global proxy to url(%s), host(%s), port(%u)", __LINE__,
               shown.c_str(), host.c_str(), static_cast<unsigned>(port));
  } else {
    globalProxyUrl_.clear();
    globalProxyHost_.clear();
    globalProxyPort_ = 0;
    ENGINE_LOG(info, "core::supernode::Enviroment(%d)::Set global proxy url but invalid(%s), clean", __LINE__,
               shown.c_str());
  }
}

std::string Enviroment::globalProxyUrlForDisplay() const {
  // Credentials come either before the host or as query items ("username",
  // "password").
  return core::common::redactSecrets(redactUserInfo(globalProxyUrl_));
}

bool Enviroment::isMobileNetworkType(int32_t type) { return type == 2 || type == 4 || type == 5 || type == 6; }

void Enviroment::setNetworkType(int32_t type) {
  if (type < 0 || type > 7) return;
  networkType.store(type);
  p2pEnabled = !isMobileNetworkType(type);
  // A new network may answer what the last one did not.
  core::common::networkChanged();
}

bool Enviroment::isMobileNetwork() const { return isMobileNetworkType(networkType.load()); }

bool Enviroment::isAppIdInSpecialRange() const {
  return appId == 1 || appId == 2 || (appId >= 2000 && appId <= 2999);
}

void Enviroment::loadAppParams(const std::map<std::string, std::string>& query) {
  const auto value = [&](const char* key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  };
  const auto replace = [&](const char* key, std::string& field) {
    std::string v = value(key);
    if (!v.empty()) field = std::move(v);
  };
  const auto fillEmpty = [&](const char* key, std::string& field) {
    if (!field.empty()) return;
    std::string v = value(key);
    if (!v.empty()) field = std::move(v);
  };
  replace("app_id", externalAppId);
  replace("app_version", externalAppVersion);
  replace("app_channel", externalAppChannel);
  fillEmpty("hwtype", deviceType);
  fillEmpty("ostype", osType);
}

void Enviroment::syncClientGeo(Context& context) {
  const auto sync = [](std::string& theirs, std::string& ours) {
    if (!theirs.empty())
      ours = theirs;
    else if (!ours.empty())
      theirs = ours;
  };
  sync(context.geo, clientGeo);
  sync(context.geoName, clientGeoName);
  sync(context.clientIp, clientIp);
}

std::string Enviroment::rewriteHost(const std::string& host) const {
  if (rootDomain.empty()) return host;
  auto family = hostTable_.find(rootDomain);
  if (family == hostTable_.end()) return host;
  auto alternate = family->second.find(host);
  return alternate == family->second.end() ? host : alternate->second;
}

const std::string& Enviroment::defaultHost(ServiceRole role) const {
  static const std::string none;
  if (role < 0 || role >= kServiceRoleCount) return none;
  return defaultHosts_[role];
}

std::string Enviroment::serviceHost(ServiceRole role) const { return rewriteHost(defaultHost(role)); }

const char* Enviroment::serviceRoleName(ServiceRole role) {
  if (role < 0 || role >= kServiceRoleCount) return "";
  return kRoleNames[role];
}

bool Enviroment::isPlaceholderHost(const std::string& host) {
  std::string name = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
  while (!name.empty() && name.back() == '.') name.pop_back();
  core::common::toLower(name);
  return name == "invalid" || core::common::endsWith(name, ".invalid");
}

std::string Enviroment::unconfiguredRoles() const {
  std::string names;
  for (int role = 0; role < kServiceRoleCount; ++role) {
    if (isConfigured(static_cast<ServiceRole>(role))) continue;
    if (!names.empty()) names += ", ";
    names += kRoleNames[role];
  }
  return names;
}

std::string Enviroment::fallbackServerAddress(const std::string&) const { return fallbackServerAddress_; }

bool Enviroment::fallbackAddressForTry(const std::string& host, int32_t tries, std::string& address) const {
  std::vector<std::string> items;
  core::common::splitToVector(fallbackServerAddress(host), items, ',', -1, true);
  if (items.empty()) return false;
  if (tries % 4 == 1 || tries % 4 == 2) {
    address = items[core::common::randomU32() % items.size()];
  } else {
    address.clear();
  }
  return true;
}

json::Value Enviroment::defaultGslbAnswer() {
  json::Value answer(json::objectValue);
  answer["remote"] = "";
  answer["geo"] = "CN.1.1.1";
  answer["desc"] = "Default GEO";
  answer["errcode"] = 0;
  answer["errinfo"] = "Default by timeout";
  answer["forcegslb"] = 7200;
  return answer;
}

std::string Enviroment::macAddressList() const {
  std::vector<core::common::NetworkInterface> interfaces;
  core::common::NetworkHelper::listInterfaces(interfaces);
  std::string joined;
  for (const core::common::NetworkInterface& record : interfaces) {
    if (record.physicalAddress.empty() || record.physicalAddress == kMissingMac) continue;
    if (!joined.empty()) joined += ',';
    joined += record.physicalAddress;
  }
  return joined;
}

void Enviroment::cacheData(const std::string& key, const std::string& data) {
  while (dataCache_.size() + 1 > kDataCacheLimit) {
    auto newest = dataCache_.begin();
    for (auto it = dataCache_.begin(); it != dataCache_.end(); ++it)
      if (it->second.time > newest->second.time) newest = it;
    dataCache_.erase(newest);
  }
  CachedData& entry = dataCache_[key];
  entry.time = core::common::getTimeMicros();
  entry.data = data;
}

const CachedData* Enviroment::findCachedData(const std::string& key) const {
  auto it = dataCache_.find(key);
  return it == dataCache_.end() ? nullptr : &it->second;
}

bool Enviroment::eraseCachedData(const std::string& key) { return dataCache_.erase(key) > 0; }

int Enviroment::allocChannelSlot(const std::string& channelId) {
  int index = 0;
  for (int i = 0; i < kChannelSlotCount; ++i) {
    if (channelSlots_[i].inUse == 0) {
      index = i;
      break;
    }
  }
  ChannelSlot& slot = channelSlots_[index];
  slot = ChannelSlot();
  slot.inUse = 1;
  memcpy(slot.channelId, channelId.data(), std::min(channelId.size(), sizeof(slot.channelId)));
  return index;
}

int Enviroment::releaseChannelSlot(const std::string& channelId) {
  const size_t length = std::min(channelId.size(), sizeof(ChannelSlot::channelId));
  for (ChannelSlot& slot : channelSlots_) {
    if (slot.inUse == 0) continue;
    if (memcmp(slot.channelId, channelId.data(), length) != 0) continue;
    if (length < sizeof(slot.channelId) && slot.channelId[length] != '\0') continue;
    slot = ChannelSlot();
    return 1;
  }
  return 0;
}

ChannelSlot* Enviroment::channelSlot(int index) {
  if (index < 0 || index >= kChannelSlotCount) return nullptr;
  return &channelSlots_[index];
}

const ChannelSlot* Enviroment::channelSlot(int index) const {
  if (index < 0 || index >= kChannelSlotCount) return nullptr;
  return &channelSlots_[index];
}

void Enviroment::toJson(json::Value& out) const {
  out["debug"] = debug;
  out["p2pEnabled"] = p2pEnabled;
  out["p2pUploadEnabled"] = p2pUploadEnabled;
  out["rtlStreamEnabled"] = rtlStreamEnabled;
  out["liveStorageMemoryOnly"] = liveStorageMemoryOnly;
  out["vodStorageMemoryOnly"] = vodStorageMemoryOnly;
  out["networkType"] = networkType.load();
  out["externalAppId"] = externalAppId;
  out["externalAppVersion"] = externalAppVersion;
  out["externalAppChannel"] = externalAppChannel;
  out["externalAppPackageName"] = externalAppPackageName;
  out["moduleVersion"] = moduleVersion;
  out["moduleId"] = moduleId;
  out["clientGeo"] = clientGeo;
  out["clientGeoName"] = clientGeoName;
  out["clientIp"] = clientIp;
  out["deviceType"] = deviceType;
  out["osType"] = osType;
  out["rootDomain"] = rootDomain;
  out["globalProxyUrl"] = globalProxyUrlForDisplay();
  out["defaultGslbTss"] = defaultGslbTss;
  out["defaultGslbM3v"] = defaultGslbM3v;
  out["defaultGslbExpect"] = defaultGslbExpect;
  out["hlsServerPort"] = static_cast<int32_t>(hlsServerPort.load());
  out["livePlayOffset"] = livePlayOffset;
  out["specialPlayerTimeOffset"] = specialPlayerTimeOffset;
  out["specialPlayerTimeLimit"] = specialPlayerTimeLimit;
  out["downloadSpeedRatio"] = downloadSpeedRatio;
  out["customContextParams"] = customContextParams;
  out["customMediaParams"] = customMediaParams;
  out["keyDataCacheCount"] = static_cast<int32_t>(dataCache_.size());
  out["protocolCdnDisabled"] = protocolCdnDisabled;
  out["protocolRtmfpDisabled"] = protocolRtmfpDisabled;
  out["protocolWebsocketDisabled"] = protocolWebsocketDisabled;
  out["protocolWebrtcDisabled"] = protocolWebrtcDisabled;
}

}  // namespace core::supernode
