#include "rtmfplib/source/rtmfpstack/include/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"
#include "rtmfplib/source/rtmfpstack/sources/stack_test_support.h"

namespace rtmfplib {
namespace {

using testing::hex;
using testing::text_bytes;

// A plain packet whose bytes after the checksum are the given ones.
packet_buffer plain_packet(const bytes& after_checksum) {
  packet_buffer packet;
  if (!after_checksum.empty()) std::memcpy(packet.data + 2, after_checksum.data(), after_checksum.size());
  packet.length = static_cast<uint32_t>(after_checksum.size() + 2);
  return packet;
}

std::vector<uint8_t> chunk_types(const bytes& chunks) {
  const packet_buffer packet = plain_packet(chunks);
  buffer_reader reader = packet_reader(packet);
  buffer_reader body(nullptr, 0);
  std::vector<uint8_t> types;
  for (uint8_t type = parser::next_chunk(reader, body); type != CHUNK_END; type = parser::next_chunk(reader, body)) {
    types.push_back(type);
  }
  return types;
}

TEST(PacketChunkListTest, EndsAtPaddingTypeZeroOrAChunkLongerThanTheRest) {
  struct Case {
    const char* name;
    const char* chunks;
    std::vector<uint8_t> types;
  } cases[] = {
      {"padding only", "ff ff ff ff ff ff ff ff ff ff ff ff ff", {}},
      {"padding after a chunk", "4c 00 00 ff ff ff ff", {0x4c}},
      {"chunk longer than the rest", "01 00 02 aa bb 0c 00 00 10 00 09 01 02", {0x01, 0x0c}},
      {"type zero", "01 00 00 00 00 00 4c 00 00", {0x01}},
      {"fewer than three bytes", "4c 00", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(chunk_types(hex(c.chunks)), c.types) << c.name;
}

TEST(PacketHeaderTest, FlagsAndOptionalTimestampsRoundTrip) {
  struct Case {
    PacketHeader header;
    const char* wire;
  } cases[] = {
      {{0, 0, false, false, false, false, MODE_INITIATOR}, "01"},
      {{0x1234, 0, false, false, true, false, MODE_STARTUP}, "0b 12 34"},
      {{0x1234, 0xabcd, true, false, true, true, MODE_RESPONDER}, "8e 12 34 ab cd"},
      {{0, 0xabcd, false, true, false, true, MODE_INITIATOR}, "45 ab cd"},
  };
  for (const Case& c : cases) {
    uint8_t buffer[8];
    buffer_writer writer(buffer, sizeof buffer);
    generate::write_header(writer, c.header);
    EXPECT_EQ(bytes(buffer, buffer + writer.size()), hex(c.wire));

    buffer_reader reader(buffer, writer.size());
    PacketHeader read;
    parser::read_header(reader, read);
    EXPECT_EQ(read.timestamp, c.header.timestamp);
    EXPECT_EQ(read.timestamp_echo, c.header.timestamp_echo);
    EXPECT_EQ(read.tc, c.header.tc);
    EXPECT_EQ(read.tcr, c.header.tcr);
    EXPECT_EQ(read.ts, c.header.ts);
    EXPECT_EQ(read.tse, c.header.tse);
    EXPECT_EQ(read.mode, c.header.mode);
    EXPECT_TRUE(reader.at_end());
  }
  // Reserved bits are ignored when read.
  const bytes reserved = hex("31");
  buffer_reader reader(reserved.data(), 1);
  PacketHeader header;
  parser::read_header(reader, header);
  EXPECT_EQ(header.mode, MODE_INITIATOR);
  EXPECT_FALSE(header.ts);
}

TEST(PacketAckTest, BitmapAndRangeVectors) {
  struct Case {
    const char* name;
    bool bitmap;
    const char* body;
    std::vector<uint64_t> received;
  } cases[] = {
      {"bitmap 0x05 after 10", true, "03 7f 0a 05", {12, 14}},
      {"bitmap over two bytes", true, "03 7f 0a 01 80", {12, 27}},
      {"bitmap with an empty byte", true, "03 7f 0a 00 02", {21}},
      {"ranges (0,1) (2,0) after 10", false, "03 7f 0a 00 01 02 00", {12, 13, 17}},
      {"ranges head only", false, "03 7f 0a", {}},
  };
  for (const Case& c : cases) {
    const bytes body = hex(c.body);
    buffer_reader reader(body.data(), static_cast<uint32_t>(body.size()));
    AckInfo ack;
    if (c.bitmap) {
      parser::read_ack_bitmap(reader, ack);
    } else {
      parser::read_ack_ranges(reader, ack);
    }
    EXPECT_EQ(ack.flow_id, 3u) << c.name;
    EXPECT_EQ(ack.buffer_blocks, 127u) << c.name;
    EXPECT_EQ(ack.cumulative, 10u) << c.name;
    EXPECT_EQ(ack.numbers(), c.received) << c.name;

    // Written back in the same form, the body is the same.
    uint8_t buffer[64];
    buffer_writer writer(buffer, sizeof buffer);
    generate::write_ack(writer, ack, c.bitmap);
    EXPECT_EQ(bytes(buffer, buffer + writer.size()), body) << c.name;
  }
}

TEST(PacketAckTest, AcknowledgementForFlowZeroIsRefused) {
  for (const char* body : {"00 7f 0a 05", "00 7f 0a 00 01"}) {
    const bytes data = hex(body);
    AckInfo ack;
    buffer_reader bitmap(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_THROW(parser::read_ack_bitmap(bitmap, ack), parser::data_error);
    buffer_reader ranges(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_THROW(parser::read_ack_ranges(ranges, ack), parser::data_error);
  }
}

TEST(PacketAckTest, AcknowledgementsNoReceiverCouldSendAreRefused) {
  // 2^32 numbers in one range, more numbers than a receive window holds, or
  // numbers past 2^64 are a format error and never a reason to allocate.
  struct Case {
    bool bitmap;
    const char* body;
  } cases[] = {
      {false, "03 7f 0a 00 8f ff ff ff 7f"},
      {false, "03 7f 0a 00 bf 7f 00 c0 00"},
      {false, "03 7f 81 ff ff ff ff ff ff ff ff 7f 00 00"},
      {true, "03 7f 81 ff ff ff ff ff ff ff ff 77 00 01"},
  };
  for (const Case& c : cases) {
    const bytes data = hex(c.body);
    buffer_reader reader(data.data(), static_cast<uint32_t>(data.size()));
    AckInfo ack;
    if (c.bitmap) {
      EXPECT_THROW(parser::read_ack_bitmap(reader, ack), parser::data_error) << c.body;
    } else {
      EXPECT_THROW(parser::read_ack_ranges(reader, ack), parser::data_error) << c.body;
    }
  }
}

TEST(PacketAckTest, BitmapIsCutShortWhenThePacketIsFull) {
  AckInfo ack;
  ack.flow_id = 1;
  ack.cumulative = 0;
  ack.received = AckInfo::runs_of({2, 9, 10, 40});
  uint8_t buffer[5];  // head (3 bytes) and two bitmap bytes
  buffer_writer writer(buffer, sizeof buffer);
  generate::write_ack_bitmap(writer, ack);
  EXPECT_EQ(bytes(buffer, buffer + writer.size()), hex("01 00 00 81 01"));

  // A head that does not fit is an error.
  buffer_writer tiny(buffer, 2);
  EXPECT_THROW(generate::write_ack_bitmap(tiny, ack), writer_overbound);
}

TEST(PacketAckTest, RangesNeedTheFirstNumberAboveCumulativePlusOne) {
  AckInfo ack;
  ack.flow_id = 1;
  ack.cumulative = 10;
  ack.received = {{11, 11}};
  uint8_t buffer[32];
  buffer_writer writer(buffer, sizeof buffer);
  EXPECT_DEATH(generate::write_ack_ranges(writer, ack),
               "Assert failed: i.ackSequences\\[0\\] > i.cumulativeAck \\+ 1");
}

TEST(PacketIHelloTest, DiscriminatorTable) {
  struct Case {
    const char* name;
    const char* body;
    int error;  // 0 none, 1 data_error, 2 reader_overbound
    uint8_t type;
    const char* value;
  } cases[] = {
      {"url", "05 04 0a 61 62 63 74 74", 0, DISCRIMINATOR_URL, "61 62 63"},
      {"only type 0x02", "04 03 02 61 62 74 74", 1, 0, ""},
      {"last of several wins, others and empty options skipped", "0b 02 0a 61 00 03 0f 62 63 02 07 01 74", 0,
       DISCRIMINATOR_PEER_ID, "62 63"},
      {"last usable option empty", "04 02 0a 61 01 0f", 1, 0, ""},
      {"option longer than the discriminator", "03 05 0a 61 62", 1, 0, ""},
      {"discriminator longer than the body", "09 02 0a 61", 2, 0, ""},
  };
  for (const Case& c : cases) {
    const bytes body = hex(c.body);
    buffer_reader reader(body.data(), static_cast<uint32_t>(body.size()));
    IHelloChunk chunk;
    if (c.error == 1) {
      try {
        parser::read_ihello(reader, chunk);
        ADD_FAILURE() << c.name;
      } catch (const parser::data_error& e) {
        EXPECT_STREQ(e.what(), "Unexpected data format");
      }
      continue;
    }
    if (c.error == 2) {
      EXPECT_THROW(parser::read_ihello(reader, chunk), reader_overbound) << c.name;
      continue;
    }
    parser::read_ihello(reader, chunk);
    EXPECT_EQ(chunk.discriminator_type, c.type) << c.name;
    EXPECT_EQ(chunk.discriminator, hex(c.value)) << c.name;
  }
}

TEST(PacketUserDataTest, NextUserDataContinuesTheChunkBefore) {
  UserDataChunk first;
  first.flow_id = 3;
  first.sequence = 7;
  first.fsn_offset = 2;
  first.fragment_control = FRAGMENT_FIRST;
  const bytes one = text_bytes("ab");
  const bytes two = text_bytes("cd");
  first.data = one.data();
  first.data_length = 2;
  UserDataChunk second;
  second.fragment_control = FRAGMENT_LAST;
  second.final = true;
  second.data = two.data();
  second.data_length = 2;

  packet_buffer packet;
  generate::packet_writer writer(packet, false);
  generate::write_header(writer.writer(), PacketHeader());
  buffer_writer chunk = writer.begin_chunk();
  generate::write_user_data(chunk, first, false);
  writer.end_chunk(CHUNK_USER_DATA, chunk);
  chunk = writer.begin_chunk();
  generate::write_user_data(chunk, second, true);
  writer.end_chunk(CHUNK_NEXT_USER_DATA, chunk);
  writer.finish();

  buffer_reader reader = packet_reader(packet);
  PacketHeader header;
  parser::read_header(reader, header);
  buffer_reader body(nullptr, 0);
  UserDataChunk read;
  ASSERT_EQ(parser::next_chunk(reader, body), CHUNK_USER_DATA);
  parser::read_user_data(body, read);
  EXPECT_EQ(bytes(read.data, read.data + read.data_length), one);
  ASSERT_EQ(parser::next_chunk(reader, body), CHUNK_NEXT_USER_DATA);
  parser::read_next_user_data(body, read);
  EXPECT_EQ(read.flow_id, 3u);
  EXPECT_EQ(read.sequence, 8u);
  EXPECT_EQ(read.fsn_offset, 3u);
  EXPECT_EQ(read.fragment_control, FRAGMENT_LAST);
  EXPECT_TRUE(read.final);
  EXPECT_EQ(bytes(read.data, read.data + read.data_length), two);
  EXPECT_EQ(parser::next_chunk(reader, body), CHUNK_END);
}

TEST(PacketUserDataTest, UnknownOptionsAreLoggedAndLowOnesMarkTheFragment) {
  testing::log_capture log;
  struct Case {
    const char* body;  // flags 0x80, flow 1, seq 1, offset 0, options, data
    uint32_t flags;
    const char* logged;
  } cases[] = {
      {"80 01 01 00 04 c0 00 01 02 00 ff", 0, "Unknown opt type in userdata options: 8192"},
      {"80 01 01 00 02 05 01 00 ff", USERDATA_OPT_UNSUPPORTED, "Unknown opt type in userdata options: 5"},
      {"80 01 01 00 03 00 54 43 02 0a 05 00 ff", USERDATA_OPT_METADATA | USERDATA_OPT_RETURN_FLOW, nullptr},
  };
  for (const Case& c : cases) {
    log.clear();
    const bytes body = hex(c.body);
    buffer_reader reader(body.data(), static_cast<uint32_t>(body.size()));
    UserDataChunk chunk;
    parser::read_user_data(reader, chunk);
    EXPECT_EQ(chunk.option_flags, c.flags) << c.body;
    EXPECT_EQ(bytes(chunk.data, chunk.data + chunk.data_length), hex("ff")) << c.body;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged)) << c.body;
    } else {
      EXPECT_EQ(chunk.metadata, hex("54 43"));
      EXPECT_EQ(chunk.return_flow_id, 5u);
      EXPECT_TRUE(log.lines().empty());
    }
  }
  // An option longer than the body is a format error.
  const bytes bad = hex("80 01 01 00 09 00 54");
  buffer_reader reader(bad.data(), static_cast<uint32_t>(bad.size()));
  UserDataChunk chunk;
  EXPECT_THROW(parser::read_user_data(reader, chunk), parser::data_error);
}

// ---------------------------------------------------------------------------
// Every encoder, written into a packet and read back.

rtmfp_address ipv6_address() {
  rtmfp_address address;
  address.is_ipv6 = 1;
  address.origin = 2;
  for (int i = 0; i < 16; ++i) address.address[i] = static_cast<uint8_t>(0x20 + i);
  address.port = 40000;
  return address;
}

struct encoded_chunk {
  uint8_t type;
  std::function<void(buffer_writer&)> write;
  std::function<void(buffer_reader&)> check;
};

std::vector<encoded_chunk> every_chunk() {
  const bytes tag = hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
  const bytes cookie(64, 0x5a);
  const bytes certificate = hex("05 1d 02 01 02 03");
  const bytes key_component = hex("02 1d 02 03 1a 02 0a");
  const rtmfp_address v4 = make_address("192.0.2.7", 1935);
  const rtmfp_address v6 = ipv6_address();
  static const bytes payload = text_bytes("payload");

  std::vector<encoded_chunk> chunks;
  chunks.push_back({CHUNK_IHELLO, [=](buffer_writer& w) { generate::write_ihello(w, DISCRIMINATOR_URL, text_bytes("rtmfp://h/app"), tag); },
                    [=](buffer_reader& r) {
                      IHelloChunk c;
                      parser::read_ihello(r, c);
                      EXPECT_EQ(c.discriminator_type, DISCRIMINATOR_URL);
                      EXPECT_EQ(c.discriminator, text_bytes("rtmfp://h/app"));
                      EXPECT_EQ(c.tag, tag);
                    }});
  chunks.push_back({CHUNK_FORWARDED_IHELLO,
                    [=](buffer_writer& w) { generate::write_forwarded_ihello(w, DISCRIMINATOR_PEER_ID, bytes(32, 7), tag, v6); },
                    [=](buffer_reader& r) {
                      IHelloChunk c;
                      parser::read_forwarded_ihello(r, c);
                      EXPECT_EQ(c.discriminator_type, DISCRIMINATOR_PEER_ID);
                      EXPECT_EQ(c.discriminator, bytes(32, 7));
                      EXPECT_TRUE(same_address(c.reply_address, v6));
                      EXPECT_EQ(c.reply_address.origin, 2u);
                      EXPECT_EQ(c.tag, tag);
                    }});
  chunks.push_back({CHUNK_RHELLO, [=](buffer_writer& w) { generate::write_rhello(w, tag, cookie, certificate); },
                    [=](buffer_reader& r) {
                      RHelloChunk c;
                      parser::read_rhello(r, c);
                      EXPECT_EQ(c.tag, tag);
                      EXPECT_EQ(c.cookie, cookie);
                      EXPECT_EQ(c.certificate, certificate);
                    }});
  chunks.push_back({CHUNK_REDIRECT, [=](buffer_writer& w) { generate::write_redirect(w, tag, {v4, v6}); },
                    [=](buffer_reader& r) {
                      RedirectChunk c;
                      parser::read_redirect(r, c);
                      EXPECT_EQ(c.tag, tag);
                      ASSERT_EQ(c.addresses.size(), 2u);
                      EXPECT_TRUE(same_address(c.addresses[0], v4));
                      EXPECT_TRUE(same_address(c.addresses[1], v6));
                    }});
  chunks.push_back({CHUNK_IIKEYING,
                    [=](buffer_writer& w) {
                      generate::write_iikeying(w, IIKeyingChunk{0x01020304, cookie, certificate, key_component, hex("58")});
                    },
                    [=](buffer_reader& r) {
                      IIKeyingChunk c;
                      parser::read_iikeying(r, c);
                      EXPECT_EQ(c.initiator_session_id, 0x01020304u);
                      EXPECT_EQ(c.cookie, cookie);
                      EXPECT_EQ(c.certificate, certificate);
                      EXPECT_EQ(c.key_component, key_component);
                      EXPECT_EQ(c.signature, hex("58"));
                    }});
  chunks.push_back({CHUNK_RIKEYING,
                    [=](buffer_writer& w) { generate::write_rikeying(w, RIKeyingChunk{7, key_component, hex("58")}); },
                    [=](buffer_reader& r) {
                      RIKeyingChunk c;
                      parser::read_rikeying(r, c);
                      EXPECT_EQ(c.responder_session_id, 7u);
                      EXPECT_EQ(c.key_component, key_component);
                      EXPECT_EQ(c.signature, hex("58"));
                    }});
  chunks.push_back({CHUNK_PING, [=](buffer_writer& w) { generate::write_ping(w, hex("01 02 03")); },
                    [=](buffer_reader& r) {
                      PingChunk c;
                      parser::read_ping(r, c);
                      EXPECT_EQ(c.message, hex("01 02 03"));
                    }});
  chunks.push_back({CHUNK_PING_REPLY, [=](buffer_writer& w) { generate::write_ping_reply(w, hex("04 05")); },
                    [=](buffer_reader& r) {
                      PingChunk c;
                      parser::read_ping_reply(r, c);
                      EXPECT_EQ(c.message, hex("04 05"));
                    }});
  chunks.push_back({CHUNK_FLOW_EXCEPTION, [=](buffer_writer& w) { generate::write_flow_exception(w, 300, 0x1234); },
                    [=](buffer_reader& r) {
                      FlowExceptionChunk c;
                      parser::read_flow_exception(r, c);
                      EXPECT_EQ(c.flow_id, 300u);
                      EXPECT_EQ(c.code, 0x1234);
                    }});
  chunks.push_back({CHUNK_ACK_BITMAP,
                    [=](buffer_writer& w) { generate::write_ack(w, AckInfo{5, 16383, 1000, AckInfo::runs_of({1002, 1009, 1010, 1100})}, true); },
                    [=](buffer_reader& r) {
                      AckInfo c;
                      parser::read_ack_bitmap(r, c);
                      EXPECT_EQ(c.flow_id, 5u);
                      EXPECT_EQ(c.buffer_blocks, 16383u);
                      EXPECT_EQ(c.cumulative, 1000u);
                      EXPECT_EQ(c.numbers(), (std::vector<uint64_t>{1002, 1009, 1010, 1100}));
                    }});
  chunks.push_back({CHUNK_ACK_RANGES,
                    [=](buffer_writer& w) {
                      generate::write_ack(w, AckInfo{5, 2, 1ull << 40, {{(1ull << 40) + 2, (1ull << 40) + 3}, {(1ull << 40) + 300, (1ull << 40) + 300}}}, false);
                    },
                    [=](buffer_reader& r) {
                      AckInfo c;
                      parser::read_ack_ranges(r, c);
                      EXPECT_EQ(c.cumulative, 1ull << 40);
                      EXPECT_EQ(c.numbers(), (std::vector<uint64_t>{(1ull << 40) + 2, (1ull << 40) + 3, (1ull << 40) + 300}));
                    }});
  chunks.push_back({CHUNK_USER_DATA,
                    [=](buffer_writer& w) {
                      UserDataChunk c;
                      c.flow_id = 1ull << 35;
                      c.sequence = 99;
                      c.fsn_offset = 4;
                      c.fragment_control = FRAGMENT_MIDDLE;
                      c.option_flags = USERDATA_OPT_METADATA | USERDATA_OPT_RETURN_FLOW;
                      c.metadata = hex("54 43 04 00");
                      c.return_flow_id = 1ull << 40;
                      c.data = payload.data();
                      c.data_length = static_cast<uint32_t>(payload.size());
                      generate::write_user_data(w, c, false);
                    },
                    [=](buffer_reader& r) {
                      UserDataChunk c;
                      parser::read_user_data(r, c);
                      EXPECT_EQ(c.flow_id, 1ull << 35);
                      EXPECT_EQ(c.sequence, 99u);
                      EXPECT_EQ(c.fsn_offset, 4u);
                      EXPECT_EQ(c.fragment_control, FRAGMENT_MIDDLE);
                      EXPECT_TRUE(c.has_options);
                      EXPECT_EQ(c.option_flags, USERDATA_OPT_METADATA | USERDATA_OPT_RETURN_FLOW);
                      EXPECT_EQ(c.metadata, hex("54 43 04 00"));
                      EXPECT_EQ(c.return_flow_id, 1ull << 40);
                      EXPECT_EQ(bytes(c.data, c.data + c.data_length), payload);
                    }});
  chunks.push_back({CHUNK_NEXT_USER_DATA,
                    [=](buffer_writer& w) {
                      UserDataChunk c;
                      c.abandon = true;
                      c.final = true;
                      c.data = payload.data();
                      c.data_length = static_cast<uint32_t>(payload.size());
                      generate::write_user_data(w, c, true);
                    },
                    [=](buffer_reader& r) {
                      UserDataChunk c;
                      c.flow_id = 9;
                      parser::read_next_user_data(r, c);
                      EXPECT_EQ(c.flow_id, 9u);
                      EXPECT_EQ(c.sequence, 1u);
                      EXPECT_TRUE(c.abandon);
                      EXPECT_TRUE(c.final);
                      EXPECT_EQ(c.data_length, 0u);  // an abandoned fragment carries no data
                    }});
  chunks.push_back({CHUNK_BUFFER_PROBE, [=](buffer_writer& w) { w.write_vlu64(77); },
                    [=](buffer_reader& r) {
                      uint64_t flow = 0;
                      parser::read_buffer_probe(r, flow);
                      EXPECT_EQ(flow, 77u);
                    }});
  return chunks;
}

// Decodes one body by type, as the dispatcher would.
void decode_body(uint8_t type, buffer_reader& body) {
  switch (type) {
    case CHUNK_IHELLO: { IHelloChunk c; parser::read_ihello(body, c); break; }
    case CHUNK_FORWARDED_IHELLO: { IHelloChunk c; parser::read_forwarded_ihello(body, c); break; }
    case CHUNK_RHELLO: { RHelloChunk c; parser::read_rhello(body, c); break; }
    case CHUNK_REDIRECT: { RedirectChunk c; parser::read_redirect(body, c); break; }
    case CHUNK_IIKEYING: { IIKeyingChunk c; parser::read_iikeying(body, c); break; }
    case CHUNK_RIKEYING: { RIKeyingChunk c; parser::read_rikeying(body, c); break; }
    case CHUNK_PING: { PingChunk c; parser::read_ping(body, c); break; }
    case CHUNK_PING_REPLY: { PingChunk c; parser::read_ping_reply(body, c); break; }
    case CHUNK_FLOW_EXCEPTION: { FlowExceptionChunk c; parser::read_flow_exception(body, c); break; }
    case CHUNK_ACK_BITMAP: { AckInfo c; parser::read_ack_bitmap(body, c); break; }
    case CHUNK_ACK_RANGES: { AckInfo c; parser::read_ack_ranges(body, c); break; }
    case CHUNK_USER_DATA: { UserDataChunk c; parser::read_user_data(body, c); break; }
    case CHUNK_NEXT_USER_DATA: { UserDataChunk c; parser::read_next_user_data(body, c); break; }
    case CHUNK_BUFFER_PROBE: { uint64_t flow; parser::read_buffer_probe(body, flow); break; }
    default: break;
  }
}

// 0 decoded, 1 one of the codec's three exceptions.
int decode_outcome(uint8_t type, const uint8_t* data, uint32_t length) {
  buffer_reader body(data, length);
  try {
    decode_body(type, body);
    return 0;
  } catch (const parser::data_error&) {
  } catch (const reader_overbound&) {
  } catch (const bit7var_overflow&) {
  }
  return 1;
}

TEST(PacketRoundTripTest, EveryEncoderReadsBack) {
  packet_buffer packet;
  generate::packet_writer writer(packet, false);
  generate::write_header(writer.writer(), PacketHeader());
  const std::vector<encoded_chunk> chunks = every_chunk();
  for (const encoded_chunk& c : chunks) {
    buffer_writer chunk = writer.begin_chunk();
    c.write(chunk);
    writer.end_chunk(c.type, chunk);
  }
  writer.finish();

  buffer_reader reader = packet_reader(packet);
  PacketHeader header;
  parser::read_header(reader, header);
  buffer_reader body(nullptr, 0);
  for (const encoded_chunk& c : chunks) {
    ASSERT_EQ(parser::next_chunk(reader, body), c.type);
    c.check(body);
    EXPECT_TRUE(body.at_end()) << std::hex << int{c.type};
  }
  EXPECT_EQ(parser::next_chunk(reader, body), CHUNK_END);
}

TEST(PacketTruncationTest, EveryTruncationDecodesOrRaisesACodecError) {
  for (const encoded_chunk& c : every_chunk()) {
    uint8_t buffer[512];
    buffer_writer writer(buffer, sizeof buffer);
    c.write(writer);
    // The body cut at every length, copied so that a read past the end is a
    // sanitizer error.
    for (uint32_t length = 0; length < writer.size(); ++length) {
      std::vector<uint8_t> cut(buffer, buffer + length);
      decode_outcome(c.type, cut.data(), length);
    }
    // The whole packet cut at every length: chunks longer than the rest end
    // the list, what comes before still decodes.
    packet_buffer packet;
    generate::packet_writer packet_writer(packet, false);
    generate::write_header(packet_writer.writer(), PacketHeader());
    buffer_writer chunk = packet_writer.begin_chunk();
    c.write(chunk);
    packet_writer.end_chunk(c.type, chunk);
    chunk = packet_writer.begin_chunk();
    packet_writer.end_chunk(CHUNK_SESSION_CLOSE_ACK, chunk);
    packet_writer.finish();
    for (uint32_t length = 2; length <= packet.length; ++length) {
      packet_buffer cut;
      std::memcpy(cut.data, packet.data, length);
      cut.length = length;
      buffer_reader reader = packet_reader(cut);
      std::vector<uint8_t> types;
      try {
        PacketHeader header;
        parser::read_header(reader, header);
        buffer_reader body(nullptr, 0);
        for (uint8_t type = parser::next_chunk(reader, body); type != CHUNK_END;
             type = parser::next_chunk(reader, body)) {
          types.push_back(type);
          EXPECT_EQ(decode_outcome(type, body.current, body.remaining()), 0);
        }
      } catch (const reader_overbound&) {
        EXPECT_LT(length, 4u);  // only the header can run out
      }
      const std::vector<uint8_t> expected =
          length == packet.length ? std::vector<uint8_t>{c.type, CHUNK_SESSION_CLOSE_ACK}
          : length >= packet.length - 3 ? std::vector<uint8_t>{c.type}
                                        : std::vector<uint8_t>{};
      EXPECT_EQ(types, expected) << std::hex << int{c.type} << " cut at " << std::dec << length;
    }
  }
}

TEST(PacketWriterTest, LimitRefusesSizesThatWouldNotFitADatagram) {
  packet_buffer packet;
  generate::packet_writer writer(packet, false);
  EXPECT_THROW(writer.set_limit(2031), writer_overbound);
  EXPECT_NO_THROW(writer.set_limit(packet_limit_max));
  EXPECT_EQ(writer.room(), 2030u);
  writer.set_limit(default_packet_size);
  EXPECT_EQ(writer.room(), 1280u);

  // A limit below what the packet holds leaves no room, and nothing breaks.
  generate::write_header(writer.writer(), PacketHeader());
  writer.set_limit(0);
  EXPECT_EQ(writer.room(), 0u);
  EXPECT_THROW(writer.begin_chunk(), writer_overbound);
}

TEST(PacketWriterTest, FailedChunkLeavesThePacketAsItWas) {
  packet_buffer packet;
  generate::packet_writer writer(packet, false);
  writer.set_limit(20);
  generate::write_header(writer.writer(), PacketHeader());
  buffer_writer chunk = writer.begin_chunk();
  generate::write_ping(chunk, hex("01 02"));
  writer.end_chunk(CHUNK_PING, chunk);
  writer.finish();
  const uint32_t before = packet.length;
  EXPECT_EQ(before, 2u + 1u + 5u);

  chunk = writer.begin_chunk();
  EXPECT_THROW(generate::write_ping(chunk, bytes(20, 1)), writer_overbound);
  writer.finish();
  EXPECT_EQ(packet.length, before);

  // Appending continues after the packet's length.
  generate::packet_writer again(packet, true);
  chunk = again.begin_chunk();
  again.end_chunk(CHUNK_SESSION_CLOSE_REQUEST, chunk);
  again.finish();
  EXPECT_EQ(chunk_types(bytes(packet.data + 3, packet.data + packet.length)),
            (std::vector<uint8_t>{CHUNK_PING, CHUNK_SESSION_CLOSE_REQUEST}));
}

TEST(PacketWriterTest, ChunkMustEndWhereThePacketWriterStands) {
  packet_buffer packet;
  generate::packet_writer writer(packet, false);
  buffer_writer chunk = writer.begin_chunk();
  writer.writer().write_u8(0);  // the packet writer moved on its own
  try {
    writer.end_chunk(CHUNK_PING, chunk);
    ADD_FAILURE();
  } catch (const generate::generator_fail& e) {
    EXPECT_STREQ(e.what(), "Fail while generating");
  }
  uint8_t other[8];
  buffer_writer foreign(other, sizeof other);
  EXPECT_THROW(writer.end_chunk(CHUNK_PING, foreign), generate::generator_fail);
}

TEST(PacketWriterTest, OptionAndIHelloLayouts) {
  uint8_t buffer[64];
  buffer_writer writer(buffer, sizeof buffer);
  EXPECT_EQ(generate::write_option(writer, 0x1d, hex("02")), 3u);
  EXPECT_EQ(bytes(buffer, buffer + writer.size()), hex("02 1d 02"));

  buffer_writer hello(buffer, sizeof buffer);
  generate::write_ihello(hello, DISCRIMINATOR_URL, text_bytes("ab"), hex("ee ff"));
  EXPECT_EQ(bytes(buffer, buffer + hello.size()), hex("04 03 0a 61 62 ee ff"));
}

}  // namespace
}  // namespace rtmfplib
