/*
 * Checks the AMF command headers and the stream adapter that writes them into a message buffer.
 * Headers go through the adapter into a growable test message and are compared with fixed bytes;
 * the same bytes are read back into fields, and mistyped or shortened ones must throw. The adapter
 * tests cover growth, trimming by commit, and a whole command written and read again. Message text
 * is compared only after commit, because until then the message also holds spare room.
 */
#include "rtmfplib/source/rtmfpcomm/source/amf_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rtmfplib/source/rtmfpcomm/source/amf_codec.h"
#include "rtmfplib/source/rtmfpcomm/source/amf_test_support.h"

namespace rtmfplib::amf_message {
namespace {

using amf::test_support::b;
using amf::test_support::hex;
using amf::test_support::vector_message;

// Type byte 0x14, a four-byte timestamp of 0, the AMF0 string "connect" (marker 0x02, two-byte
// length 7), then the AMF0 number 1.0 (marker 0x00, big-endian 3F F0 and six zero bytes).
const std::string connect_type20 = b({0x14, 0, 0, 0, 0, 0x02, 0, 7, 'c', 'o', 'n', 'n', 'e', 'c', 't', 0x00, 0x3F,
                                      0xF0, 0, 0, 0, 0, 0, 0});
// Same fields as above, with one extra byte between the timestamp and the name's marker, at offset
// 5.
const std::string connect_type17 = b({0x11, 0, 0, 0, 0, 0x00, 0x02, 0, 7, 'c', 'o', 'n', 'n', 'e', 'c', 't', 0x00,
                                      0x3F, 0xF0, 0, 0, 0, 0, 0, 0});
// The timestamp bytes 03 E8 are 1000, and nothing follows the name: this form carries no
// transaction id.
const std::string on_status_type15 =
    b({0x0F, 0, 0, 0x03, 0xE8, 0x00, 0x02, 0, 8, 'o', 'n', 'S', 't', 'a', 't', 'u', 's'});

std::string written(const amf_msg_base& header) {
  vector_message message;
  rtmfp_message_stream_adapt sink(message);
  header.write(sink);
  sink.commit();
  return message.text();
}

// A read that throws leaves before the at_end check and reaches the caller, which the failure
// tests rely on. Leftover bytes fail the test but the header is still returned.
template <typename Header>
Header read_all(const std::string& bytes) {
  buffer_reader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  Header header;
  header.read(reader);
  EXPECT_TRUE(reader.at_end());
  return header;
}

TEST(AmfMessageHeaderTest, HeadersHaveTheirWireForms) {
  amf_msg_type20 connect20;
  connect20.name = "connect";
  connect20.set_transaction(1);
  EXPECT_EQ(hex(written(connect20)), hex(connect_type20));
  // The test sets neither handler nor version, and neither appears in the expected bytes.
  EXPECT_EQ(connect20.handler, "Application");
  EXPECT_EQ(connect20.version, 3u);

  amf_msg_type17 connect17;
  connect17.name = "connect";
  connect17.set_transaction(1);
  EXPECT_EQ(hex(written(connect17)), hex(connect_type17));

  amf_msg_type15 status;
  status.name = "onStatus";
  status.timestamp = 1000;
  EXPECT_EQ(hex(written(status)), hex(on_status_type15));
}

TEST(AmfMessageHeaderTest, ReadingTakesTheFieldsBack) {
  const auto connect20 = read_all<amf_msg_type20>(connect_type20);
  EXPECT_EQ(connect20.name, "connect");
  EXPECT_EQ(connect20.timestamp, 0u);
  EXPECT_EQ(connect20.transaction(), 1.0);

  // The byte after a type-17 timestamp may hold anything.
  std::string odd17 = connect_type17;
  odd17[5] = '\x7F';
  const auto connect17 = read_all<amf_msg_type17>(odd17);
  EXPECT_EQ(connect17.name, "connect");
  EXPECT_EQ(connect17.transaction(), 1.0);
  // Writing puts 0x00 back at offset 5, so the odd byte is not carried along.
  EXPECT_EQ(written(connect17), connect_type17);

  const auto status = read_all<amf_msg_type15>(on_status_type15);
  EXPECT_EQ(status.name, "onStatus");
  EXPECT_EQ(status.timestamp, 1000u);

  // A long string marker (0x0C) is read as a name too.
  const auto long_name =
      read_all<amf_msg_type15>(b({0x0F, 0, 0, 0, 1, 0, 0x0C, 0, 0, 0, 2, 'o', 'k'}));
  EXPECT_EQ(long_name.name, "ok");
}

TEST(AmfMessageHeaderTest, WrongTypesAndShortInputThrowTheirFailures) {
  const auto read20 = [](const std::string& bytes) { read_all<amf_msg_type20>(bytes); };
  EXPECT_THROW(read20(connect_type17), amf::deserialize_fail);
  EXPECT_THROW(read_all<amf_msg_type15>(connect_type20), amf::deserialize_fail);
  // A name that is no string, a transaction id that is no number.
  EXPECT_THROW(read20(b({0x14, 0, 0, 0, 0, 0x05, 0x00})), amf::type_unmatch_fail);
  // Only two bytes follow the wrong marker 0x02, so the marker has to be rejected before eight
  // value bytes are asked for.
  EXPECT_THROW(read20(b({0x14, 0, 0, 0, 0, 0x02, 0, 1, 'x', 0x02, 0, 0})), amf::type_unmatch_fail);
  // Covers every strict prefix, the empty one included; the failure must be the reader's bounds
  // error, not a type error.
  for (size_t cut = 0; cut < connect_type20.size(); ++cut) {
    EXPECT_THROW(read20(connect_type20.substr(0, cut)), reader_overbound) << cut;
  }
}

TEST(AmfMessageAdapterTest, MessageGrowsAsWrittenAndCommitCutsIt) {
  vector_message message;
  rtmfp_message_stream_adapt sink(message);
  EXPECT_EQ(message.size(), 1024u);
  const std::string block(1500, 'x');
  sink.sputn(block.data(), static_cast<std::streamsize>(block.size()));
  // The adapter starts the empty message at 1024 bytes; 1500 do not fit, so it grows by half to
  // 1024 + 512 = 1536.
  EXPECT_EQ(message.size(), 1536u);
  EXPECT_EQ(sink.used_size(), 1500u);
  sink.commit();
  EXPECT_EQ(message.text(), block);

  // Byte by byte past the end: half the size each time.
  vector_message grown;
  rtmfp_message_stream_adapt bytes(grown);
  for (int i = 0; i < 1025; ++i) bytes.sputc('y');
  EXPECT_EQ(grown.size(), 1536u);
  bytes.commit();
  EXPECT_EQ(grown.size(), 1025u);

  vector_message small;
  rtmfp_message_stream_adapt ten(small);
  ten.sputn("0123456789", 10);
  ten.commit();
  EXPECT_EQ(small.text(), "0123456789");
  // Writing after a commit grows the message again.
  ten.sputc('!');
  ten.commit();
  EXPECT_EQ(small.text(), "0123456789!");
}

TEST(AmfMessageAdapterTest, CommandWithArgumentsIsWrittenIntoTheMessage) {
  vector_message message;
  rtmfp_message_stream_adapt sink(message);
  amf_msg_type20 header;
  header.name = "setPeerInfo";
  header.set_transaction(0);
  header.write(sink);
  amf::write_amf0_value(sink, false, amf::amf_null_type<1>());
  const std::string address = "10.0.0.1:1935";
  amf::write_amf0_value(sink, false, amf::amf0_string(address.data(), static_cast<uint32_t>(address.size())));
  sink.commit();

  buffer_reader reader(message.buffer(), message.size());
  amf_msg_type20 back;
  back.read(reader);
  EXPECT_EQ(back.name, "setPeerInfo");
  EXPECT_EQ(back.transaction(), 0.0);
  // 0x05 is the AMF0 null marker, taken by hand so that the reader stands at the string's own
  // marker.
  EXPECT_EQ(reader.read_u8(), 0x05);
  amf::amf0_string value;
  value.amf0_deserialize(reader);
  EXPECT_EQ(value.str(), address);
  EXPECT_TRUE(reader.at_end());
}

}  // namespace
}  // namespace rtmfplib::amf_message
