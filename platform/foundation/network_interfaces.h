#pragma once
// The machine's network interfaces as the phone's interface-address list
// gives them: one entry per IPv4 address and one per hardware (link-level)
// address, in the system's order, each with the interface's name, index and
// flags.
//
// The phone's Wi-Fi interface is called "en0". Here "en0" stands for the
// interface the bundle information key "PlatformWiFiInterface" names, by
// default the first interface that is up, is not loopback and has an IPv4
// address; its entries are listed under the name "en0". A machine that has
// an interface called "en0" already keeps its names.
//
// Tests install their own list (the Wi-Fi naming applies to it too); entries
// without an index get one per name in order of appearance.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct InterfaceAddress {
  enum class Family { IPv4, Link };

  std::string name;
  unsigned index = 0;
  Family family = Family::IPv4;
  std::string ipv4;               // dotted text, for IPv4 entries
  std::vector<uint8_t> hardware;  // the link-level address, for Link entries
  bool up = true;
  bool loopback = false;
};

class NetworkInterfaces {
 public:
  static inline const char* const kWiFiName = "en0";
  static inline const char* const kWiFiSettingKey = "PlatformWiFiInterface";

  static std::vector<InterfaceAddress> addresses();
  // The index of the named interface; 0 when there is none.
  static unsigned indexOfName(const std::string& name);
  // The link-level address of the interface with that index; nothing when it
  // has none.
  static std::optional<std::vector<uint8_t>> hardwareAddressOfIndex(unsigned index);

  // Replaces the machine's list; nothing returns to it.
  static void setAddresses(std::optional<std::vector<InterfaceAddress>> list);
};

}  // namespace platform
