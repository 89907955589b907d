/*
 * Translates between the engine's Message, PeerIdentity and stream control structures and AMF3
 * objects held in a serializer store. When sending, writePipeObject fills an inner object,
 * encodeAmf3 turns it into bytes, and invokePipeMessage wraps those bytes in a second object and
 * invokes it on a peer stream. When receiving, readPipeObject and readStreamControl look members
 * up by name and check the stored kind before using a value, so one malformed list item is dropped
 * without losing its neighbours. AMF handles are an index plus a store pointer, so the store must
 * stay alive and uncleared while a handle is in use.
 */
#include "engine/protocol/rtmfp/pipe_message.h"

#include <charconv>
#include <climits>
#include <optional>
#include <sstream>

#include "engine/core/common/log.h"
#include "engine/protocol/rtmfp/peer_id.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"

namespace protocol::rtmfp {
namespace {

namespace amf = rtmfplib::amf;
using core::common::PieceKind;

// Range bounds: an AMF3 integer up to 2^29 - 1, a number up to 2^53.
constexpr int64_t kLargestIntegerBound = (int64_t{1} << 29) - 1;
// AMF numbers are IEEE doubles, which hold every integer exactly up to 2^53; a larger bound could
// arrive as a neighbouring piece id.
constexpr int64_t kLargestNumberBound = int64_t{1} << 53;
// get_int_or and get_number_or never give these for a value that is there.
constexpr int kNoInteger = INT_MIN;
constexpr long long kNoNumber = LLONG_MIN;

// Callers treat nullptr as "this kind has no wire name" and leave the item out, so a new PieceKind
// stays unsent until it gets a case here and a matching line in pipeKindOf.
const char* pipeKindText(PieceKind kind) {
  switch (kind) {
    case PieceKind::kTn: return "TN";
    case PieceKind::kPn: return "PN";
  }
  return nullptr;
}

// The match is exact and case-sensitive; "tn" gives nullopt, which makes pieceOf reject the item.
std::optional<PieceKind> pipeKindOf(const std::string& text) {
  if (text == "TN") return PieceKind::kTn;
  if (text == "PN") return PieceKind::kPn;
  return std::nullopt;
}

// ------------------------------------------------------------ reading

// The kind of the stored item a handle names; -1 when it names none.
int itemKindOf(const amf::amf_reference_type& handle) {
  // The store is dereferenced on the next line, so both checks must come first. The result -1
  // equals no item_ constant, because a variant's which() is zero or more for a held value.
  if (!handle.is_valid() || handle.store == nullptr) return -1;
  return handle.store->item_at(handle.index).which();
}

// Looks at the stored kind before item_as, since index comes from received data and may name an
// array or object. out is left untouched on failure, which readPeerIdentity and readPipeObject
// rely on for their defaults.
bool readString(amf::amf_serialize_runtime* store, int32_t index, std::string& out) {
  amf::amf_reference_type handle(store);
  handle.index = index;
  if (itemKindOf(handle) != amf::item_string) return false;
  const auto& item = store->item_as<amf::amf_string_item>(index);
  // Copies by explicit length, so a text with embedded zero bytes keeps its full size.
  out.assign(item.data(), item.length());
  return true;
}


// A sender may encode the same quantity as an AMF3 integer or as a number, depending on its size,
// so both forms are tried. The two sentinels tell "not there" from a real 0 or -1; a member of
// another type, such as the text "1", ends as nullopt.
std::optional<int64_t> memberIntegerOrNumber(const amf::amf_object& object, const char* name) {
  const int integer = object.get_int_or(name, kNoInteger);
  if (integer != kNoInteger) return integer;
  const long long number = object.get_number_or(name, kNoNumber);
  if (number != kNoNumber) return number;
  return std::nullopt;
}

// The bytes of a byte array the handle names; false for anything else.
bool readByteArray(const amf::amf_reference_type& handle, const uint8_t*& data, size_t& size) {
  if (itemKindOf(handle) != amf::item_raw) return false;
  const auto& raw = handle.store->item_as<amf::amf_raw_item>(handle.index);
  // A raw item can hold other types than a byte array, so the item kind alone is not enough.
  if (raw.type != amf::type_bytearray) return false;
  // data points into the stored item rather than to a copy; a caller that keeps the bytes must
  // copy them while the store still holds them, as readPipeObject does.
  data = raw.begin;
  size = raw.begin == nullptr ? 0 : static_cast<size_t>(raw.end - raw.begin);
  return true;
}

// Accepts text only when the number uses up all of it: "12" passes, while "12x", " 12" and ""
// fail. For "12x" from_chars has already stored 12 in out by the time the leftover "x" is noticed,
// so a caller must not use out after false.
template <typename T>
bool parseWhole(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  return !text.empty() && error == std::errc() && stop == end;
}

// One range list: ranges of the kind, replacing those of that kind.
std::vector<protocol::base::PieceRange> readRanges(const amf::amf_object& object, const char* name, PieceKind kind,
                                                   bool& present) {
  std::vector<protocol::base::PieceRange> ranges;
  // present turns true for any array, even an empty one or one whose items are all skipped. A null
  // or missing member leaves it false, and readPipeObject then keeps the earlier ranges of that
  // kind.
  present = forEachArrayElement(object, name, [&](uint32_t, const amf::amf_value& element) {
    const amf::amf_object item = objectElement(object.store, element);
    if (!item.is_valid()) return;
    const std::optional<int64_t> start = memberIntegerOrNumber(item, "start");
    const std::optional<int64_t> end = memberIntegerOrNumber(item, "end");
    // A range with end equal to start is valid and holds one piece; end below start would give a
    // count of zero or less.
    if (!start || !end || *start < 0 || *end < *start) return;
    // A count that does not fit 32 bits would wrap into a wrong one.
    const int64_t count = *end - *start + 1;
    // Start 1 with end 4294967295 gives 4294967295 pieces and just fits; start 0 with the same end
    // gives one more and is skipped.
    if (count > int64_t{UINT32_MAX}) return;
    ranges.push_back({kind, static_cast<uint32_t>(count), *start});
  });
  return ranges;
}

// ------------------------------------------------------------ writing

void setBound(amf::amf_object& range, const char* name, int64_t value) {
  // 536870911 still goes out as an integer and 536870912 as a number. There is no lower check
  // here: callers pass values of zero or more.
  if (value <= kLargestIntegerBound) {
    range.set_int(name, static_cast<int>(value));
  } else {
    range.set_number(name, value);
  }
}

// The ranges of one kind as an array, or null when none fits.
void writeRangeList(amf::amf_object& object, const char* name, PieceKind kind,
                    const std::vector<protocol::base::PieceRange>& ranges) {
  // The list is created in the same store as object, because references are indexes and mean
  // nothing in another store.
  amf::amf_array list(object.store, true);
  uint32_t written = 0;
  for (const protocol::base::PieceRange& range : ranges) {
    if (range.kind != kind || range.count == 0) continue;
    // The wire end is inclusive: start 5 with count 3 becomes 5 to 7. The sum is done in 64 bits,
    // as a 32-bit one could wrap.
    const int64_t end = range.start + static_cast<int64_t>(range.count) - 1;
    if (range.start < 0 || end > kLargestNumberBound) continue;
    amf::amf_object item(object.store, true);
    setBound(item, "start", range.start);
    setBound(item, "end", end);
    // The index advances only for written items, so skipped ranges leave no gaps in the array.
    list.set_reference(written++, item);
  }
  if (written == 0) {
    object.set_null(name);
  } else {
    object.set_reference(name, list);
  }
}

// The piece a request or answer item names: its "type" and a "key" of zero
// or more. False when either is missing or malformed.
bool pieceOf(const amf::amf_object& item, PieceKind& kind, int64_t& key) {
  // One buffer serves both members, so the type must be resolved to a kind before "key" overwrites
  // the text.
  std::string text;
  const std::optional<PieceKind> named = stringMember(item, "type", text) ? pipeKindOf(text) : std::nullopt;
  // from_chars accepts a minus sign for a signed type, so "-5" parses and has to be refused by the
  // last test. key may already be changed when this returns false; kind is set only on success.
  if (!named || !stringMember(item, "key", text) || !parseWhole(text, key) || key < 0) return false;
  kind = *named;
  return true;
}

}  // namespace

// Also false when the member is there with another type, so callers need no separate type test.
bool stringMember(const amf::amf_object& object, const char* name, std::string& out) {
  amf::amf_reference_type handle;
  object.get_reference(name, handle);
  return readString(object.store, handle.index, out);
}

// True says only that the member is an array; f may not have been called at all. f cannot stop the
// walk, since a return inside it merely skips to the next element.
bool forEachArrayElement(const amf::amf_object& object, const char* name,
                         const std::function<void(uint32_t, const amf::amf_value&)>& f) {
  amf::amf_reference_type handle;
  object.get_reference(name, handle);
  if (itemKindOf(handle) != amf::item_array) return false;
  const auto& array = object.store->item_as<amf::amf_array_item>(handle.index);
  // Walks what is stored and never a claimed length, so the work is bounded by the elements that
  // really arrived.
  for (size_t i = 0; i < array.dense.size(); ++i) f(static_cast<uint32_t>(i), array.dense[i]);
  for (const auto& [index, element] : array.sparse) f(index, element);
  return true;
}

amf::amf_object objectElement(amf::amf_serialize_runtime* store, const amf::amf_value& element) {
  amf::amf_object object(store, false);
  const auto* ref = boost::get<amf::amf_item_ref>(&element);
  // Elements such as plain integers carry no reference, and an index of -1 names no item; both
  // have to be ruled out before item_at is asked.
  if (ref != nullptr && ref->index != -1 && store->item_at(ref->index).which() == amf::item_object)
    object.index = ref->index;
  return object;
}

// Items whose kind has no wire name are dropped, so the returned counts can be lower than the
// sizes of the message's lists.
PipeCounts writePipeObject(amf::amf_object& object, const PeerIdentity& identity,
                           const protocol::base::Message* message) {
  PipeCounts counts;
  object.set_string("clientType", identity.clientType);
  object.set_string("playType", identity.playType);
  object.set_int("birthTime", static_cast<int>(identity.birthTime));
  // A null message makes a hello: the members below are then absent, not null.
  if (message == nullptr) return counts;

  writeRangeList(object, "TNList", PieceKind::kTn, message->ranges);
  writeRangeList(object, "PNList", PieceKind::kPn, message->ranges);

  amf::amf_array requests(object.store, true);
  for (const protocol::base::PieceRequest& request : message->requests) {
    const char* kind = pipeKindText(request.pieceKind);
    if (kind == nullptr) continue;
    amf::amf_object item(object.store, true);
    item.set_string("type", kind);
    // Ids and checksums travel as decimal text, which avoids the 29-bit limit of AMF3 integers; a
    // checksum of 4000000000 would not fit one.
    item.set_string("key", std::to_string(request.pieceId));
    item.set_string("checksum", std::to_string(request.checksum));
    // The count before the increment doubles as the array index, so the written items stay
    // contiguous when some are skipped.
    requests.set_reference(static_cast<uint32_t>(counts.requests++), item);
  }
  if (counts.requests == 0) {
    object.set_null("requetData");
  } else {
    object.set_reference("requetData", requests);
  }

  amf::amf_array responses(object.store, true);
  for (const protocol::base::PieceResponse& response : message->responses) {
    const char* kind = pipeKindText(response.pieceKind);
    if (kind == nullptr) continue;
    amf::amf_object item(object.store, true);
    item.set_string("type", kind);
    item.set_string("key", std::to_string(response.pieceId));
    // A response without bytes is still sent and counted, with null as its data; the reader turns
    // that back into an empty string.
    if (response.data.empty()) {
      item.set_null("data");
    } else {
      amf::amf3_apply_raw_type<amf::type_bytearray> bytes(object.store, true);
      bytes.assign(reinterpret_cast<const uint8_t*>(response.data.data()),
                   static_cast<uint32_t>(response.data.size()));
      item.set_reference("data", bytes);
    }
    responses.set_reference(static_cast<uint32_t>(counts.responses++), item);
  }
  if (counts.responses == 0) {
    object.set_null("sendData");
  } else {
    object.set_reference("sendData", responses);
  }
  // These two names are written as null even though nothing fills them here, so a piece message
  // has the same set of members whatever it carries.
  object.set_null("CDNTaskPieceList");
  object.set_null("peerListArr");
  return counts;
}

std::string encodeAmf3(const amf::amf_type_base& value) {
  std::stringbuf sink;
  amf::amf_serializer serializer(&sink);
  // The version has to be set before write, because it selects the encoding; the receiving side
  // decodes these bytes as AMF3.
  serializer.set_version(3);
  serializer.write(value);
  return sink.str();
}

void invokePipeMessage(rtmfplib_client::peer_stream& stream, const std::string& innerBytes,
                       amf::amf_serialize_runtime* store) {
  // Clearing drops every item in the store, so handles into it from earlier calls are void
  // afterwards. innerBytes is a separate string and is not affected.
  amf::amf_serialize_runtime::clear(store);
  amf::amf3_apply_raw_type<amf::type_bytearray> data(store, true);
  data.assign(reinterpret_cast<const uint8_t*>(innerBytes.data()), static_cast<uint32_t>(innerBytes.size()));
  amf::amf_object wrapper(store, true);
  wrapper.set_string("name", Settings::pipeMessageName());
  wrapper.set_reference("data", data);
  wrapper.set_undefined("type");
  // invoke takes an array of argument pointers; the address of this single pointer serves as an
  // array of one.
  const amf::amf_type_base* argument = &wrapper;
  stream.invoke(Settings::pipeMethod(), 1, &argument);
}

PeerIdentity readPeerIdentity(const amf::amf_object& object) {
  PeerIdentity identity;
  if (!stringMember(object, "clientType", identity.clientType)) identity.clientType = "UN_DEF";
  std::string version;
  // The version becomes part of clientType: "PC" with "2.1" gives "PC/2.1". An empty version adds
  // no slash.
  if (stringMember(object, "version", version) && !version.empty()) identity.clientType += "/" + version;
  stringMember(object, "playType", identity.playType);
  const std::optional<int64_t> birth = memberIntegerOrNumber(object, "birthTime");
  if (birth && *birth > 0) identity.birthTime = *birth;
  return identity;
}

// Matches anywhere in the text and respects case. As readPeerIdentity appends the version,
// "tv/OZM-0.9.76" passes through its version part, while "pc" fails.
bool acceptedClientType(const std::string& clientType) {
  return clientType.find("PC") != std::string::npos || clientType.find("OZM") != std::string::npos;
}

PipeContent readPipeObject(const amf::amf_object& object, protocol::base::Message& message, size_t maxPeerIds) {
  PipeContent content;

  bool tnPresent = false;
  bool pnPresent = false;
  std::vector<protocol::base::PieceRange> tn = readRanges(object, "TNList", PieceKind::kTn, tnPresent);
  std::vector<protocol::base::PieceRange> pn = readRanges(object, "PNList", PieceKind::kPn, pnPresent);
  // With both lists absent message.ranges is not touched. With at least one present it is rebuilt
  // with the TN ranges first and the PN ranges after them, whatever the order in the object.
  if (tnPresent || pnPresent) {
    content.content = true;
    // A list that is absent keeps what the peer announced of its kind before.
    for (const protocol::base::PieceRange& kept : message.ranges) {
      if (!tnPresent && kept.kind == PieceKind::kTn) tn.push_back(kept);
      if (!pnPresent && kept.kind == PieceKind::kPn) pn.push_back(kept);
    }
    message.ranges = std::move(tn);
    message.ranges.insert(message.ranges.end(), pn.begin(), pn.end());
  }

  std::vector<protocol::base::PieceRequest> requests;
  const bool requestsPresent = forEachArrayElement(object, "requetData", [&](uint32_t, const amf::amf_value& element) {
    const amf::amf_object item = objectElement(object.store, element);
    if (!item.is_valid()) return;
    PieceKind kind{};
    int64_t key = -1;
    if (!pieceOf(item, kind, key)) return;
    std::string text;
    uint32_t checksum = 0;
    // The reset to 0 matters even though checksum starts at 0, since text such as "12x" fails only
    // after 12 has been stored. A bad checksum does not cost the request itself.
    if (!stringMember(item, "checksum", text) || !parseWhole(text, checksum)) checksum = 0;
    protocol::base::PieceRequest request;
    // The wire format has no segment member, so -1 marks the segment as unset.
    request.segmentId = -1;
    request.pieceId = key;
    request.pieceKind = kind;
    request.checksum = checksum;
    requests.push_back(request);
  });
  if (requestsPresent) {
    content.content = true;
    // Counts the items taken, not the elements received: three elements with one bad key give 2.
    content.requests = static_cast<int32_t>(requests.size());
    message.requests = std::move(requests);
  }

  std::vector<protocol::base::PieceResponse> responses;
  const bool responsesPresent = forEachArrayElement(object, "sendData", [&](uint32_t, const amf::amf_value& element) {
    const amf::amf_object item = objectElement(object.store, element);
    if (!item.is_valid()) return;
    PieceKind kind{};
    int64_t key = -1;
    if (!pieceOf(item, kind, key)) return;
    protocol::base::PieceResponse response;
    response.segmentId = -1;
    response.pieceId = key;
    response.pieceKind = kind;
    amf::amf_reference_type data;
    item.get_reference("data", data);
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    // Copies the bytes out of the store, so message does not depend on it afterwards. Null,
    // missing or empty data leaves the response in place with an empty string.
    if (readByteArray(data, bytes, size) && size != 0) response.data.assign(reinterpret_cast<const char*>(bytes), size);
    responses.push_back(std::move(response));
  });
  if (responsesPresent) {
    content.content = true;
    content.responses = static_cast<int32_t>(responses.size());
    message.responses = std::move(responses);
  }

  // Peer ids go to content.peerIds and do not set content.content, so a message with ids alone
  // reports no piece content. Empty and non-text elements do not use up the maxPeerIds allowance.
  forEachArrayElement(object, "peerListArr", [&](uint32_t, const amf::amf_value& element) {
    if (content.peerIds.size() >= maxPeerIds) return;
    const auto* ref = boost::get<amf::amf_item_ref>(&element);
    std::string id;
    if (ref != nullptr && readString(object.store, ref->index, id) && !id.empty()) content.peerIds.push_back(id);
  });
  return content;
}

bool writeStreamControl(amf::amf_object& object, const protocol::base::StreamControl& control) {
  switch (control.operation) {
    case 0:
      object.set_string("method", "hello");
      // The unsigned cast keeps the value at zero or above, as setBound expects. An index of -1
      // goes out as the number 4294967295, and the casts in readStreamControl turn it back into
      // -1.
      setBound(object, "substream", static_cast<uint32_t>(control.subStreamIndex));
      object.set_bool("avaiable", control.oneSubStream);
      return true;
    case 1:
      object.set_string("method", "request");
      setBound(object, "timestamp", static_cast<uint32_t>(control.value));
      return true;
    case 2:
      return false;
    case 3:
    case 4:
      object.set_string("method", "stop");
      return true;
    case 5:
      object.set_string("method", "thumb");
      return true;
    default:
      // Types above 5 return true with object left empty, so the caller still sends something;
      // negative ones return false.
      return control.operation > 5;
  }
}

// The kind set here is not the operation number of writeStreamControl: a request is operation 1
// but kind 2, both stop operations 3 and 4 arrive as kind 3, and thumb is 5 there but 4 here.
std::optional<protocol::base::SubStreamStatus> readStreamControl(const amf::amf_object& object) {
  std::string method;
  if (!stringMember(object, "method", method) || method.empty()) {
    ENGINE_LOG(error, "protocol::rtmfp::Session(%d)::Invalid stream control method: empty", __LINE__);
    return std::nullopt;
  }
  // Numbers the far peer sends are kept to 32 bits.
  const auto member32 = [&](const char* name, uint32_t absent) {
    const std::optional<int64_t> value = memberIntegerOrNumber(object, name);
    return value ? static_cast<uint32_t>(*value) : absent;
  };
  protocol::base::SubStreamStatus status;
  if (method == "hello") {
    // Hello splits into two kinds by its flag: 0 when "avaiable" is true, 1 when it is false or
    // missing.
    status.kind = object.get_bool_or("avaiable", false) ? 0 : 1;
    // A hello without a readable "substream" reports 65535, which keeps it apart from sub-stream
    // 0.
    status.subStream = static_cast<int32_t>(member32("substream", 65535));
  } else if (method == "request") {
    status.kind = 2;
    status.timestamp = static_cast<int32_t>(member32("timestamp", 0));
  } else if (method == "stop") {
    status.kind = 3;
  } else if (method == "thumb") {
    status.kind = 4;
  } else {
    ENGINE_LOG(error, "protocol::rtmfp::Session(%d)::Invalid stream control method: %s", __LINE__, method.c_str());
    return std::nullopt;
  }
  return status;
}

}  // namespace protocol::rtmfp
