/*
 * Checks the frame writer, the decoder, the input and output buffers and the head parsers by
 * feeding them bytes and comparing results, with no socket involved. The decoder tests build
 * streams with frame(), run them through decodeStream() and compare the resulting Outcome. That
 * loop is take, decode until more bytes are needed, then keep, so it covers FrameDecoder and
 * InputBuffer together. Sizes and limits are tested on both sides of each boundary, because an
 * error by one there would shift every byte that follows.
 */
#include "engine/core/supernode/websocket_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::supernode::websocket {
namespace {

// The mask is fixed so that tests can compute the masked bytes themselves. appendFrame always sets
// FIN, so a fragment is made by clearing the top bit afterwards: 0x81 (final text) becomes 0x01.
std::string frame(uint8_t opcode, const std::string& payload, bool masked, bool fin = true) {
  static const uint8_t kMask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string out;
  appendFrame(out, opcode, payload.data(), payload.size(), masked ? kMask : nullptr);
  if (!fin) out[0] = static_cast<char>(out[0] & 0x7F);
  return out;
}

// What a decoder reports over a whole stream: messages as "M:<payload>",
// then how the stream ended ("need", "close", "payload", "message").
struct Outcome {
  // Fragments, pings, pongs and reserved opcodes leave no entry.
  std::vector<std::string> events;
  // Stays 0 when the stream ends by a close or a limit, since decodeStream then returns before it
  // is set.
  size_t carried = 0;
  // Compares the carried count as well as the events, so two chunkings must also leave the same
  // number of bytes behind.
  bool operator==(const Outcome&) const = default;
};

// Feeds the stream in chunks of the given sizes (cycled), carrying
// unconsumed bytes between chunks as the client and the server do.
Outcome decodeStream(const std::string& stream, const std::vector<size_t>& chunks, uint64_t limit = kMaxPayloadLength) {
  FrameDecoder decoder(limit);
  InputBuffer input;
  Outcome outcome;
  std::string copy = stream;
  size_t position = 0;
  size_t chunkIndex = 0;
  while (position < copy.size()) {
    // The last chunk is cut to what is left: 10 bytes with chunks {3, 1, 7} arrive as 3, 1 and 6.
    const size_t size = std::min(chunks[chunkIndex++ % chunks.size()], copy.size() - position);
    // A separate writable copy, because masked payloads are unmasked in place. The span may point
    // into it, so keep() has to run before it goes out of scope.
    std::string chunk = copy.substr(position, size);
    position += size;
    const InputBuffer::Span span = input.take(chunk.data(), chunk.size());
    size_t offset = 0;
    for (;;) {
      const FrameDecoder::Result result = decoder.decode(span.data + offset, span.size - offset);
      using Status = FrameDecoder::Status;
      // The only way on to the next chunk; offset then stands at the start of the incomplete
      // frame.
      if (result.status == Status::kNeedMore) break;
      if (result.status == Status::kClose) {
        outcome.events.push_back("close");
        return outcome;
      }
      if (result.status == Status::kPayloadTooLarge || result.status == Status::kMessageTooLarge) {
        outcome.events.push_back((result.status == Status::kPayloadTooLarge ? "payload:" : "message:") +
                                 std::to_string(result.length));
        return outcome;
      }
      // Copied at once, because result.data is valid only until the next decode.
      if (result.status == Status::kMessage) outcome.events.push_back("M:" + std::string(result.data, result.size));
      // Advances past fragments and control frames too; otherwise the same frame would be decoded
      // again without end.
      offset += result.consumed;
    }
    input.keep(span, offset);
  }
  outcome.carried = input.carried();
  return outcome;
}

TEST(WebSocketProtocolTest, FrameHeaderLengthsFollowThePayloadLength) {
  struct Row {
    size_t length;
    size_t header;
    uint8_t code;
  };
  // 125 is the last length held in the second byte itself, 126 to 65535 use the 16-bit form, and
  // 65536 is the first to need the 64-bit form.
  const Row rows[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}, {1 << 20, 10, 127}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    EXPECT_EQ(frameHeaderLength(row.length, false), row.header);
    EXPECT_EQ(frameHeaderLength(row.length, true), row.header + 4);
    const std::string payload(row.length, 'x');
    const std::string plain = frame(kBinary, payload, false);
    const std::string masked = frame(kText, payload, true);
    ASSERT_EQ(plain.size(), row.header + row.length);
    ASSERT_EQ(masked.size(), row.header + 4 + row.length);
    EXPECT_EQ(static_cast<uint8_t>(plain[0]), 0x82);
    EXPECT_EQ(static_cast<uint8_t>(masked[0]), 0x81);
    EXPECT_EQ(static_cast<uint8_t>(plain[1]), row.code);
    // The top bit of the second byte says that a key follows, so a masked 126 reads 0xFE.
    EXPECT_EQ(static_cast<uint8_t>(masked[1]), 0x80 | row.code);
  }
  // Extended lengths are big-endian.
  const std::string wide = frame(kBinary, std::string(65536, 'y'), false);
  // 65536 is 0x010000, which puts the 1 at the sixth of eight bytes. The explicit size is needed
  // because the literal starts with a zero byte.
  EXPECT_EQ(wide.substr(2, 8), std::string("\0\0\0\0\0\x01\0\0", 8));
  const std::string medium = frame(kBinary, std::string(300, 'y'), false);
  // 300 is 0x012C.
  EXPECT_EQ(medium.substr(2, 2), std::string("\x01\x2c", 2));
}

TEST(WebSocketProtocolTest, MaskedPayloadIsXoredWithTheKey) {
  const std::string masked = frame(kText, "Hello", true);
  ASSERT_EQ(masked.size(), 2u + 4u + 5u);
  EXPECT_EQ(masked.substr(2, 4), "\x12\x34\x56\x78");
  // The key repeats every four bytes, so the fifth character meets 0x12 again.
  const std::string expected = {char('H' ^ 0x12), char('e' ^ 0x34), char('l' ^ 0x56), char('l' ^ 0x78),
                                char('o' ^ 0x12)};
  EXPECT_EQ(masked.substr(6), expected);
}

TEST(WebSocketProtocolTest, DecodesMessagesOfEverySizeMaskedOrNot) {
  for (const size_t length : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{1} << 20}) {
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(testing::Message() << length << (masked ? " masked" : " plain"));
      std::string payload(length, '\0');
      // Neighbouring bytes differ and the pattern repeats only after 256, so a payload shifted by
      // a few bytes would not compare equal.
      for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(i * 7 + 3);
      std::string stream = frame(kBinary, payload, masked);
      FrameDecoder decoder;
      const FrameDecoder::Result result = decoder.decode(stream.data(), stream.size());
      ASSERT_EQ(result.status, FrameDecoder::Status::kMessage);
      EXPECT_EQ(result.consumed, stream.size());
      EXPECT_EQ(std::string(result.data, result.size), payload);
      // One byte short is never a message.
      std::string shorter = frame(kBinary, payload, masked);
      // Uses a new copy of the frame, since the first decode has already unmasked the bytes of
      // stream. For the empty plain frame this passes a single header byte.
      EXPECT_EQ(decoder.decode(shorter.data(), shorter.size() - 1).status, FrameDecoder::Status::kNeedMore);
    }
  }
}

// A stream that mixes what peers send: masked and unmasked frames, a
// fragmented message with a ping and a pong between its fragments, reserved
// opcodes, and 16- and 64-bit lengths.
std::string mixedStream() {
  // The fragments of one message differ in masking, so unmasking has to be decided per frame. 300
  // bytes take the 16-bit length and 70000 the 64-bit one; the empty text frame must still count
  // as a message.
  return frame(kText, "one", true) + frame(kBinary, std::string(300, 'b'), false) +
         frame(kText, "frag-", true, false) + frame(kPing, "p", true) + frame(kContinuation, "men", false, false) +
         frame(kPong, "", false) + frame(kContinuation, "ted", true) + frame(3, "reserved", false) +
         frame(0xB, "", true) + frame(kBinary, std::string(70000, 'w'), true) + frame(kText, "", false) +
         frame(kText, "last", false);
}

TEST(WebSocketProtocolTest, FragmentsJoinAndControlFramesAreSwallowed) {
  const Outcome outcome = decodeStream(mixedStream(), {mixedStream().size()});
  // Twelve frames give six messages: three fragments become one, and the ping, the pong and the
  // two reserved frames vanish.
  const std::vector<std::string> expected = {"M:one",           "M:" + std::string(300, 'b'),
                                             "M:frag-mented",   "M:" + std::string(70000, 'w'),
                                             "M:",              "M:last"};
  EXPECT_EQ(outcome.events, expected);
  EXPECT_EQ(outcome.carried, 0u);
}

TEST(WebSocketProtocolTest, ByteByByteGivesTheSameMessagesAsWholeBuffers) {
  // The close payload is the status code 1000 (0x03E8) in big-endian order.
  const std::string stream = mixedStream() + frame(kText, "tail", true) + frame(kClose, "\x03\xe8", true);
  const Outcome whole = decodeStream(stream, {stream.size()});
  ASSERT_EQ(whole.events.back(), "close");
  // Chunks of one byte split every header, length and key. 10240 is kBufferSize, so the 70000-byte
  // message spans several reads as it would in use.
  for (const std::vector<size_t>& chunks : std::vector<std::vector<size_t>>{{1}, {2}, {3, 1, 7}, {10240}, {13, 4096}}) {
    SCOPED_TRACE(chunks[0]);
    EXPECT_EQ(decodeStream(stream, chunks), whole);
  }
}

TEST(WebSocketProtocolTest, CloseFrameEndsTheStream) {
  // The frame behind the close must not show up, although it is complete and in the same buffer.
  const std::string stream = frame(kText, "a", false) + frame(kClose, "", false) + frame(kText, "b", false);
  const Outcome outcome = decodeStream(stream, {stream.size()});
  EXPECT_EQ(outcome.events, (std::vector<std::string>{"M:a", "close"}));
}

TEST(WebSocketProtocolTest, OversizedFramesAndMessagesAreRefusedFromTheirHeaders) {
  // The limit is checked as soon as the header is there, before any payload.
  std::string header = "\x82\x7f";
  header += std::string("\0\0\0\0\x04\0\0\x01", 8);  // 64 MiB + 1
  // Fed one byte at a time, the first nine bytes only ask for more; the tenth completes the header
  // and the refusal follows with no payload present.
  EXPECT_EQ(decodeStream(header, {1}).events, std::vector<std::string>{"payload:67108865"});
  std::string huge = "\x82\x7f";
  huge += std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8);  // 2^64 - 1
  // Adding the 10 header bytes to this length would wrap around to 9 in 64 bits, so the limit has
  // to be tested on the length alone.
  EXPECT_EQ(decodeStream(huge, {huge.size()}).events, std::vector<std::string>{"payload:18446744073709551615"});
  std::string exact = "\x82\x7f";
  exact += std::string("\0\0\0\0\x04\0\0\0", 8);  // exactly 64 MiB: wait for it
  EXPECT_TRUE(decodeStream(exact, {exact.size()}).events.empty());

  // With a small limit: a single frame at the limit passes, fragments that
  // would pass it are refused; a ping between them does not count.
  const std::string atLimit = frame(kBinary, std::string(100, 'x'), true);
  EXPECT_EQ(decodeStream(atLimit, {7}, 100).events.size(), 1u);
  EXPECT_EQ(decodeStream(frame(kBinary, std::string(101, 'x'), true), {7}, 100).events,
            std::vector<std::string>{"payload:101"});
  // 60 + 40 bytes reach the limit of 100 exactly and are kept; the last "c" makes 101. Counting
  // the 60-byte ping would have refused the message earlier, with another total.
  const std::string fragments = frame(kText, std::string(60, 'a'), false, false) + frame(kPing, std::string(60, 'p'), false) +
                                frame(kContinuation, std::string(40, 'b'), false, false) +
                                frame(kContinuation, "c", false);
  EXPECT_EQ(decodeStream(fragments, {5}, 100).events, std::vector<std::string>{"message:101"});
}

TEST(WebSocketProtocolTest, InputBufferCarriesOnlyUnconsumedBytes) {
  InputBuffer input;
  std::string first = "abcdef";
  InputBuffer::Span span = input.take(first.data(), first.size());
  EXPECT_EQ(span.data, first.data());  // decoded where it was read
  // Four of six bytes are used up, so "ef" waits and comes out in front of "gh".
  input.keep(span, 4);
  EXPECT_EQ(input.carried(), 2u);
  std::string second = "gh";
  span = input.take(second.data(), second.size());
  EXPECT_EQ(std::string(span.data, span.size), "efgh");
  input.keep(span, 3);
  EXPECT_EQ(input.carried(), 1u);
  std::string third = "";
  // A read of no bytes still yields the carried "h", and consuming it leaves the buffer empty.
  span = input.take(third.data(), 0);
  input.keep(span, 1);
  EXPECT_EQ(input.carried(), 0u);
}

TEST(WebSocketProtocolTest, OutputQueueKeepsOrderAndBoundsThePendingBytes) {
  OutputQueue queue;
  EXPECT_EQ(queue.append("abc", 3), OutputQueue::Append::kBuffered);
  ASSERT_EQ(queue.startWrite(), 3u);
  // While a write is outstanding everything queues behind it.
  EXPECT_EQ(queue.append("de", 2), OutputQueue::Append::kQueued);
  // A second start returns 0 while the first write is outstanding, so writes cannot overlap.
  EXPECT_EQ(queue.startWrite(), 0u);
  queue.finishWrite(1);  // a partial write keeps the rest in front
  // Only the two leftover bytes go out: the buffer is refilled from the queue once it is empty,
  // which keeps "bc" ahead of "de".
  ASSERT_EQ(queue.startWrite(), 2u);
  EXPECT_EQ(std::string(queue.buffer(), 2), "bc");
  queue.finishWrite(2);
  ASSERT_EQ(queue.startWrite(), 2u);
  EXPECT_EQ(std::string(queue.buffer(), 2), "de");
  queue.finishWrite(2);
  EXPECT_EQ(queue.startWrite(), 0u);

  // Bytes that do not fit beside the buffered ones are queued and leave in
  // buffer-sized writes.
  const std::string big(kBufferSize * 2 + 5, 'z');
  // The buffer is empty here, but 20485 bytes do not fit, so the whole block is queued and takes
  // at least three writes to leave.
  EXPECT_EQ(queue.append(big.data(), big.size()), OutputQueue::Append::kQueued);
  size_t total = 0;
  while (size_t n = queue.startWrite()) {
    EXPECT_LE(n, kBufferSize);
    total += n;
    queue.finishWrite(n);
  }
  EXPECT_EQ(total, big.size());

  // More than 64 MiB waiting: new bytes are discarded, the queue stays.
  ASSERT_EQ(queue.append("x", 1), OutputQueue::Append::kBuffered);
  // Leaves a write outstanding, so the appends below must go to the queue.
  queue.startWrite();
  const std::string block(kMaxPendingBytes, 'q');
  EXPECT_EQ(queue.append(block.data(), block.size()), OutputQueue::Append::kQueued);
  EXPECT_EQ(queue.append("r", 1), OutputQueue::Append::kQueued);  // exactly 64 MiB held before it
  // The bound looks at what is already held, not at the sum: "r" met exactly 64 MiB and was taken,
  // "s" meets one byte more.
  EXPECT_EQ(queue.append("s", 1), OutputQueue::Append::kDiscarded);
  EXPECT_EQ(queue.pending(), kMaxPendingBytes + 1);
}

TEST(WebSocketProtocolTest, FindsTheEndOfTheHeadWithinTheLimit) {
  size_t block = 0;
  // 14 characters, the four that end the head and "rest" make 22; block counts only the 14.
  EXPECT_EQ(findHead("HTTP/1.1 101 x\r\n\r\nrest", 22, block), HeadStatus::kComplete);
  EXPECT_EQ(block, 14u);
  EXPECT_EQ(findHead("HTTP/1.1 101 x\r\n\r", 17, block), HeadStatus::kNeedMore);
  const std::string full(kMaxHeadLength, 'a');
  EXPECT_EQ(findHead(full.data(), full.size(), block), HeadStatus::kNeedMore);
  const std::string over(kMaxHeadLength + 1, 'a');
  EXPECT_EQ(findHead(over.data(), over.size(), block), HeadStatus::kTooLong);
  // The terminator ends exactly at kMaxHeadLength. The frames read along with it exceed the limit
  // but do not belong to the head.
  std::string endsAtLimit(kMaxHeadLength - 4, 'a');
  endsAtLimit += "\r\n\r\nmore frames";
  EXPECT_EQ(findHead(endsAtLimit.data(), endsAtLimit.size(), block), HeadStatus::kComplete);
}

TEST(WebSocketProtocolTest, ParsesHeadLines) {
  Head head;
  ASSERT_EQ(parseHead("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept:  abc= \r\n"
                      "X-Dup: 1\r\nx-dup: 2\r\nNoColon",
                      head),
            HeadError::kNone);
  EXPECT_EQ(head.first[0], "HTTP/1.1");
  EXPECT_EQ(head.first[1], "101");
  EXPECT_EQ(head.first[2], "Switching Protocols");
  EXPECT_EQ(head.headers["upgrade"], "websocket");
  EXPECT_EQ(head.headers["sec-websocket-accept"], "abc=");
  // Both spellings become the same lower-case name, so the later line replaces the earlier.
  EXPECT_EQ(head.headers["x-dup"], "2");
  EXPECT_EQ(head.headers.count("nocolon"), 1u);
  Head other;
  EXPECT_EQ(parseHead("", other), HeadError::kNoLine);
  // Two parts are not enough for a first line.
  EXPECT_EQ(parseHead("HTTP/1.1 101", other), HeadError::kFirstLine);
}

TEST(WebSocketProtocolTest, ParsesUpgradeRequestTargets) {
  struct Row {
    const char* line;
    const char* target;
    const char* path;
    const char* query;  // "k=v;" entries
  };
  // In the second row "." and the doubled slash go and "c/.." cancels out. A '#' ahead of the '?'
  // leaves no query. The last row shows that pairs are split before decoding: "a%3D" becomes the
  // name "a=" and "b%26c" the value "b&c".
  const Row rows[] = {
      {"GET //peer?x=1 HTTP/1.1", "/peer?x=1", "/peer", "x=1;"},
      {"GET /a/./b//c/../d?k=%20v&k=w&e HTTP/1.1", "/a/b/d?k=%20v&k=w&e", "/a/b/d", "e=;k=w;"},
      {"GET /crossdomain.xml?x=1#f HTTP/1.1", "/crossdomain.xml?x=1#f", "/crossdomain.xml", "x=1;"},
      {"GET /p?#f HTTP/1.1", "/p?#f", "/p", ""},
      {"GET /p#f?x=1 HTTP/1.1", "/p#f?x=1", "/p", ""},
      {"GET /q?a%3D=b%26c HTTP/1.1", "/q?a%3D=b%26c", "/q", "a==b&c;"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    UpgradeRequest request;
    ASSERT_EQ(parseUpgradeRequest(std::string(row.line) + "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: k",
                                  request),
              HeadError::kNone);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.protocol, "HTTP/1.1");
    EXPECT_EQ(request.target, row.target);
    EXPECT_EQ(request.path, row.path);
    std::string query;
    // The map iterates in name order, so "e" is printed before "k" although it comes last in the
    // target. A repeated name keeps its later value.
    for (const auto& [k, v] : request.query) query += k + "=" + v + ";";
    EXPECT_EQ(query, row.query);
    EXPECT_EQ(request.version, 13);
    EXPECT_EQ(request.key, "k");
  }
}

TEST(WebSocketProtocolTest, AcceptKeyFollowsTheRfcSample) {
  // Checks the joined GUID, the SHA-1 and the base64 step at once against a known pair.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketProtocolTest, EscapesTargetsAndHeaderTexts) {
  EXPECT_EQ(escapeRequestTarget("/a b?x=1\r\nHost: evil\x7f\x01"), "/a%20b?x=1%0D%0AHost:%20evil%7F%01");
  // An existing percent sign is not escaped again, and bytes from 0x80 up pass unchanged.
  EXPECT_EQ(escapeRequestTarget("/p?q=%41&r=\xc3\xa9"), "/p?q=%41&r=\xc3\xa9");
  EXPECT_EQ(escapeHeaderText("a\r\nb\nc"), "a\\r\\nb\\nc");
}

}  // namespace
}  // namespace core::supernode::websocket
