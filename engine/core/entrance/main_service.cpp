/*
 * Turns one start string into configuration values and runs the engine with them. The string goes
 * through startItems, holdNumbers and the key tables into params_, which initialize uses to bring
 * up the shared services (directory lock, log, configuration, environment, storage) and then the
 * local server with its event-loop thread. exit goes the other way: it stops and joins the loop,
 * drops the server, then takes the shared services down. State shared by the whole process sits in
 * the globals below. setNetworkType, setSystemProxy and cacheData post their work, so it runs on
 * the loop's thread.
 */
#include "engine/core/entrance/main_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "engine/core/common/clock.h"
#include "engine/core/common/encoding.h"
#include "engine/core/common/file.h"
#include "engine/core/common/global_configure.h"
#include "engine/core/common/log.h"
#include "engine/core/common/network.h"
#include "engine/core/common/process.h"
#include "engine/core/common/text.h"
#include "engine/core/storage/pool.h"
#include "engine/core/supernode/enviroment.h"
#include "engine/json/reader.h"

namespace core::entrance {
namespace {


// In seconds. The first initialize sets it and later ones leave it, so it survives an exit
// followed by a new start in the same process.
std::atomic<int64_t> g_engineStartTime{0};
// Set as the last step of startSharedServices and cleared as the last step of stopSharedServices.
// While it is true, initialize skips the shared start.
std::atomic<bool> g_servicesReady{false};

// Guards the text below, which one thread may ask for while another is starting the engine.
std::mutex g_startFailureMutex;
std::string g_startFailure;

// initialize calls this with an empty text first, so a cause left by an earlier attempt does not
// outlive it; startSharedServices then fills it when the data directory is refused.
void setStartFailure(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_startFailureMutex);
  g_startFailure = text;
}

// Guards the plugin list alone; the service hooks are kept by common::ServiceHooks.
std::mutex g_hooksMutex;
std::vector<std::function<void(HlsServer&)>> g_serverPlugins;

// Start keys written as text under their configuration keys, in this order,
// with what --help says of them.
struct TextKey {
  const char* startKey;
  const char* configKey;
  // Left empty, the key is still accepted but startParamsHelp does not list it.
  const char* help = "";
};
constexpr TextKey kLogKeys[] = {
    {"log_file", "log.file", "log file path (file logging is on when it is given)"},
    {"log_level", "log.level", "levels written, a mask of TRC 1, INF 2, WRN 4, ERR 8, FTL 16 (default 254)"},
    {"log_type", "log.type",
     "outputs, a mask of 1 standard output, 2 standard error, 4 file (default 3); the console lines go to "
     "standard output, or to standard error when the mask has 2 without 1"},
    {"log_tag", "log.tag", "tag of the log (default \"ozmlog\")"},
    {"log_backup_mode", "log.backupMode"},
    {"log_time_capacity", "log.timeCapacity"},
    {"log_size_capacity", "log.sizeCapacity"},
};
// parseParams writes these after the settings object and the partner item, so an item given here
// replaces their value for the same configuration key. A root_domain item, for example, wins over
// the root domain the partner item chose.
constexpr TextKey kOtherKeys[] = {
    {"data_dir", "core.data.directory", "data directory: block files, cache (one engine per directory)"},
    {"mmdsize", "core.storage.maxMemoryDataSize"},
    {"hwtype", "core.envoriment.deviceType", "device type (default iPhone)"},
    {"ostype", "core.envoriment.osType", "system type (default ios)"},
    {"proxy", "core.envoriment.globalProxyUrl", "HTTP proxy URL for the requests of the engine"},
    {"tss", "core.envoriment.defaultGslbTss"},
    {"m3v", "core.envoriment.defaultGslbM3v"},
    {"expect", "core.envoriment.defaultGslbExpect"},
    {"app_id", "core.envoriment.externalAppId", "application id (default 4000)"},
    {"lsmonly", "core.envoriment.liveStorageMemoryOnly"},
    {"vsmonly", "core.envoriment.vodStorageMemoryOnly"},
    {"cdn_keepalive", "core.envoriment.cdnKeepAlive"},
    {"app_version", "core.envoriment.externalAppVersion"},
    {"app_channel", "core.envoriment.externalAppChannel"},
    {"enable_rtl_stream", "core.envoriment.rtlStreamEnabled", "1: rtmp URLs open real-time stream channels"},
    {"disable_rtmfp", "core.envoriment.protocolRtmfpDisabled", "1: no RTMFP peers"},
    {"disable_websocket", "core.envoriment.protocolWebsocketDisabled", "1: no WebSocket peers"},
    {"disable_webrtc", "core.envoriment.protocolWebrtcDisabled"},
    {"channel_max_count", "logic.channel.channelCapacity",
     "channels open at once, 1 to 10 (default 3); a play beyond them closes the channel played least recently"},
    {"channel_default_multi", "logic.channel.defaultMultiMode", "1: several streams play at once (default 0: a new play closes the others)"},
    {"uuid", "core.uuid"},
    {"sdk", "core.sdk"},
    {"auto_active", "core.entrance.hlsServer.autoActive"},
    {"root_domain", "core.envoriment.rootDomain", "root domain selecting another family of service hosts"},
    {"dcache_enabled", "core.data.cacheEnabled"},
    {"dcache_dir", "core.data.cacheDirectory", "directory of the data cache"},
    {"dcache_capacity", "core.data.cacheDataCapacity"},
    {"dcache_maxcount", "core.data.cacheMaxItemCount"},
    {"dcache_maxtime", "core.data.cacheMaxReserveTime"},
};

// Start keys whose values are numbers, with the range the engine holds each
// to. A value that is not a whole number takes the fallback (none: the item
// is left out and the key keeps its default); a number out of range takes
// the nearer end, or the fallback where the nearer end would mean something
// else (a port, a mask of bits).
struct NumberKey {
  // Must be in lower case, since startItems lower-cases the names it is looked up among.
  const char* startKey;
  int64_t lowest;
  int64_t highest;
  const char* fallback;
  // With true, log_level=300 becomes 254 and not 255, and port=70000 becomes 0 and not 65535. The
  // fallback must not be null then, because holdNumbers builds a string from it.
  bool outsideTakesFallback = false;
};
// 8796093022207, the largest count of MiB whose number of bytes still fits a signed 64-bit
// integer.
constexpr int64_t kLargestMiB = std::numeric_limits<int64_t>::max() >> 20;
// Bounds keep later arithmetic within its type: dcache_maxtime ends at 2147483647 / 86400 = 24855,
// so the value times 86400 still fits 32 signed bits. For channel_max_count, 0 becomes 1, 25
// becomes 10 and "abc" becomes 3.
constexpr NumberKey kNumberKeys[] = {
    {"port", 0, 65535, "0", true},
    {"http_port", 0, 65535, "0", true},
    {"log_level", 0, 255, "254", true},
    {"log_type", 0, 7, "3", true},
    {"log_time_capacity", 0, std::numeric_limits<uint32_t>::max(), nullptr},
    {"log_size_capacity", 0, std::numeric_limits<int64_t>::max(), nullptr},
    {"mmdsize", 0, kLargestMiB, nullptr},
    {"channel_max_count", 1, 10, "3"},
    {"dcache_capacity", 0, kLargestMiB, nullptr},
    {"dcache_maxcount", 0, std::numeric_limits<int32_t>::max(), nullptr},
    {"dcache_maxtime", 0, std::numeric_limits<int32_t>::max() / 86'400, nullptr},
};
// Start keys read as switches: on when the whole number the text begins with
// is not 0, so "true" reads as off.
constexpr const char* kSwitchKeys[] = {"log_backup_mode",   "lsmonly",       "vsmonly",         "cdn_keepalive",
                                       "enable_rtl_stream", "disable_rtmfp", "disable_websocket", "disable_webrtc",
                                       "channel_default_multi", "auto_active", "dcache_enabled"};

// Decimal digits with an optional sign. One beyond 64 bits reads as the
// nearer end of them, marked as beyond.
bool readWholeNumber(const std::string& text, int64_t& out, bool& beyond) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // std::from_chars accepts a minus but no plus, so a leading plus is stepped over: "+5" reads as
  // 5. "+" alone and "+-5" keep their plus and fail below.
  if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  const auto [stop, error] = std::from_chars(begin, end, out);
  // The whole text has to be consumed, so "12x" and "12 " are refused instead of read as 12.
  if (stop != end) return false;
  beyond = error == std::errc::result_out_of_range;
  // On overflow std::from_chars stops after the digits but leaves out unchanged, so the end of the
  // range is chosen here by the sign.
  if (beyond) out = *begin == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // An empty text gets this far, because stop equals end at once, and fails here on
  // invalid_argument.
  return error == std::errc() || beyond;
}

// A start value as a log line shows it: control bytes as '?', at most 64
// bytes.
std::string shownValue(const std::string& value) {
  // 61 bytes and the three dots make the 64 allowed.
  std::string shown = value.size() > 64 ? value.substr(0, 61) + "..." : value;
  // Values are already percent-decoded here, so a line feed written as %0A would otherwise begin a
  // line of its own in the log.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return shown;
}

// Replaces the number items the engine cannot take as they are by what it
// takes, with a line for each saying so.
// Decision 62.
void holdNumbers(std::map<std::string, std::string>& items, std::vector<std::string>& warnings) {
  for (const NumberKey& key : kNumberKeys) {
    auto it = items.find(key.startKey);
    // An absent item stays absent; no fallback is written for it.
    if (it == items.end()) continue;
    // Taken now because the item is erased or overwritten before the function is done with it.
    const std::string given = shownValue(it->second);
    int64_t number = 0;
    bool beyond = false;
    if (!readWholeNumber(it->second, number, beyond)) {
      if (key.fallback == nullptr) {
        warnings.push_back(common::format("Start item(%s=%s) is not a whole number, ignored: the default stands",
                                          key.startKey, given.c_str()));
        // With the item gone, parseParams does not write its configuration key, so a value from
        // the settings object or setConfig stays in force.
        items.erase(it);
      } else {
        warnings.push_back(common::format("Start item(%s=%s) is not a whole number, taken as %s", key.startKey,
                                          given.c_str(), key.fallback));
        it->second = key.fallback;
      }
      continue;
    }
    // The beyond flag is needed where the range reaches the end of 64 bits: for log_size_capacity,
    // a 30-digit number was cut to the highest value allowed and would otherwise pass without a
    // warning.
    if (!beyond && number >= key.lowest && number <= key.highest) continue;
    // Two outcomes for a number outside: log_type=9 takes its fallback 3, while
    // channel_max_count=25 takes the nearer end, 10.
    const std::string taken = key.outsideTakesFallback ? std::string(key.fallback)
                                                       : std::to_string(number < key.lowest ? key.lowest : key.highest);
    warnings.push_back(common::format("Start item(%s=%s) is out of range (%lld to %lld), taken as %s", key.startKey,
                                      given.c_str(), static_cast<long long>(key.lowest),
                                      static_cast<long long>(key.highest), taken.c_str()));
    it->second = taken;
  }
  for (const char* key : kSwitchKeys) {
    auto it = items.find(key);
    int64_t number = 0;
    bool beyond = false;
    // A whole number needs no warning here, even one beyond 64 bits, since no range applies to a
    // switch.
    if (it == items.end() || readWholeNumber(it->second, number, beyond)) continue;
    // The text stays: its reading is the switch's.
    const bool on = json::Value(it->second).asBool();
    warnings.push_back(common::format("Start item(%s=%s) is not a whole number, taken as %s", key,
                                      shownValue(it->second).c_str(), on ? "on" : "off"));
  }
}

// Start keys that name where files are written.
bool isPathKey(const char* startKey) {
  // Copied into a string so that == compares the characters and not the pointers.
  const std::string key = startKey;
  return key == "data_dir" || key == "dcache_dir" || key == "log_file";
}

// "." and empty segments go and ".." takes back a segment of an absolute
// path. A relative path with ".." is refused: where it leads depends on the
// working directory.
bool normalizeStartPath(const std::string& path, std::string& out) {
  out.clear();
  // An empty path is accepted and stays empty; it does not become "." like the case at the end.
  if (path.empty()) return true;
  const bool absolute = path[0] == '/';
  // The path is rebuilt from the segments kept: "/a/./b/../c" gives "/a/c" and "a//b/" gives
  // "a/b".
  std::vector<std::string> segments, kept;
  common::splitToVector(path, segments, '/');
  for (const std::string& segment : segments) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!absolute) return false;
      // At the root there is nothing to take back, so "/../x" gives "/x".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  if (absolute) out = "/";
  for (size_t i = 0; i < kept.size(); ++i) out += (i > 0 ? "/" : "") + kept[i];
  // Reached by a relative path whose segments all went, such as "./."; an absolute one already
  // holds "/".
  if (out.empty()) out = ".";
  return true;
}

std::string textOr(const json::Value& params, const char* key, const std::string& fallback) {
  // Presence decides, not content: a member with an empty text still wins over the fallback.
  return params.isMember(key) ? params.get(key).asString() : fallback;
}

// Start keys read outside the tables.
constexpr const char* kOtherStartKeys[] = {"port", "http_port", MainService::kSettingsStartKey,
                                           MainService::kPartnerDnsKey, MainService::kPartnerDnsSecondKey};

// Settings read beyond the configuration keys of the start tables: exact
// keys, and families whose members are named by a role, a domain or an id.
constexpr const char* kKnownSettings[] = {
    "core.entrance.hlsServer.address",
    "core.entrance.hlsServer.consoleHost",
    "core.entrance.hlsServer.headTimeout",
    "core.entrance.hlsServer.playAnswerTimeout",
    "core.entrance.hlsServer.port",
    "core.entrance.hlsServer.sendTimeout",
    "core.entrance.hlsServer.testStreamHost",
    "core.entrance.hlsServer.testStreamId",
    "core.entrance.rtsp.rtpPortBase",
    "core.entrance.rtsp.rtpPortEnd",
    "core.envoriment.externalAppPackageName",
    "core.envoriment.specialPlayerTimeOffset",
    "core.envoriment.specialPlayerTimeLimit",
    "core.envoriment.fallbackServerAddress",
    "core.keystore.defaultSecret",
    "core.supernode.playlist.maxBytes",
    "core.supernode.playlist.maxLineLength",
    "core.supernode.playlist.maxSegments",
    "logic.auth.timeSiteHost",
    "logic.auth.timeServerAddress",
    "logic.channel.playedHistoryKey",
    "logic.download.directory",
    "logic.download.signSalt",
    "logic.rtlstream.keyFrameWait",
    "logic.rtlstream.outputQueueBytes",
    "protocol.allowLoopbackPeers",
    "protocol.rtmfp.recvFlowBufferBytes",
    "protocol.rtmfp.recvSessionBufferBytes",
    "protocol.rtmfp.sendFlowQueueBytes",
    "protocol.rtmfp.sendSessionQueueBytes",
    "protocol.websocket.shareServer.maxConnections",
    "protocol.websocket.shareServer.maxConnectionsPerAddress",
    "protocol.websocket.shareServer.upgradeTimeout",
    "tools.collector.reportSigningTable",
    "tools.collector.supportAnswerTimeout",
    "tools.collector.supportConnectTimeout",
    "tools.collector.supportUpgradeTimeout",
    "tools.upnp.enabled",
};
// Prefixes with their closing dot. A name must go on after the dot to be known, so the bare prefix
// is reported as unread.
constexpr const char* kKnownSettingFamilies[] = {
    "core.envoriment.serviceHost.",
    "core.envoriment.hostTable.",
    "core.keystore.secret.",
};

// The settings --help names, with what they hold.
struct SettingHelp {
  const char* key;
  const char* help;
};
// Feeds the help text alone. A setting added here must also be in kKnownSettings, a family or a
// start table, or checkStartParams lists it as unread.
constexpr SettingHelp kSettingsHelp[] = {
    {"core.envoriment.serviceHost.<role>",
     "host[:port] of a service role: api (server time), gslb (load balancing), liveGslb, selector, "
     "tracker, report, support, playLog, platformApi, "
     "speedTestGslb; default \"<role>.service.invalid\" (not configured: never asked)"},
    {"core.keystore.defaultSecret", "secret signing live load-balancing requests (default empty: unsigned)"},
    {"core.keystore.secret.<platform id>", "secret for one platform id (the stream URL's \"splatid\")"},
    {"core.entrance.hlsServer.address", "address the local server listens on (default 127.0.0.1)"},
    {"core.entrance.hlsServer.headTimeout",
     "seconds a client of the local server has to send a whole request head (default 10)"},
    {"core.entrance.hlsServer.sendTimeout",
     "seconds a client of the local server may take no byte of its answer before it is dropped (default 60)"},
    {"core.entrance.hlsServer.playAnswerTimeout",
     "seconds a player waits on \"/play\" for a stream that does not open before it gets 502 or 504 with the "
     "cause (default 30; 1 to 300)"},
    {"core.entrance.rtsp.rtpPortBase, core.entrance.rtsp.rtpPortEnd",
     "local UDP ports RTSP clients get RTP from, a pair per session (default 16384-16999)"},
    {"core.supernode.playlist.maxBytes, core.supernode.playlist.maxLineLength, "
     "core.supernode.playlist.maxSegments",
     "bounds on a media playlist: its bytes, its longest line (bytes) and its segments; a larger one is refused "
     "while it arrives, and \"/play\" answers 502 \"playlist too large\" (default 16777216, 65536, 100000)"},
    {"log.level, log.type, log.file", "as the start keys log_level, log_type, log_file"},
    {"logic.channel.defaultMultiMode", "as the start key channel_default_multi"},
    {"logic.download.directory", "where offline downloads are written (default \"<data_dir>/downloads\")"},
    {"logic.rtlstream.keyFrameWait",
     "seconds an HTTP FLV or MPEG-TS client of a real-time stream waits for a key frame before its video starts "
     "without one (default 3; 0 to 60)"},
    {"logic.rtlstream.outputQueueBytes",
     "bytes the HTTP FLV and MPEG-TS clients of real-time streams may leave unsent in all, shared bytes counted "
     "once; past it the client furthest behind is dropped (default 67108864; 1 MiB to 4 GiB)"},
    {"protocol.rtmfp.recvFlowBufferBytes, protocol.rtmfp.recvSessionBufferBytes",
     "bytes an RTMFP peer can make one receiving flow, and all flows of its session, hold: data, entries and "
     "room for the fragments missing (default 12 MiB, 24 MiB)"},
    {"protocol.rtmfp.sendFlowQueueBytes, protocol.rtmfp.sendSessionQueueBytes",
     "bytes of answers one sending flow, and all flows of a session, keep until the peer acknowledges them; "
     "a peer whose queue is full gets no more answers (default 12 MiB, 24 MiB)"},
    {"protocol.websocket.shareServer.maxConnections",
     "connections the peer-exchange share server keeps at once (default 64)"},
    {"protocol.websocket.shareServer.maxConnectionsPerAddress",
     "connections of one remote address (IPv6: one /64) the share server keeps at once (default 8)"},
    {"protocol.websocket.shareServer.upgradeTimeout",
     "seconds a connection to the share server has to complete its upgrade request (default 5)"},
    {"tools.collector.supportConnectTimeout, tools.collector.supportUpgradeTimeout, "
     "tools.collector.supportAnswerTimeout",
     "seconds the remote support session waits for its connection, the WebSocket upgrade and the service's "
     "answer before \"/support/open\" is answered with the failure (default 10, 10, 15)"},
    {"tools.upnp.enabled",
     "true: ask the home router (UPnP, then NAT-PMP) to forward the peer-exchange port (default false)"},
};

// Expects the name as startItems delivers it, trimmed and in lower case; "Port" passed directly
// would be unknown.
bool isKnownStartKey(const std::string& key) {
  for (const char* known : kOtherStartKeys)
    if (key == known) return true;
  for (const TextKey& known : kLogKeys)
    if (key == known.startKey) return true;
  for (const TextKey& known : kOtherKeys)
    if (key == known.startKey) return true;
  return false;
}

// Setting names are compared exactly as written, unlike start keys, so a different case makes them
// unknown.
bool isKnownSetting(const std::string& key) {
  for (const char* known : kKnownSettings)
    if (key == known) return true;
  for (const char* family : kKnownSettingFamilies)
    if (key.size() > std::strlen(family) && key.compare(0, std::strlen(family), family) == 0) return true;
  // The configuration keys behind the start tables may stand in the settings object too, such as
  // "log.level" for log_level.
  for (const TextKey& known : kLogKeys)
    if (key == known.configKey) return true;
  for (const TextKey& known : kOtherKeys)
    if (key == known.configKey) return true;
  return false;
}

// The start items as the engine reads them: names trimmed and in lower case,
// values percent-decoded.
std::map<std::string, std::string> startItems(const std::string& text) {
  std::map<std::string, std::string> items;
  common::parsePairs(text, items, '&', '=', true, true, true);
  // Decoding comes after the split, so a %26 or %3D inside a value, as the JSON of the settings
  // item may hold, cannot cut the item in two.
  for (auto& [key, value] : items) value = common::urlDecode(value);
  return items;
}

}  // namespace

// The preprocessor fills in the moment this source was compiled, so the text changes only when
// this source is compiled again.
const char* engineBuildTime() { return __DATE__ " " __TIME__; }

std::string startParamsHelp() {
  std::string text =
      "Start parameters: one string of key=value items joined by \"&\", values percent-encoded.\n"
      "  port                   local server port (default 6990; if taken 6188, then any free port; 0: any)\n"
      "  settings               a JSON object of settings (configuration keys and values)\n";
  const auto add = [&](const TextKey& key) {
    if (*key.help != '\0') text += common::format("  %-22s %s\n", key.startKey, key.help);
  };
  for (const TextKey& key : kOtherKeys) add(key);
  for (const TextKey& key : kLogKeys) add(key);
  text += "\nSettings people set most (members of the settings object):\n";
  // Names and help strings are plain arguments to the format, so a percent sign added to a help
  // text needs no escaping.
  for (const SettingHelp& setting : kSettingsHelp)
    text += common::format("  %s\n      %s\n", setting.key, setting.help);
  return text;
}

// Changes nothing but its two outputs. Unknown start keys are collected before the checks, so they
// are there even when it returns false. A bad port returns before the settings are looked at, so
// in that case unknown settings are not listed. parseParams uses it for the unread list alone.
bool checkStartParams(const std::string& params, std::string& error, std::vector<std::string>& unread) {
  error.clear();
  unread.clear();
  const std::map<std::string, std::string> items = startItems(params);
  for (const auto& item : items)
    if (!isKnownStartKey(item.first)) unread.push_back(item.first);
  for (const char* portKey : {"port", "http_port"}) {
    auto it = items.find(portKey);
    if (it == items.end()) continue;
    const std::string& value = it->second;
    // At most five digits are let through, which keeps std::stoi below within the range of int;
    // the || makes sure it runs on nothing else. "70000" passes this test and fails the comparison
    // with 65535.
    const bool digits =
        !value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(value) > 65535) {
      error = common::format("start item %s=%s is not a port number (0 to 65535)", portKey, value.c_str());
      return false;
    }
  }
  auto settings = items.find(MainService::kSettingsStartKey);
  if (settings != items.end()) {
    json::Value object;
    json::Reader reader;
    // Valid JSON is not enough: an array or a bare number parses but has no member names to use as
    // configuration keys.
    if (!reader.parse(settings->second, object, false) || object.type() != json::objectValue) {
      error = common::format("start item %s is not a JSON object", MainService::kSettingsStartKey);
      return false;
    }
    for (auto it = object.begin(); it != object.end(); ++it)
      if (!isKnownSetting(it.memberName())) unread.push_back(it.memberName());
  }
  return true;
}

std::string completeStartParams(const std::string& params) {
  std::string completed = params;
  const auto addWhenAbsent = [&](const char* key, const std::string& item) {
    // Looks for the key anywhere in the text. That is how "http_port=7000" also counts as a port:
    // it contains "port=", so no default port is added beside it.
    if (completed.find(key) == std::string::npos) completed += item;
  };
  addWhenAbsent("app_id=", "&app_id=4000");
  addWhenAbsent("port=", "&port=6990");
  addWhenAbsent("ostype=", "&ostype=ios");
  addWhenAbsent("hwtype=", "&hwtype=iPhone");
  addWhenAbsent("log_type=", common::format("&log_type=%d", 3));
  return completed;
}

std::string startParamsForDisplay(const std::string& params) {
  std::vector<std::string> items;
  common::splitToVector(params, items, '&');
  std::string shown;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) shown += '&';
    const size_t equals = items[i].find('=');
    // Without "=" the position is npos and substr takes the whole item, which is then shown
    // unchanged by the last branch.
    std::string key = items[i].substr(0, equals);
    // The name is compared in the form startItems gives it, so " Proxy=..." is hidden as well. The
    // text shown keeps the spelling it came with.
    common::trim(key);
    common::toLower(key);
    // A proxy URL may carry a user name and password; the settings may carry
    // service secrets.
    if (equals != std::string::npos && (key == "proxy" || key == MainService::kSettingsStartKey))
      shown += items[i].substr(0, equals + 1) + "***";
    else
      shown += items[i];
  }
  return common::redactSecrets(shown);
}

// The create hooks run inside startSharedServices, so hooks have to be added before the initialize
// that starts the shared services.
void MainService::addSharedServiceHooks(SharedServiceHooks hooks) {
  common::ServiceHooks::add(std::move(hooks));
}

// initialize calls the plugins on the server it has just built, before configuring it. One added
// while a server is running waits for the next server.
void MainService::addServerPlugin(std::function<void(HlsServer&)> plugin) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_serverPlugins.push_back(std::move(plugin));
}

// Servers built later no longer get the plugins; one already built keeps what they did to it.
void MainService::clearHooks() {
  common::ServiceHooks::clear();
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_serverPlugins.clear();
}

int64_t MainService::engineStartTime() { return g_engineStartTime.load(); }

// Returns a copy made under the lock, so the caller's text stays as it is when another start
// clears or replaces the failure.
std::string MainService::startFailure() {
  std::lock_guard<std::mutex> lock(g_startFailureMutex);
  return g_startFailure;
}

bool MainService::servicesReady() { return g_servicesReady.load(); }

MainService::MainService() = default;

MainService::~MainService() {
  // io_ marks that there is something to take down, including after a start that failed at the
  // server. Without the test, an instance that never started would stop shared services that
  // another one brought up.
  if (io_) exit();
}

// Stores the value as given, without the range and path checks of the start items. It has to come
// before initialize, which reads params_, and a start item for the same key replaces it.
void MainService::setConfig(const std::string& key, const json::Value& value) { params_[key] = value; }

void MainService::parseParams(const std::string& text) {
  std::map<std::string, std::string> items = startItems(text);
  std::string ignored;
  // The error is dropped because each case it names is dealt with here: holdNumbers turns a bad
  // port into 0, and settings that are no JSON object are logged and ignored below.
  checkStartParams(text, ignored, unreadItems_);
  startWarnings_.clear();
  // Must come before the lookups below, which expect numbers already held to their ranges.
  holdNumbers(items, startWarnings_);
  const auto item = [&](const char* key) -> const std::string* {
    auto it = items.find(key);
    return it == items.end() ? nullptr : &it->second;
  };

  // Deployment settings first, so the table's keys win over them.
  if (const std::string* settings = item(kSettingsStartKey)) {
    json::Value object;
    json::Reader reader;
    if (reader.parse(*settings, object, false) && object.type() == json::objectValue) {
      // Members are copied one by one, so keys from setConfig that the object does not name stay.
      for (auto it = object.begin(); it != object.end(); ++it) params_[it.memberName()] = *it;
    } else {
      ENGINE_LOG(error, "core::entrance::MainService(%d)::Start item(%s) is not a JSON object, ignored", __LINE__,
                 kSettingsStartKey);
    }
  }

  // port wins when both are given. holdNumbers has already made either of them a number from 0 to
  // 65535.
  const std::string* port = item("port");
  if (port == nullptr) port = item("http_port");
  params_["core.entrance.hlsServer.port"] = json::Value(port == nullptr ? 0 : common::toInt(*port, 0));

  // The second key is looked at first and decides alone when present: with any value other than
  // "1" the root domain stays, whatever the first key says.
  const std::string* partner = item(kPartnerDnsSecondKey);
  if (partner == nullptr) partner = item(kPartnerDnsKey);
  if (partner != nullptr && *partner == "1") params_["core.envoriment.rootDomain"] = json::Value(kPartnerRootDomain);

  const auto store = [&](const TextKey& key) {
    const std::string* value = item(key.startKey);
    // An absent item must not write an empty value, which would hide one from the settings object
    // or setConfig.
    if (value == nullptr) return;
    if (!isPathKey(key.startKey)) {
      params_[key.configKey] = json::Value(*value);
      return;
    }
    std::string path;
    // A refused path leaves the configuration key as it was. Its name is kept so that
    // startSharedServices can report it once the log is open.
    if (normalizeStartPath(*value, path))
      params_[key.configKey] = json::Value(path);
    else
      refusedItems_.push_back(key.startKey);
  };
  for (const TextKey& key : kLogKeys) store(key);
  for (const TextKey& key : kOtherKeys) store(key);
}

void MainService::createLogPipe() {
  // Needs io_ to be set, and the log instance to exist before open, which hooks the pipe to it.
  logPipe_ = std::make_shared<LogPipeDefault>(*io_);
  logPipe_->open();
}

bool MainService::initialize(const std::string& params) {
  // A start that failed at the server leaves io_ and server_ set, so exit has to be called before
  // initialize can be tried again.
  if (io_ || thread_ || server_) {
    ENGINE_LOG(error,
               "core::entrance::MainService(%d)::[%d]Initialize failed, already initialized, service_(%p), "
               "thread_(%p), server_(%p)",
               __LINE__, port_.load(), static_cast<void*>(io_.get()), static_cast<void*>(thread_.get()),
               static_cast<void*>(server_.get()));
    return false;
  }
  parseParams(params);
  setStartFailure("");
  if (g_engineStartTime.load() <= 0) g_engineStartTime = common::getSystemTimeMicros() / 1'000'000;
  // Created before the shared services because createLogPipe dereferences it.
  io_ = std::make_shared<boost::asio::io_context>();
  if (!g_servicesReady.load() && !startSharedServices()) {
    // Nothing else is left from the refused start, and with io_ cleared the guard above lets a
    // later attempt through.
    io_.reset();
    return false;
  }
  logNetworkInterfaces();

  uint32_t port = static_cast<uint32_t>(params_.get("core.entrance.hlsServer.port").asInt());
  // Holds the requested port until startService has returned, so the log lines of a failed start
  // name it.
  port_ = static_cast<int32_t>(port);
  try {
    server_ = std::make_shared<HlsServer>(g_engineStartTime.load(), *io_, logPipe_);
    // The list is copied under the lock and called without it; a plugin that itself calls
    // addServerPlugin would otherwise block on the mutex its own thread holds.
    std::vector<std::function<void(HlsServer&)>> plugins;
    {
      std::lock_guard<std::mutex> lock(g_hooksMutex);
      plugins = g_serverPlugins;
    }
    // Plugins come before configure and startService, so what they add is in place when the
    // settings are applied and the server begins to listen.
    for (const auto& plugin : plugins) plugin(*server_);
    server_->configure(params_);
    const std::string address = textOr(params_, kAddressKey, kDefaultAddress);
    if (!server_->startService(address, port, true, true)) {
      ENGINE_LOG(error, "core::entrance::MainService(%d)::[%d]Initialize failed, server start error", __LINE__,
                 port_.load());
      return false;
    }
    port_ = static_cast<int32_t>(port);
    // Started last: handlers queued on io_ do not run until this thread calls run, so they cannot
    // meet the setup above halfway.
    thread_ = std::make_shared<std::thread>(&MainService::run, this);
    const auto* environment = core::supernode::Enviroment::instance();
    ENGINE_LOG(info,
               "core::entrance::MainService(%d)::[%d]Initialize successfully, external app id(%s), "
               "version(%s), build(%s)",
               __LINE__, port_.load(), environment ? environment->externalAppId.c_str() : "",
               core::supernode::Enviroment::versionText().c_str(), engineBuildTime());
    return true;
  } catch (const std::exception& error) {
    ENGINE_LOG(error, "core::entrance::MainService(%d)::[%d]Initialize stl exception(%s) break", __LINE__,
               port_.load(), error.what());
  } catch (...) {
    ENGINE_LOG(error, "core::entrance::MainService(%d)::[%d]Initialize unknown exception break", __LINE__,
               port_.load());
  }
  return false;
}

// Needs io_ and parsed params_. It returns false in one case, a data directory that cannot be
// opened or locked, and then neither log nor services exist yet. Later failures, of the log file
// or a named directory, are reported and the start goes on.
bool MainService::startSharedServices() {
  std::srand(static_cast<unsigned>(common::getTimeMicros()));

  // One engine per data directory: the storage below empties its block
  // directory when it opens, and a second engine's log would rotate the
  // first one's. The lock is taken before anything in the directory is
  // opened or written, the log included, so a refused start leaves the
  // directory's files as they were and says why on standard error.
  const std::string dataDirectory = params_.get("core.data.directory").asString();
  std::string failure;
  folders_ = common::EngineFolders::open(dataDirectory, failure);
  if (!folders_ || !folders_->lock(failure)) {
    // open may have succeeded and lock failed, so the folders are let go here; stopSharedServices
    // does not run for a refused start.
    folders_.reset();
    setStartFailure(failure);
    std::fprintf(stderr, "Initialize refused, %s\n", failure.c_str());
    std::fflush(stderr);
    return false;
  }

  std::string type, level, file, tag;
  common::getEnv("OZM_LOG_TYPE", type);
  common::getEnv("OZM_LOG_LEVEL", level);
  common::getEnv("OZM_LOG_FILE", file);
  common::getEnv("OZM_LOG_TAG_NAME", tag);
  // Values in params_ win over the environment variables, which win over the defaults below.
  // Because textOr goes by presence, an empty log.type in params_ still hides OZM_LOG_TYPE.
  type = textOr(params_, "log.type", type);
  level = textOr(params_, "log.level", level);
  file = textOr(params_, "log.file", file);
  tag = textOr(params_, "log.tag", tag);
  const unsigned timeCapacity = params_.get("log.timeCapacity").asUInt();
  const uint64_t sizeCapacity = params_.get("log.sizeCapacity").asUInt64();
  // With no outputs named the mask is the file bit alone. With log_type=1 and a log file named,
  // the next step makes it 1 | 4 = 5.
  uint32_t types = type.empty() ? common::LOG_FILE : static_cast<uint32_t>(common::toInt(type, common::LOG_FILE));
  // A log file that is named is written.
  if (!file.empty()) types |= common::LOG_FILE;
  // 254 is every bit of 255 but the lowest, so trace lines are off unless asked for.
  const uint32_t levels = level.empty() ? 254 : static_cast<uint32_t>(common::toInt(level, 254));
  if (tag.empty()) tag = "ozmlog";

  common::Log::createInstance();
  common::Log* log = common::Log::instance();
  log->setTag(tag);
  log->setLevels(levels);
  // A missing value reads as 0, so 0 means not given and the log keeps its own limit; the same
  // holds for the size.
  if (timeCapacity != 0) log->setTimeCapacity(timeCapacity);
  if (sizeCapacity != 0) log->setSizeCapacity(sizeCapacity);
  if (params_.isMember("log.backupMode")) log->setBackupMode(params_.get("log.backupMode").asBool());
  // A directory is made only when the name has one: "run.log" has no slash, and "/run.log" has it
  // at position 0, which is the root. Mode 0700 leaves the new directory to its owner.
  const size_t slash = file.rfind('/');
  if ((types & common::LOG_FILE) != 0 && slash != std::string::npos && slash > 0 &&
      !common::pathExists(file.substr(0, slash)))
    common::makeDirectory(file.substr(0, slash), 0700, true);
  // A log file in the data directory is one of the engine's own files; one
  // named elsewhere is whatever its owner chose (a terminal, a pipe).
  if ((types & common::LOG_FILE) != 0 && !file.empty()) {
    // Done before open, so the log already has its folders when it opens the file.
    folders_->placeLog(file);
    log->setFolders(folders_);
  }
  const bool logOpened = log->open(types, file, true, false);
  // Built directly after open, before createLogPipe or the printing below can change the system's
  // last error.
  const common::OsError logError;

  // Opened even when the log file failed, and before the lines below, so the pipe holds the start
  // messages, that failure among them.
  createLogPipe();
  if (!logOpened) {
    // Said on standard error too: the file was where the log should go.
    const std::string cause = log->openFailure();
    std::fprintf(stderr, "Open log file(%s) failed (%u:%s)\n", file.c_str(), logError.code(), cause.c_str());
    ENGINE_LOG(error, "core::entrance::MainService(%d)::Open log file(%s) failed (%u:%s)", __LINE__, file.c_str(),
               logError.code(), cause.c_str());
  }
  ENGINE_LOG(info, "core::entrance::MainService(%d)::Initializing, version(%s), build(%s) ...", __LINE__,
             core::supernode::Enviroment::versionText().c_str(), engineBuildTime());
  // parseParams collected these names before the log was open, as it did the warnings and refused
  // items that follow, so they are written now.
  if (!unreadItems_.empty()) {
    std::string names;
    for (const std::string& name : unreadItems_) names += (names.empty() ? "" : ", ") + name;
    ENGINE_LOG(warning, "core::entrance::MainService(%d)::Nothing reads the start items or settings(%s)", __LINE__,
               names.c_str());
  }
  for (const std::string& warning : startWarnings_)
    ENGINE_LOG(warning, "core::entrance::MainService(%d)::%s", __LINE__, warning.c_str());
  for (const std::string& refused : refusedItems_)
    ENGINE_LOG(error, "core::entrance::MainService(%d)::Start item(%s) refused, a relative path must not hold \"..\"",
               __LINE__, refused.c_str());
  // The folders settings name are opened once, as named, and held for the
  // run (a cache directory is private to the engine, made when missing; a
  // download directory is made by the first download that needs it).
  std::string cacheDirectory = params_.get("core.data.cacheDirectory").asString();
  common::trim(cacheDirectory);
  // A failure is logged and does not stop the start.
  if (!cacheDirectory.empty() && !folders_->holdNamed(cacheDirectory, true, failure))
    ENGINE_LOG(error, "core::entrance::MainService(%d)::Create directory(%s) failed (%d:%s)", __LINE__,
               cacheDirectory.c_str(), common::getLastError(), failure.c_str());
  std::string downloadDirectory = params_.get("logic.download.directory").asString();
  if (!downloadDirectory.empty()) folders_->holdNamed(downloadDirectory, false, failure);

  common::GlobalConfigure::createInstance();
  // Filled before the environment, the pool and the hooks come to life, so the configuration is
  // there for them to read.
  common::GlobalConfigure::instance()->configuration = params_;
  core::supernode::Enviroment::createInstance();
  core::storage::Pool::createInstance();
  // The hooks find the environment and pool instances created but not yet loaded or initialized;
  // that happens further down, so a create hook has to work from the params_ it is given.
  common::ServiceHooks::runCreate(params_);
  core::supernode::Enviroment* environment = core::supernode::Enviroment::instance();
  environment->load(params_);
  environment->folders = folders_;
  const std::string unconfigured = environment->unconfiguredRoles();
  if (!unconfigured.empty())
    ENGINE_LOG(info,
               "core::entrance::MainService(%d)::Services not configured, never asked: %s (settings "
               "core.envoriment.serviceHost.<role>)",
               __LINE__, unconfigured.c_str());
  // Runs after the environment is loaded and with the directory lock held, which it needs before
  // it empties the block directory.
  core::storage::Pool::instance()->initialize(params_, folders_);
  // Set last, so that servicesReady does not answer true while a service is still being set up.
  g_servicesReady = true;
  return true;
}

// Takes the services down so that whatever is still needed goes later: the log outlives the pool
// and the hooks, and the directory lock outlives the log. A null check guards each instance that
// is used before it is destroyed.
void MainService::stopSharedServices() {
  // Reported first, while the log can still write the lines.
  if (folders_) {
    for (const std::string& change : folders_->changes())
      ENGINE_LOG(warning, "core::entrance::MainService(%d)::%s", __LINE__, change.c_str());
  }
  // The pool stops working here, but its instance is destroyed only after the destroy hooks have
  // run, so they can still reach it.
  if (auto* pool = core::storage::Pool::instance()) pool->exit();
  common::ServiceHooks::runDestroy();
  core::storage::Pool::destroyInstance();
  common::GlobalConfigure::destroyInstance();
  // The last line for the log file, since the log is closed next.
  ENGINE_LOG(info, "core::entrance::MainService(%d)::[%d]Exited", __LINE__, port_.load());
  if (common::Log* log = common::Log::instance()) log->close();
  // The log is closed by now but its instance still exists, so cleanup can reach it without
  // meeting a null.
  if (auto* environment = core::supernode::Enviroment::instance()) environment->cleanup();
  common::Log::destroyInstance();
  core::supernode::Enviroment::destroyInstance();
  // The data directory's lock goes last, after the log's last line.
  if (folders_) folders_->unlock();
  folders_.reset();
  // Allows the next initialize to start the shared services again.
  g_servicesReady = false;
}

void MainService::logNetworkInterfaces() {
  std::vector<common::NetworkInterface> interfaces;
  common::NetworkHelper::listInterfaces(interfaces);
  for (const common::NetworkInterface& record : interfaces) {
    const bool hasMac = !record.physicalAddress.empty() && record.physicalAddress != "00-00-00-00-00-00";
    // An interface that is off is still listed when it has a real hardware address; one that is
    // off and has none, or all zeros, is passed over.
    if (!record.enabled && !hasMac) continue;
    ENGINE_LOG(info, "core::entrance::MainService(%d)::Detect enabled network interface(%s), index(%d), mac(%s)",
               __LINE__, record.name.c_str(), record.index, record.physicalAddress.c_str());
    for (const common::Ipv4Address& address : record.address)
      ENGINE_LOG(info, "core::entrance::MainService(%d)::Detect network interface(%s), ip address(%s)", __LINE__,
                 record.name.c_str(), address.ipString().c_str());
  }
}

void MainService::run() {
  ENGINE_LOG(info, "core::entrance::MainService(%d)::[%d]Thread start", __LINE__, port_.load());
  std::srand(static_cast<unsigned>(common::getTimeMicros()));
  // Keeps io_->run() from returning when the queue is empty; without it the thread would end at
  // the first idle moment. The loop then ends through the stop call in exit.
  auto work = boost::asio::make_work_guard(*io_);
  for (;;) {
    try {
      io_->run();
      // Reached when run returns normally, which after a stop it does. An exception leaves the
      // context running, so the next round can call run again without a restart.
      break;
    } catch (const std::exception& error) {
      // A failing handler must not take the application down.
      ENGINE_LOG(error, "core::entrance::MainService(%d)::[%d]Event loop handler exception(%s), go on", __LINE__,
                 port_.load(), error.what());
    } catch (...) {
      ENGINE_LOG(error, "core::entrance::MainService(%d)::[%d]Event loop handler unknown exception, go on", __LINE__,
                 port_.load());
    }
  }
  ENGINE_LOG(info, "core::entrance::MainService(%d)::[%d]Thread exit", __LINE__, port_.load());
}

int32_t MainService::exit() {
  // A thread cannot join itself. The refusal comes before anything is stopped, so the engine goes
  // on and exit can be called again from another thread.
  if (thread_ && thread_->get_id() == std::this_thread::get_id()) {
    ENGINE_LOG(error, "core::entrance::MainService(%d)::[%d]Exit refused: boost thread: trying joining itself",
               __LINE__, port_.load());
    return 1;
  }
  ENGINE_LOG(info, "core::entrance::MainService(%d)::[%d]Exiting....", __LINE__, port_.load());
  // Makes run return in spite of the work guard. Handlers not yet started stay queued.
  if (io_) io_->stop();
  if (thread_ && thread_->joinable()) thread_->join();
  // Comes after the join, so no handler runs on the loop's thread while the server shuts down.
  if (server_) server_->shutdown();
  // Clears the log's callback while the log instance still exists. Lines written from here on
  // reach the log but not the pipe.
  if (logPipe_) logPipe_->close();
  if (io_) io_->restart();
  ENGINE_LOG(info, "core::entrance::MainService(%d)::[%d]Before exited", __LINE__, port_.load());
  // Handlers still queued on the loop may hold the server; they go with the
  // loop, before the services they might touch.
  server_.reset();
  thread_.reset();
  io_.reset();
  logPipe_.reset();
  // Tested because exit may be called when no shared services are up, for example after a refused
  // start.
  if (g_servicesReady.load()) stopSharedServices();
  return 1;
}

int32_t MainService::port() const {
  // The local copy keeps the server alive until listenPort has returned; 0 stands for no server.
  const std::shared_ptr<HlsServer> server = server_;
  return server ? static_cast<int32_t>(server->listenPort()) : 0;
}

int32_t MainService::activate() {
  // 0 tells the caller that no server is there, before initialize or after exit; 1 tells that the
  // call was passed on.
  if (!server_) return 0;
  server_->activate();
  return 1;
}

void MainService::setNetworkType(int32_t type) {
  if (!io_ || !server_) return;
  // The handler holds its own reference to the server, so the server lives until the handler has
  // run or is dropped with the loop.
  boost::asio::post(*io_, [server = server_, type]() { server->setNetworkType(type); });
}

void MainService::setSystemProxy(const std::string& url) {
  if (!io_ || core::supernode::Enviroment::instance() == nullptr) return;
  // The text is copied into the handler because the caller's string may be gone when it runs. The
  // environment is looked up again there, as the test above was made earlier and on another
  // thread's time.
  boost::asio::post(*io_, [url]() {
    if (auto* environment = core::supernode::Enviroment::instance()) environment->setGlobalProxy(url);
  });
}

void MainService::cacheData(const std::string& key, const std::string& data) {
  if (!io_ || core::supernode::Enviroment::instance() == nullptr) return;
  // Copies both strings and checks the environment a second time, for the same reasons as
  // setSystemProxy. A call without a running engine is dropped without a sign to the caller.
  boost::asio::post(*io_, [key, data]() {
    if (auto* environment = core::supernode::Enviroment::instance()) environment->cacheData(key, data);
  });
}

}  // namespace core::entrance
