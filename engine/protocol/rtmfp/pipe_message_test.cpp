/*
 * Checks the piece message reader and writer, along with peer id parsing and play type codes.
 * Written objects are encoded to AMF3 and decoded into a second store, so the assertions see what
 * a receiver would see and not the writer's own items. Malformed input, which the writer does not
 * produce, is built by hand with the test builders and passed to the readers directly. Objects
 * here are handles into a store, so each test creates the store first and keeps it alive until its
 * last assertion.
 */
#include "engine/protocol/rtmfp/pipe_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/protocol/base/session_test_util.h"
#include "engine/protocol/rtmfp/peer_id.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_builders.h"

namespace protocol::rtmfp {
namespace {

namespace amf = rtmfplib::amf;
namespace build = rtmfplib::amf::test_support;
using core::common::PieceKind;

// Stores come from create and are given back through destroy, so a StorePtr must not fall back on
// plain delete. Handles keep the raw pointer and do not own the store.
struct StoreDeleter {
  void operator()(amf::amf_serialize_runtime* store) const { amf::amf_serialize_runtime::destroy(store); }
};
using StorePtr = std::unique_ptr<amf::amf_serialize_runtime, StoreDeleter>;
StorePtr newStore() { return StorePtr(amf::amf_serialize_runtime::create()); }

// Decodes AMF3 bytes as one object into the store.
amf::amf_object decodeObject(amf::amf_serialize_runtime* store, const std::string& bytes) {
  // The handle starts out naming no item; read fills the store and points the handle at the
  // decoded object.
  amf::amf_object object(store, false);
  amf::amf_deserializer reader(reinterpret_cast<const uint8_t*>(bytes.data()),
                               reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
  reader.set_version(3);
  // The result of the read is not checked here, so a failed decode shows up only in the assertions
  // that follow.
  reader.read(object);
  return object;
}

// The member's stored value, by kind: "int 5", "number", "string 7", "null",
// "array", "object", "bytes", "absent".
std::string memberKind(const amf::amf_object& object, const std::string& name) {
  // Needs a handle that names an object item; the lookup goes straight to the stored members, so
  // it shows the encoding and not what a tolerant getter would return.
  const auto& item = object.store->item_as<amf::amf_object_item>(object.index);
  auto it = item.dynamic_members.find(name);
  if (it == item.dynamic_members.end()) return "absent";
  const amf::amf_value& value = it->second;
  if (const auto* integer = boost::get<amf::amf_data_type<int, 3>>(&value)) return "int " + std::to_string(integer->value);
  // Integers and numbers are stored as different types, which is how a test can tell "int
  // 536870911" from "number 536870912". The value itself is fetched through the getter, which
  // turns it into an integer.
  if (boost::get<amf::amf_data_type<unsigned long long, 5>>(&value) != nullptr)
    return "number " + std::to_string(object.get_number_or(name, -1));
  // Null and undefined are separate types, so a member set to null is not mistaken for one set to
  // undefined.
  if (boost::get<amf::amf_null_type<1>>(&value) != nullptr) return "null";
  if (boost::get<amf::amf_null_type<0>>(&value) != nullptr) return "undefined";
  const auto* ref = boost::get<amf::amf_item_ref>(&value);
  if (ref == nullptr) return "other";
  const amf::amf_item& stored = object.store->item_at(ref->index);
  switch (stored.which()) {
    case amf::item_string: return "string " + std::string(boost::get<amf::amf_string_item>(stored).data(),
                                                          boost::get<amf::amf_string_item>(stored).length());
    case amf::item_array: return "array";
    case amf::item_object: return "object";
    case amf::item_raw: return "bytes";
    default: return "other";
  }
}

// The element of an array member, as an object handle.
amf::amf_object elementOf(const amf::amf_object& object, const std::string& name, uint32_t index) {
  // Follows two references, from the member to the array and from the array to the element. Both
  // handles start invalid and share the object's store, because the indexes are valid only there.
  amf::amf_array array(object.store, false);
  object.get_reference(name, array);
  amf::amf_object element(object.store, false);
  array.get_reference(index, element);
  return element;
}

// The birth time of 0 is still written, so a hello shows "int 0" and not an absent member.
const PeerIdentity kIdentity{"iPhone/OZM-0.9.76", "VOD", 0};

// Values are picked at the edges of the wire format, and the kinds are mixed so that the writer
// has to sort them into two lists.
protocol::base::Message sampleMessage() {
  protocol::base::Message message;
  // The third range starts and ends at 536870911, the last integer bound. The fourth has two
  // pieces from there, so its end is 536870912 and must switch to a number.
  message.ranges = {{PieceKind::kTn, 100, 0}, {PieceKind::kPn, 3, 5}, {PieceKind::kTn, 1, (int64_t{1} << 29) - 1},
                    {PieceKind::kPn, 2, (int64_t{1} << 29) - 1}};
  protocol::base::PieceRequest request;
  request.pieceId = 7;
  request.pieceKind = PieceKind::kPn;
  // Above the largest signed 32-bit value, so a signed conversion on the way would change it.
  request.checksum = 4000000000u;
  message.requests = {request};
  protocol::base::PieceResponse response;
  response.pieceId = 9;
  response.pieceKind = PieceKind::kTn;
  // The explicit length of 12 keeps the zero byte and what follows it; the literal alone would end
  // after "piece".
  response.data = std::string("piece\0bytes\xff", 12);
  // Has no data, which covers the response that is written with null in place of a byte array.
  protocol::base::PieceResponse empty;
  empty.pieceId = 10;
  empty.pieceKind = PieceKind::kPn;
  message.responses = {response, empty};
  return message;
}

// Passing no message must leave the list members out altogether; the count of 3 would catch lists
// written as null.
TEST(PipeMessageTest, AHelloCarriesOnlyTheIdentity) {
  const StorePtr store = newStore();
  amf::amf_object object(store.get(), true);
  writePipeObject(object, kIdentity, nullptr);
  const StorePtr readStore = newStore();
  const std::string bytes = encodeAmf3(object);
  const amf::amf_object read = decodeObject(readStore.get(), bytes);
  const auto& item = readStore->item_as<amf::amf_object_item>(read.index);
  EXPECT_EQ(item.dynamic_members.size(), 3u);
  EXPECT_EQ(memberKind(read, "clientType"), "string iPhone/OZM-0.9.76");
  EXPECT_EQ(memberKind(read, "playType"), "string VOD");
  EXPECT_EQ(memberKind(read, "birthTime"), "int 0");
}

// Covers both halves in one pass: first the stored wire kinds are checked, then readPipeObject has
// to rebuild the message from them.
TEST(PipeMessageTest, WrittenListsTakeTheWireFormsAndReadBackTheSame) {
  const protocol::base::Message message = sampleMessage();
  const StorePtr store = newStore();
  amf::amf_object object(store.get(), true);
  const PipeCounts counts = writePipeObject(object, kIdentity, &message);
  EXPECT_EQ(counts.requests, 1);
  EXPECT_EQ(counts.responses, 2);

  const std::string bytes = encodeAmf3(object);
  // A separate store keeps the decoded items apart from the written ones, so nothing can be found
  // merely because the writer left it there.
  const StorePtr readStore = newStore();
  const amf::amf_object read = decodeObject(readStore.get(), bytes);
  EXPECT_EQ(memberKind(read, "CDNTaskPieceList"), "null");
  EXPECT_EQ(memberKind(read, "peerListArr"), "null");
  // 2^29 - 1 is the largest bound written as an integer.
  EXPECT_EQ(memberKind(elementOf(read, "TNList", 1), "start"), "int 536870911");
  // Start plus count minus one is 536870911 + 1 - 1, so the inclusive end equals the start.
  EXPECT_EQ(memberKind(elementOf(read, "TNList", 1), "end"), "int 536870911");
  // The second PN range ends at 536870911 + 2 - 1 = 536870912, one past the integer limit.
  EXPECT_EQ(memberKind(elementOf(read, "PNList", 1), "end"), "number 536870912");
  EXPECT_EQ(memberKind(elementOf(read, "requetData", 0), "type"), "string PN");
  EXPECT_EQ(memberKind(elementOf(read, "requetData", 0), "key"), "string 7");
  EXPECT_EQ(memberKind(elementOf(read, "requetData", 0), "checksum"), "string 4000000000");
  EXPECT_EQ(memberKind(elementOf(read, "sendData", 0), "key"), "string 9");
  EXPECT_EQ(memberKind(elementOf(read, "sendData", 0), "data"), "bytes");
  // The response without data keeps its place in the list; it is not left out.
  EXPECT_EQ(memberKind(elementOf(read, "sendData", 1), "data"), "null");

  protocol::base::Message received;
  // The cap of 10 has no effect here, since "peerListArr" is null in a written message.
  const PipeContent content = readPipeObject(read, received, 10);
  EXPECT_TRUE(content.content);
  EXPECT_EQ(content.requests, 1);
  EXPECT_EQ(content.responses, 2);
  ASSERT_EQ(received.ranges.size(), 4u);
  // Looks each range up instead of comparing by position: the sample alternates TN and PN, while
  // the reader returns all TN ranges before the PN ones.
  for (const auto& expected : message.ranges) {
    bool found = false;
    for (const auto& range : received.ranges)
      found |= range.kind == expected.kind && range.start == expected.start && range.count == expected.count;
    EXPECT_TRUE(found) << expected.start;
  }
  ASSERT_EQ(received.requests.size(), 1u);
  // The sample's segment is not sent, so the reader's -1 is what comes back.
  EXPECT_EQ(received.requests[0].segmentId, -1);
  EXPECT_EQ(received.requests[0].pieceId, 7);
  EXPECT_EQ(received.requests[0].pieceKind, PieceKind::kPn);
  EXPECT_EQ(received.requests[0].checksum, 4000000000u);
  ASSERT_EQ(received.responses.size(), 2u);
  EXPECT_EQ(received.responses[0].pieceId, 9);
  // Comparing whole strings also proves that the zero byte and the 0xff byte survive.
  EXPECT_EQ(received.responses[0].data, message.responses[0].data);
  EXPECT_EQ(received.responses[1].data, "");
}

// With every item unsendable, the lists must come out as null and not as empty arrays.
TEST(PipeMessageTest, ItemsThatCannotBeSentAreLeftOutAndEmptyListsAreNull) {
  protocol::base::Message message;
  // Each range fails for its own reason: a negative start, an end of 2^53 + 1 (two pieces from
  // 2^53), a count of zero, and a kind with no list.
  message.ranges = {{PieceKind::kTn, 1, -1}, {PieceKind::kTn, 2, int64_t{1} << 53}, {PieceKind::kTn, 0, 4},
                    {static_cast<PieceKind>(7), 1, 1}};
  protocol::base::PieceRequest request;
  // A kind outside the enum has no wire name, so the request is dropped and the count stays 0.
  request.pieceKind = static_cast<PieceKind>(-1);
  message.requests = {request};
  const StorePtr store = newStore();
  amf::amf_object object(store.get(), true);
  const PipeCounts counts = writePipeObject(object, kIdentity, &message);
  EXPECT_EQ(counts.requests, 0);
  for (const char* list : {"TNList", "PNList", "requetData", "sendData"}) EXPECT_EQ(memberKind(object, list), "null") << list;
}

// A received inner object built by hand: each row adds members to it.
struct ReadRow {
  const char* name;
  std::function<void(amf::amf_serialize_runtime*, build::members&)> fill;
  // What message must hold after reading. requestKeys and checksums run in parallel, one entry for
  // each request that is kept.
  std::vector<protocol::base::PieceRange> ranges;
  std::vector<int64_t> requestKeys;
  std::vector<uint32_t> checksums;
};

// Takes ready AMF values and not integers, so that a row can mix integers, numbers and even texts
// as bounds.
amf::amf_value rangeItem(amf::amf_serialize_runtime* s, amf::amf_value start, amf::amf_value end) {
  return build::obj(s, {{"start", start}, {"end", end}});
}

// All three members are texts, as on the wire, so a row can pass an unknown type or an unreadable
// key.
amf::amf_value requestItem(amf::amf_serialize_runtime* s, const std::string& type, const std::string& key,
                           const std::string& checksum) {
  return build::obj(s, {{"type", build::str(s, type)}, {"key", build::str(s, key)}, {"checksum", build::str(s, checksum)}});
}

TEST(PipeMessageTest, ReceivedItemsAreTakenOneByOne) {
  const ReadRow rows[] = {
      {"start 5 end 4 is skipped; start 0 end 0 holds one piece",
       [](amf::amf_serialize_runtime* s, build::members& m) {
         // The first item fails because its end lies below its start; the second gives 0 - 0 + 1 =
         // 1 piece.
         m.push_back({"TNList", build::arr(s, {rangeItem(s, build::integer(5), build::integer(4)),
                                               rangeItem(s, build::integer(0), build::integer(0))})});
       },
       {{PieceKind::kTn, 1, 0}}, {}, {}},
      {"numbers count as bounds; a negative start and a count beyond 32 bits are skipped",
       [](amf::amf_serialize_runtime* s, build::members& m) {
         // 10 to 19 is 10 pieces. 0 to 4294967295 would be 4294967296, one too many for 32 bits,
         // while starting at 1 gives exactly 4294967295. The last item is skipped because its
         // start is text, even though it looks like a number.
         m.push_back({"PNList", build::arr(s, {rangeItem(s, build::number(10), build::number(19.0)),
                                               rangeItem(s, build::number(-3), build::integer(4)),
                                               rangeItem(s, build::integer(0), build::number(4294967295.0)),
                                               rangeItem(s, build::integer(1), build::number(4294967295.0)),
                                               rangeItem(s, build::str(s, "1"), build::integer(4))})});
       },
       {{PieceKind::kPn, 10, 10}, {PieceKind::kPn, 4294967295u, 1}}, {}, {}},
      {"a negative or unreadable key is skipped; a checksum that is no number reads 0",
       [](amf::amf_serialize_runtime* s, build::members& m) {
         // "-5" parses as a number and is refused for its sign, "x1" does not parse, and "XX" is
         // no known kind. "abc" costs only the checksum. The largest 64-bit key and 32-bit
         // checksum must pass unchanged, and the bare integer is skipped as it is no object.
         m.push_back({"requetData", build::arr(s, {requestItem(s, "TN", "-5", "1"), requestItem(s, "PN", "x1", "1"),
                                                   requestItem(s, "XX", "3", "1"), requestItem(s, "TN", "8", "abc"),
                                                   requestItem(s, "PN", "9223372036854775807", "4294967295"),
                                                   build::integer(3)})});
       },
       {}, {8, 9223372036854775807}, {0, 4294967295u}},
  };
  for (const ReadRow& row : rows) {
    // A fresh store for each row, so that items of one row cannot be reached from the next.
    const StorePtr store = newStore();
    build::members members;
    row.fill(store.get(), members);
    amf::amf_object object(store.get(), false);
    // The builder returns a value that holds a reference; its index turns the empty handle into
    // one for the built object.
    object.index = boost::get<amf::amf_item_ref>(build::obj(store.get(), members)).index;
    protocol::base::Message message;
    const PipeContent content = readPipeObject(object, message, 10);
    EXPECT_TRUE(content.content) << row.name;
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(message.ranges.size(), row.ranges.size()) << row.name;
    for (size_t i = 0; i < row.ranges.size(); ++i) {
      EXPECT_EQ(message.ranges[i].kind, row.ranges[i].kind) << row.name;
      EXPECT_EQ(message.ranges[i].count, row.ranges[i].count) << row.name;
      EXPECT_EQ(message.ranges[i].start, row.ranges[i].start) << row.name;
    }
    ASSERT_EQ(message.requests.size(), row.requestKeys.size()) << row.name;
    for (size_t i = 0; i < row.requestKeys.size(); ++i) {
      EXPECT_EQ(message.requests[i].pieceId, row.requestKeys[i]) << row.name;
      EXPECT_EQ(message.requests[i].checksum, row.checksums[i]) << row.name;
    }
  }
}

// The PN range 0 to 4 must give way to 7 to 8, while the TN range stays because the object has no
// "TNList".
TEST(PipeMessageTest, AListThatIsAbsentKeepsTheRangesOfItsKind) {
  const StorePtr store = newStore();
  protocol::base::Message message;
  message.ranges = {{PieceKind::kTn, 5, 0}, {PieceKind::kPn, 5, 0}};
  amf::amf_object onlyPn(store.get(), false);
  onlyPn.index = boost::get<amf::amf_item_ref>(
                     build::obj(store.get(), {{"PNList", build::arr(store.get(), {rangeItem(store.get(), build::integer(7),
                                                                                            build::integer(8))})}}))
                     .index;
  readPipeObject(onlyPn, message, 10);
  ASSERT_EQ(message.ranges.size(), 2u);
  // TN comes first although it is the kept kind, since the reader puts the TN ranges ahead of the
  // PN ones.
  EXPECT_EQ(message.ranges[0].kind, PieceKind::kTn);
  EXPECT_EQ(message.ranges[0].count, 5u);
  EXPECT_EQ(message.ranges[1].kind, PieceKind::kPn);
  EXPECT_EQ(message.ranges[1].start, 7);

  // Ids only: nothing for the channel, and at most the cap of them.
  amf::amf_object idsOnly(store.get(), false);
  const std::string id = std::string(64, 'a');
  idsOnly.index = boost::get<amf::amf_item_ref>(
                      build::obj(store.get(), {{"peerListArr", build::arr(store.get(), {build::str(store.get(), id),
                                                                                        build::str(store.get(), ""),
                                                                                        build::integer(1),
                                                                                        build::str(store.get(), "b"),
                                                                                        build::str(store.get(), "c")})}}))
                      .index;
  // With a cap of 2, the 64-character text and "b" are taken. The empty text and the integer
  // between them do not count towards the cap, and "c" comes too late.
  const PipeContent content = readPipeObject(idsOnly, message, 2);
  EXPECT_FALSE(content.content);
  EXPECT_EQ(content.peerIds, (std::vector<std::string>{id, "b"}));
  // Neither range list is in this object, so both ranges from the step before must still be there.
  EXPECT_EQ(message.ranges.size(), 2u);
}

// The rows cover the joining of type and version, the fallback name, and birth times of both
// numeric forms. The members are built while the table is set up, so all rows share one store.
TEST(PipeMessageTest, TheFirstMessageGivesTheIdentity) {
  const StorePtr store = newStore();
  const struct {
    build::members members;
    std::string clientType;
    int64_t birthTime;
    bool accepted;
  } rows[] = {
      {{{"clientType", build::str(store.get(), "PC")}, {"version", build::str(store.get(), "2.1")},
        {"birthTime", build::number(1234.0)}},
       "PC/2.1", 1234, true},
      {{{"clientType", build::str(store.get(), "tv")}, {"version", build::str(store.get(), "OZM-0.9.76")},
        {"birthTime", build::integer(0)}},
       "tv/OZM-0.9.76", 0, true},
      {{{"clientType", build::str(store.get(), "box")}}, "box", 0, false},
      {{{"clientType", build::integer(3)}, {"version", build::str(store.get(), "")}}, "UN_DEF", 0, false},
      {{{"clientType", build::str(store.get(), "pc")}, {"birthTime", build::number(-5.0)}}, "pc", 0, false},
  };
  for (const auto& row : rows) {
    amf::amf_object object(store.get(), false);
    // Builds the row's object only now, in the same store that already holds its member values.
    object.index = boost::get<amf::amf_item_ref>(build::obj(store.get(), row.members)).index;
    const PeerIdentity identity = readPeerIdentity(object);
    EXPECT_EQ(identity.clientType, row.clientType);
    EXPECT_EQ(identity.birthTime, row.birthTime) << row.clientType;
    // Tests the joined text: "tv/OZM-0.9.76" is accepted for its version alone, and "pc" is
    // refused because case counts.
    EXPECT_EQ(acceptedClientType(identity.clientType), row.accepted) << row.clientType;
  }
}

TEST(PeerIdTest, TextsOfSixtyFourHexDigitsOfEitherCaseAreIds) {
  // Has to exist before the first parsePeerId call, so that the lines it logs are captured for the
  // count below.
  protocol::base::test::LogCapture log;
  // Two characters plus 62 make the 64 digits of a 32-byte id, two digits per byte; "0A" comes
  // first to show the byte order.
  std::string upper = "0A" + std::string(62, 'F');
  const std::optional<PeerId> id = parsePeerId(upper);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*id)[0], 0x0A);
  EXPECT_EQ((*id)[31], 0xFF);
  // The text form is lower case, so an id given in upper case does not come back letter for
  // letter.
  EXPECT_EQ(peerIdText(*id), "0a" + std::string(62, 'f'));
  // Too short, one digit short, two too many, the right length with a "g" that is no hex digit,
  // and empty.
  for (const std::string& bad : {std::string("abc"), std::string(63, 'a'), std::string(66, 'a'),
                                 std::string(62, 'a') + "g0", std::string()}) {
    EXPECT_FALSE(parsePeerId(bad).has_value()) << bad;
  }
  // Only "abc" has three characters, so its line must appear exactly once among those of the other
  // bad texts.
  EXPECT_EQ(log.count("Invalid peer id of 3 characters, 64 hex digits expected"), 1);
  EXPECT_EQ(Settings::playTypeCode("vod"), 1);
  EXPECT_EQ(Settings::playTypeCode("liv"), 2);
  // "liv" and "live" share a code, and a word outside the known ones gives 0 instead of an error.
  EXPECT_EQ(Settings::playTypeCode("live"), 2);
  EXPECT_EQ(Settings::playTypeCode("stream"), 0);
}

}  // namespace
}  // namespace protocol::rtmfp
