#pragma once
// The engine's process-wide environment: who the calling application is, what
// device and system it runs on, the network type, the HTTP proxy, the root
// domain that selects an alternate family of service hosts, the engine's
// version and per-process module id, the defaults of load-balancing requests,
// the storage and protocol switches, a small cache of data handed in by the
// application, and twenty progress slots for open channels.
//
// The main service creates the singleton before the storage pool, fills it
// with load(), empties its tables with cleanup() at stop and deletes it last
// but one. Everything runs on the engine's event-loop thread, except that any
// thread may read networkType and hlsServerPort (both atomic).
//
// Service hosts are deployment values and come from the configuration:
//
//   "core.envoriment.serviceHost.<role>"
//       text: the default host of a service role (names in serviceRoleName);
//       default "<role>.service.invalid", which never resolves. A role
//       whose host is such a placeholder is not configured, and nothing is
//       sent to it (isConfigured).
//   "core.envoriment.hostTable.<root domain>.<role>"
//       text: the host that replaces the role's default host while
//       "core.envoriment.rootDomain" names that root domain. The root domain
//       may contain dots; the role is the part after the last dot. The two
//       built-in families "family-a.invalid" and "family-b.invalid" map each
//       role to "<role>.family-a.invalid" and "<role>.family-b.invalid".
//       A host may carry a port ("127.0.0.1:8080"): callers build URLs as
//       "http://%s/...".
//   "core.envoriment.fallbackServerAddress"
//       text of comma-separated IPv4 addresses, or an array of such texts:
//       the service's servers to connect to when a host name yields none.
//       Empty by default.
//   "core.supernode.playlist.maxBytes", "core.supernode.playlist.maxLineLength",
//   "core.supernode.playlist.maxSegments"
//       numbers: the bounds on a media playlist (playlistLimits; defaults
//       and ranges in PlaylistLimits).
//   "core.supernode.gslb.maxBytes", "core.supernode.gslb.maxNodes"
//       numbers: the bounds on a load-balancing answer (gslbLimits; defaults
//       and ranges in GslbLimits).
//
// A proxy URL may carry credentials ("http://user:secret@host:3128"); they
// never appear in a log line or in toJson.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/core/common/engine_folders.h"
#include "engine/core/common/singleton.h"
#include "engine/core/supernode/gslb_answer.h"
#include "engine/core/supernode/playlist_limits.h"
#include "engine/json/value.h"

namespace core::supernode {

class Context;

// The engine's version, 0.9.76.
inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 9;
inline constexpr int kVersionPatch = 76;

// One channel's progress, published for the local server's state replies. A
// free slot is all zero.
struct ChannelSlot {
  uint8_t inUse = 0;
  // The first 32 bytes of the channel id, not terminated when the id has 32
  // bytes or more.
  char channelId[32] = {};
  int64_t reserved = 0;  // nothing writes it
  int64_t downloadedDuration = 0;
  int64_t totalDuration = 0;
  int64_t currentDownloadRate = 0;
  int64_t previousDownloadRate = 0;
  // downloadedDuration * 100 / totalDuration; 0 when the total is below 1.
  double downloadedPercent = 0;
};

// One entry of the data cache: when it was stored (engine clock, µs) and the
// data the application handed in.
struct CachedData {
  int64_t time = 0;
  std::string data;
};

class Enviroment : public core::common::Singleton<Enviroment> {
 public:
  // The built-in services whose default hosts pass through rewriteHost.
  enum ServiceRole : int {
    kSupportRole = 0,     // the support console
    kSelectorRole,        // the peer selector
    kReportRole,          // statistics reports
    kTrackerRole,         // the WebSocket peer tracker
    kPlayLogRole,         // play logs
    kApiRole,             // the API host used for time synchronisation
    kPlatformApiRole,     // the platform API
    kLiveGslbRole,        // live load balancing
    kGslbRole,            // load balancing (transport pool, play-URL scheduling)
    kSpeedTestGslbRole,   // load balancing as the speed test asks it
    kServiceRoleCount
  };

  // Network types; 4 to 7 are accepted too. 2, 4, 5 and 6 are mobile.
  enum NetworkType : int32_t { kNetworkNone = 0, kNetworkEthernet = 1, kNetworkMobile = 2, kNetworkWifi = 3 };

  static constexpr int kChannelSlotCount = 20;
  static constexpr size_t kDataCacheLimit = 3;

  static constexpr const char* kServiceHostKeyPrefix = "core.envoriment.serviceHost.";
  static constexpr const char* kHostTableKeyPrefix = "core.envoriment.hostTable.";
  static constexpr const char* kFallbackServerAddressKey = "core.envoriment.fallbackServerAddress";

  Enviroment();
  virtual ~Enviroment();
  Enviroment(const Enviroment&) = delete;
  Enviroment& operator=(const Enviroment&) = delete;

  // Reads the "core.envoriment." keys and "core.data.directory" from the flat
  // configuration object, the service hosts, the host table and the fall-back
  // list, and frees all channel slots.
  void load(const json::Value& configuration);
  // Empties the host table and the data cache (engine stop).
  void cleanup();

  // Sets the global HTTP proxy, or clears it when the URL is empty, has no
  // host, has the host "localhost" or the port 65535.
  void setGlobalProxy(const std::string& url);
  // The proxy URL as set (credentials included); empty when none.
  const std::string& globalProxyUrl() const { return globalProxyUrl_; }
  // The URL with any credentials replaced by "***", for logs and replies.
  std::string globalProxyUrlForDisplay() const;
  // Where to connect for the proxy: its host (credentials stripped) and its
  // port (0 when the URL gave none; the HTTP client then uses 80).
  const std::string& globalProxyHost() const { return globalProxyHost_; }
  uint16_t globalProxyPort() const { return globalProxyPort_; }

  // A type from 0 to 7 becomes the network type; p2pEnabled becomes true for
  // a type that is not mobile and false for a mobile one. Other values are
  // ignored.
  void setNetworkType(int32_t type);
  bool isMobileNetwork() const;
  static bool isMobileNetworkType(int32_t type);
  // appId is 1, 2, or from 2000 to 2999.
  bool isAppIdInSpecialRange() const;

  // Takes "app_id", "app_version", "app_channel" (when not empty) and
  // "hwtype", "ostype" (only while the fields are empty) from a play
  // request's query.
  void loadAppParams(const std::map<std::string, std::string>& query);
  // Exchanges geo, geo name and client address with a channel context: a
  // non-empty context value is copied here, else a non-empty value of ours
  // goes to the context.
  void syncClientGeo(Context& context);

  // The alternate host of the current root domain's family for a default
  // service host (exact match), else the host itself.
  std::string rewriteHost(const std::string& host) const;
  // The configured default host of a role, not rewritten.
  const std::string& defaultHost(ServiceRole role) const;
  // rewriteHost(defaultHost(role)): the host to contact for a role.
  std::string serviceHost(ServiceRole role) const;
  static const char* serviceRoleName(ServiceRole role);
  // A host (with or without ":port") under the reserved top-level domain
  // ".invalid": a placeholder that was never configured and never resolves.
  static bool isPlaceholderHost(const std::string& host);
  // The role's host is configured: nothing is ever sent to a placeholder.
  bool isConfigured(ServiceRole role) const { return !isPlaceholderHost(serviceHost(role)); }
  // The names of the roles that are not configured, joined by ", ".
  std::string unconfiguredRoles() const;
  // The service's server addresses as one comma-separated text (empty when
  // none are configured). The same list serves every host.
  std::string fallbackServerAddress(const std::string& host = std::string()) const;
  // The connect address of a load-balancing request after `tries` time-outs:
  // a server address of the list, chosen at random, on the first two tries
  // of every four (tries % 4 of 1 or 2), else empty (the host's own
  // address). False, with address untouched, when no list is configured.
  bool fallbackAddressForTry(const std::string& host, int32_t tries, std::string& address) const;
  // The load-balancing answer taken when the load balancer stays silent:
  // default geography, no error, a reload after 7200 s.
  static json::Value defaultGslbAnswer();

  // MAC addresses of the listed interfaces that are not empty and not
  // "00-00-00-00-00-00", joined by ",".
  std::string macAddressList() const;

  // Stores data under a key. While more than two entries are held, the
  // newest entry (largest time; the first in key order on a tie) is evicted
  // first, so at most three remain.
  void cacheData(const std::string& key, const std::string& data);
  const CachedData* findCachedData(const std::string& key) const;
  // True when an entry was removed.
  bool eraseCachedData(const std::string& key);
  const std::map<std::string, CachedData>& dataCache() const { return dataCache_; }

  // The lowest free slot (slot 0 when all are in use), zeroed and marked in
  // use for the channel id.
  int allocChannelSlot(const std::string& channelId);
  // 1 when the in-use slot holding the id was freed, else 0.
  int releaseChannelSlot(const std::string& channelId);
  // The slot, or null for an index outside 0 to 19.
  ChannelSlot* channelSlot(int index);
  const ChannelSlot* channelSlot(int index) const;

  // Adds the environment's state members to an object.
  void toJson(json::Value& out) const;

  // "0.9.76" and "OZM-0.9.76".
  static std::string versionText();
  // The version as a number: 0.9.76 -> 976.
  static int32_t versionNumber();
  static std::string moduleVersionText();

  bool debug = false;
  bool p2pEnabled = true;
  bool p2pUploadEnabled = true;
  bool rtlStreamEnabled = false;
  bool liveStorageMemoryOnly = false;
  bool vodStorageMemoryOnly = false;
  std::atomic<int32_t> networkType{kNetworkEthernet};
  int32_t appId = 1;
  std::string dataDirectory;
  // What is the engine's own on the disk, as the start took it (null when
  // the engine runs without a start, as in tests: the parts then open the
  // data directory themselves).
  std::shared_ptr<const core::common::EngineFolders> folders;
  std::string externalAppId = "1";
  std::string externalAppVersion;
  std::string externalAppChannel;
  std::string externalAppPackageName;
  std::string moduleVersion;  // "OZM-0.9.76"
  std::string moduleId;       // 32 lower-case hex digits, new per process
  std::string clientGeo;
  std::string clientGeoName;
  std::string clientIp;
  std::string deviceType;
  std::string osType;
  std::string rootDomain;
  std::string defaultGslbTss = "tvts";
  std::string defaultGslbM3v = "1";
  std::string defaultGslbExpect = "3";
  std::atomic<uint16_t> hlsServerPort{0};
  int32_t livePlayOffset = 120;
  int32_t specialPlayerTimeOffset = 0;
  int32_t specialPlayerTimeLimit = 0;
  // What the engine takes from a media playlist, wherever it reads one.
  PlaylistLimits playlistLimits;
  // What the engine takes from a load-balancing answer.
  GslbLimits gslbLimits;
  double downloadSpeedRatio = -1.0;  // -1: unset
  bool protocolCdnDisabled = false;
  bool protocolRtmfpDisabled = false;
  bool protocolWebsocketDisabled = false;
  bool protocolWebrtcDisabled = false;
  json::Value customContextParams{json::objectValue};
  json::Value customMediaParams{json::objectValue};

 private:
  void loadServiceHosts(const json::Value& configuration);

  std::string globalProxyUrl_;
  std::string globalProxyHost_;
  uint16_t globalProxyPort_ = 0;
  std::array<std::string, kServiceRoleCount> defaultHosts_;
  // root domain -> (default host -> alternate host)
  std::map<std::string, std::map<std::string, std::string>> hostTable_;
  std::string fallbackServerAddress_;
  std::map<std::string, CachedData> dataCache_;
  std::array<ChannelSlot, kChannelSlotCount> channelSlots_{};
};

}  // namespace core::supernode
