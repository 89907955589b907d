#pragma once
// Which hosts a transport may reach when the address comes from a remote
// answer (a load-balancing node list, a selector redirect, a node's
// playlist, later the peer lists). Loopback (127.0.0.0/8), "this network"
// (0.0.0.0/8), multicast (224.0.0.0/4) and broadcast (255.255.255.255)
// addresses, and the name "localhost", are refused: a remote party must not
// make the engine call services of its own host. Tests, whose fixtures all
// listen on 127.0.0.1, switch the check off with the configuration key
//
//   "protocol.allowLoopbackPeers"   bool, default false.
//
// Only literal addresses are recognised here; names are not resolved. For a
// name, the transport checks the addresses it resolves to before it
// connects (HttpDownloader::refuseRestrictedAddresses,
// WebSocketClient::refuseRestrictedAddresses, the RTMFP server's address
// through core::supernode::HostResolver), switched on where
// refusesLocalAddresses says so.
#include <string>

namespace protocol::base {

inline constexpr const char* kAllowLoopbackPeersKey = "protocol.allowLoopbackPeers";

// The configuration's "protocol.allowLoopbackPeers" (false when there is no
// configuration).
bool loopbackPeersAllowed();
// Whether a host text ("a.b.c.d", "a.b.c.d:port", "[::1]", "localhost")
// names a restricted address.
bool isRestrictedHost(const std::string& host);
// Whether a text from a remote answer is a bare "host" or "host:port": a
// name or IPv4 address of letters, digits, '-' and '.', or an IPv6 address
// in brackets, with an optional port of 1 to 65535; nothing else (no
// scheme, path, user or spaces).
bool isHostAndPort(const std::string& text);
// Whether a URL (or a bare host) from a remote answer must be refused: its
// host is restricted, loopback peers are not allowed, and the answer did not
// itself come from a restricted origin (an origin host that is local may
// name local addresses). originHost may be empty.
bool refusesRemoteHost(const std::string& host, const std::string& originHost);
// Whether hosts named in an answer from originHost must not lead to
// restricted addresses: loopback peers are not allowed and originHost is not
// itself restricted (empty counts as remote).
bool refusesLocalAddresses(const std::string& originHost);
// The host of a URL text ("http://host:port/path"), or the text up to the
// first '/', ':' or '?' when it has no scheme.
std::string hostOfUrl(const std::string& url);

}  // namespace protocol::base
