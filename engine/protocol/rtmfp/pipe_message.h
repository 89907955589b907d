#pragma once
// The piece-exchange vocabulary of engine peers over RTMFP, as AMF3 objects.
//
// A piece message is a data message "pipeprocess" whose one argument is a
// wrapper {"name": "1.1.1.1", "data": <byte array>, "type": undefined}; the
// byte array holds the AMF3 encoding of the inner object:
//
//   "clientType"  string   hardware type + "/" + version ("iPhone/OZM-0.9.76")
//   "playType"    string   the play type, upper-cased ("VOD")
//   "birthTime"   integer  0
//   "TNList", "PNList"     arrays of {"start", "end"} (inclusive; an integer
//                          up to 2^29 - 1, else a number up to 2^53), or null
//   "requetData"  array of {"type": "TN"|"PN", "key": piece id as decimal
//                          text, "checksum": decimal text}, or null
//   "sendData"    array of {"type", "key", "data": byte array or null}, or null
//   "CDNTaskPieceList", "peerListArr"  null when sent; a received
//                          "peerListArr" is an array of peer id texts
//
// A hello carries only the first three. What a far peer sends is read item
// by item: items with unknown kinds, bad keys or bounds are skipped, and a
// range whose count does not fit 32 bits is skipped too.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/base/message.h"
#include "rtmfplib/source/client/source/rtmfp_client.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_types.h"

namespace protocol::rtmfp {

struct PeerIdentity {
  std::string clientType;
  std::string playType;
  int64_t birthTime = 0;
};

struct PipeCounts {
  int32_t requests = 0;
  int32_t responses = 0;
};

// Fills object (a new, empty object of its store) with the identity and,
// when message is given, its lists; the piece bytes are referred to, not
// copied, so message must outlive the encoding. Returns how many requests
// and responses were written.
PipeCounts writePipeObject(rtmfplib::amf::amf_object& object, const PeerIdentity& identity,
                           const protocol::base::Message* message);

// The AMF3 bytes of a value.
std::string encodeAmf3(const rtmfplib::amf::amf_type_base& value);

// Readers of received AMF objects, shared with discovery. The string member
// (false when absent or not a string).
bool stringMember(const rtmfplib::amf::amf_object& object, const char* name, std::string& out);
// Calls f(index, element) for the elements present in the array member,
// dense ones first (the array's length is what the sender claims); false
// when the member is no array.
bool forEachArrayElement(const rtmfplib::amf::amf_object& object, const char* name,
                         const std::function<void(uint32_t, const rtmfplib::amf::amf_value&)>& f);
// The object an element refers to; an invalid handle for anything else.
rtmfplib::amf::amf_object objectElement(rtmfplib::amf::amf_serialize_runtime* store,
                                        const rtmfplib::amf::amf_value& element);

// Sends the AMF3 bytes of an inner object as a piece message on the stream,
// building the wrapper in store (cleared first).
void invokePipeMessage(rtmfplib_client::peer_stream& stream, const std::string& innerBytes,
                       rtmfplib::amf::amf_serialize_runtime* store);

// The identity a far peer's first message gives: "clientType" ("UN_DEF" when
// absent) followed by "/" and "version" when one is given, "playType", and
// "birthTime" when above 0.
PeerIdentity readPeerIdentity(const rtmfplib::amf::amf_object& object);
// Engine peers: a client type containing "PC" or "OZM".
bool acceptedClientType(const std::string& clientType);

struct PipeContent {
  bool content = false;      // ranges, requests or responses were present
  int32_t requests = -1;     // items taken from "requetData"; -1 when absent
  int32_t responses = -1;    // items taken from "sendData"; -1 when absent
  std::vector<std::string> peerIds;  // non-empty texts of "peerListArr"
};

// Reads the lists of an inner object into message: present range lists
// replace the ranges of their kind, present request and response lists
// replace those lists. At most maxPeerIds ids are taken.
PipeContent readPipeObject(const rtmfplib::amf::amf_object& object, protocol::base::Message& message,
                           size_t maxPeerIds);

// The sub-stream control objects of "rtlstream" data messages:
//
//   {"method": "hello", "substream": integer, "avaiable": boolean}
//   {"method": "request", "timestamp": integer}
//   {"method": "stop"}     {"method": "thumb"}
//
// Fills object (new and empty) for a control of that type: 0 hello, 1
// request, 3 and 4 stop, 5 thumb, above 5 no properties; false for type 2
// and below 0, which send nothing.
bool writeStreamControl(rtmfplib::amf::amf_object& object, const protocol::base::StreamControl& control);
// The status a received control object reports (see SubStreamStatus);
// nullopt, with its ERROR line, for an empty or unknown "method".
std::optional<protocol::base::SubStreamStatus> readStreamControl(const rtmfplib::amf::amf_object& object);

}  // namespace protocol::rtmfp
