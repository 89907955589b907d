#pragma once
// One accepted connection of an HttpServer: it reads requests, hands each
// complete one to the server's listener and offers the listener its response
// writers: a whole response (compressed when the compression switch is on
// and the client accepts it), a whole response whose body is sent from a
// file, a redirect, a response whose body follows in parts, and a chunked
// response. It counts requests and responses to decide
// keep-alive and closes itself on errors, on malformed input and after the
// last response of a connection without keep-alive. The status line repeats
// the request's version when it is a well-formed one ("HTTP/1.0", "RTSP/1.0"),
// so RTSP requests get RTSP answers; any other version text gets "HTTP/1.1".
// A request refused before it reaches the listener (a head over its bound, a
// bad body length) is answered with the version of its request line when
// that line could be read, and an RTSP one with its CSeq when that header
// could.
//
// Requests are handed over one at a time: the next request of a connection
// is read only once the answer to the one before has been written, and a
// client that sends requests ahead without reading its answers is no longer
// read from once kReadAheadLimit bytes of them wait. A connection whose
// answer says "Connection: close" answers nothing after it. A HEAD request
// is answered with the head alone, whatever writer answers it; a piece or
// chunked answer to one ends with its head and the connection closes after
// it (the body's writers then refuse, as for a client that left).
//
// Always held by a std::shared_ptr; every outstanding read and write keeps it
// alive. Everything runs on the engine's event-loop thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/common/asio.h"
#include "engine/core/supernode/http_parser.h"

namespace core::supernode {

class HttpServer;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  using Headers = std::map<std::string, std::string>;
  // A body the caller shares (for example one cached in memory): it is sent
  // without a copy and kept alive until written.
  using SharedBody = std::shared_ptr<const std::string>;
  // Bytes the caller holds (a buffer several connections send): sent
  // without a copy, holder kept until they are written.
  struct SharedBytes {
    std::shared_ptr<const void> holder;
    const char* data = nullptr;
    size_t size = 0;
  };

  HttpConnection(HttpServer* server, boost::asio::io_context& io);
  virtual ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Called by the server after the accept: resets the connection and begins
  // reading. remote is the peer the accept reported (without it the socket
  // is asked).
  void start();
  void start(const boost::asio::ip::tcp::endpoint& remote);
  // Shuts the socket down and closes it, and lets go of the output not yet
  // written; final. Does not remove the connection from its server.
  void close();
  // Closes with a reset (linger 0): the system drops at once what it holds
  // for the client instead of sending on. For a client dropped for not
  // reading. Does not remove the connection from its server.
  void abort();
  bool isOpen() const { return socket_.is_open(); }
  bool isClosed() const { return closed_; }
  // Turns keep-alive on or off; with enable and a positive maximum, also sets
  // the maximum number of requests on this connection.
  void setKeepAlive(bool enable, int32_t maximumRequests);
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Response writers. Each returns false and does nothing when no request is
  // pending or the connection is closed.
  //
  // A whole response; finishes the request.
  bool sendResponseWithHeaders(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                               std::string body, const Headers& extraHeaders);
  bool sendResponseWithHeaders(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                               SharedBody body, const Headers& extraHeaders);
  bool sendResponse(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                    std::string body);
  bool sendResponse(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                    SharedBody body);
  // A whole response whose body is length bytes of the file fd from offset,
  // sent from the file straight to the socket (sendfile). The descriptor is
  // taken over in every case: it is closed once the body is out, on failure
  // and when the connection goes. A response that would be compressed reads
  // the bytes and goes out as sendResponseWithHeaders would. False, with
  // nothing sent, also when those bytes cannot be read; finishes the request
  // otherwise.
  bool sendFileResponse(uint32_t statusCode, const std::string& statusText, const std::string& contentType, int fd,
                        uint64_t offset, uint64_t length, const Headers& extraHeaders);
  // A redirect to location (control bytes in it are percent-encoded);
  // finishes the request.
  bool sendRedirect(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                    const std::string& location);
  // Head announcing totalLength bytes plus the first part; the rest follows
  // through writeData, and writeData with empty data finishes the request.
  bool sendPieceResponse(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                         std::string firstPart, uint64_t totalLength, const Headers& extraHeaders);
  bool writeData(std::string data);
  // Like writeData with length bytes of the file fd from offset, sent from
  // the file straight to the socket. The descriptor is taken over in every
  // case (closed once the bytes are out, on failure and when the connection
  // goes); nothing to send finishes nothing.
  bool writeFile(int fd, uint64_t offset, uint64_t length);
  // Chunked head plus the first chunk (none when empty); the rest follows
  // through writeChunk, and writeChunk with empty data writes the last chunk
  // and finishes the request.
  bool sendChunkedResponse(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                           const std::string& firstChunk, const Headers& extraHeaders);
  bool writeChunk(const std::string& data);
  // One chunk of head, the shared bytes and tail, in that order (an empty
  // chunk writes nothing).
  bool writeChunk(std::string_view head, const SharedBytes& body, std::string_view tail);
  // A piece or chunked answer's head went out and its body has not ended:
  // the request has its answer, and the writers of a head refuse (logged)
  // until it ends, so a request never hears two status lines.
  bool answerBegun() const { return begun_ != Begun::kNone; }
  // Ends a begun answer the way it allows: a chunked one with its last
  // chunk (a connection without keep-alive then closes), a piece one, whose
  // length was announced, by closing the connection (the client sees it cut
  // short). False when no answer had begun.
  // Decision 54.
  bool endBegunAnswer();

  // The current request.
  std::string method;
  std::string url;
  std::string path;
  std::string version;
  std::string peer;  // "address:port"
  std::map<std::string, std::string> queryParams;
  Headers headers;  // lower-cased keys
  int64_t contentLength = 0;
  std::string body;
  int64_t acceptedTime = 0;  // µs, engine clock
  int64_t lastActivity = 0;  // µs, engine clock; read by the server's idle sweep
  // µs, engine clock: since when the connection waits for the rest of a
  // request head (from the accept, or from the first byte of a later head);
  // 0 when it waits for nothing from the client. Read by the server's sweep.
  // Decision 60.
  int64_t headWaitSince = 0;
  // µs, engine clock: since when the client has taken no byte of what it
  // was sent while bytes wait for it (queued here, or in the system's send
  // queue and not acknowledged); 0 when nothing waits for it. Kept by
  // updateSendWait and when a write finds the socket full.
  // Decision 98.
  int64_t sendWaitSince = 0;
  // µs, engine clock: since when the connection has waited for its next
  // request: the end of its last complete answer, or its accept (a head on
  // its way counts from there, not from its first byte). Read while it
  // holds no answer.
  // Decision 137.
  int64_t waitSince = 0;
  // Set by the server when it admitted the current request's answer as a
  // long one (HttpServer::admitLongAnswer); cleared when the next request
  // is handed over.
  bool longAnswer = false;

  // Per-response switches a listener sets around a response and restores
  // afterwards: compress whole responses when the client accepts it, and
  // send "Access-Control-Allow-Origin: *" (media routes need it; control and
  // state routes leave it out).
  bool compression = false;
  bool allowAnyOrigin = true;

  // Set by the listener when the connection carries a session that ends
  // with it (an RTSP client's control connection): a full server closes an
  // idle plain connection to make room before such a one.
  bool carriesSession = false;
  // Set by the listener while a session of the connection plays (an RTSP
  // client's session from PLAY until it ends): its viewer's media goes
  // elsewhere and the connection may stay silent. It holds an answer as a
  // stream does, and a full server treats it as one.
  // Decisions 109 and 136.
  bool sessionPlays = false;
  // Runs once when the connection closes (the client went, an error, the
  // server's sweep or shutdown), so that what a session of the connection
  // holds is freed at once. It must not use the connection.
  std::function<void()> closeHandler;

  bool keepAlive() const { return keepAlive_; }
  int32_t pendingRequests() const { return pendingRequests_; }
  // A request was handed to the listener and is not answered in full, or
  // an answer is still being written (a streamed answer stays busy until its
  // end).
  bool busy() const { return pendingRequests_ > 0 || writeInProgress_ || !writing_.empty() || !nextOutput_.empty(); }
  // Busy, or a session of it plays: the connection is held for an answer,
  // not waiting for the client's next request.
  bool holdsAnswer() const { return sessionPlays || busy(); }
  // A session of it plays, or its answer was admitted as a long one and is
  // not over: counted against the server's long answer share.
  bool holdsLongAnswer() const { return sessionPlays || (longAnswer && busy()); }
  // Bytes that arrived and were not read yet (a head on its way).
  size_t unreadBytes();
  // For a connection that cannot be kept (nothing of an answer being
  // written): answers 503 "Service Unavailable" with a Retry-After of
  // retryAfterSeconds and "Connection: close" at once, as far as the
  // socket takes it without waiting, and closes. Does not remove the
  // connection from its server.
  // Decision 137.
  void closeUnavailable(int retryAfterSeconds);
  // Bytes of response heads and bodies given to the writers and not yet
  // written to the socket (bodies sent from files not counted).
  uint64_t queuedBytes() const { return queuedBytes_; }
  // Of those, the bytes of shared items (SharedBody, SharedBytes): the
  // rest are the connection's own.
  uint64_t sharedQueuedBytes() const { return sharedQueuedBytes_; }
  // The items that hold them.
  size_t queuedItems() const { return writing_.size() + nextOutput_.size(); }
  int32_t responsesSent() const { return responsesSent_; }
  // Looks whether the client took bytes (the system's send queue lets go
  // of what the client acknowledged) and moves sendWaitSince: to now when
  // it took some or bytes begin to wait, to 0 when nothing waits. The
  // server's sweep and a full server call it.
  void updateSendWait(int64_t now);
  // Bytes the system holds for the client: written, not acknowledged.
  uint64_t unacknowledgedBytes();
  // Bytes written to the socket since the accept.
  uint64_t bytesWritten() const { return bytesWritten_; }

  static constexpr size_t kReadBufferSize = 4096;
  // Bodies at most this long go out uncompressed.
  static constexpr size_t kCompressionThreshold = 100;
  // The most one write system call is offered.
  static constexpr size_t kWriteChunkSize = 4 << 20;
  // The most separate byte items one write system call gathers.
  static constexpr size_t kMaxGatheredItems = 64;
  // Small bytes (kJoinedPartSize at most) join the owned item queued before
  // them, up to kJoinedItemSize, so a stream of small chunks does not cost
  // an item each.
  // Decision 78.
  static constexpr size_t kJoinedItemSize = 64 * 1024;
  static constexpr size_t kJoinedPartSize = 4 * 1024;
  // What one queued item costs besides its bytes, at most.
  static constexpr size_t kItemBytes = 96;
  // After refusing a request, at most this much more input is read and
  // dropped before the connection closes.
  static constexpr size_t kLingerLimit = 1 << 20;
  // While an answer is pending or being written, input beyond this many
  // unparsed bytes (room for one whole request) is left in the socket.
  static constexpr size_t kReadAheadLimit = kHttpMaxHeadLength + kHttpMaxRequestBodyLength + 4;

 private:
  void beginRead();
  void onRead(const boost::system::error_code& error, size_t bytes);
  // Runs the parser over what arrived; false when reading must not go on.
  bool processInput();
  // Hands every complete request at hand to the listener.
  bool handleRequests();
  void answerMalformed(uint32_t statusCode, const char* statusText, const char* body);
  bool canWrite() const { return !closed_ && pendingRequests_ > 0; }
  // canWrite, and no answer has begun (logged when one has).
  bool canWriteHead(const char* writer) const;
  // True when the next request may be handed over: nothing pending, nothing
  // left to write, and the connection stays open after its last answer.
  bool readyForNextRequest() const;
  // Starts or stops the head clock after the input was handled.
  void updateHeadWait();
  void decideKeepAlive();
  void finishRequest();
  std::string headStart(uint32_t statusCode, const std::string& statusText, bool lastModified) const;
  bool sendWhole(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                 std::string owned, SharedBody shared, const Headers& extraHeaders);
  // A HEAD request is being answered: no body goes out.
  bool headOnly() const { return method == "HEAD"; }
  // The head of a piece or chunked answer to a HEAD request went out: the
  // answer is over and the connection closes after it.
  // Decision 148.
  void endHeadOnlyAnswer();
  // Logs a whole response and builds its head.
  std::string wholeHead(uint32_t statusCode, const std::string& statusText, const std::string& contentType,
                        uint64_t length, const std::string& encoding, const Headers& extraHeaders) const;
  // The encoding a whole body of length bytes goes out with: "deflate",
  // "gzip" or none.
  std::string compressionFor(const std::string& contentType, size_t length) const;
  void queue(std::string bytes);
  void queue(SharedBody bytes);
  void queue(SharedBytes bytes);
  void queueFile(int fd, uint64_t offset, uint64_t length);
  void beginWrite();
  // Writes the items of writing_ from writeIndex_ on while the socket takes
  // them (runs of byte items in one gathered write, file items straight from
  // the file), then finishes the output; when the socket is full it waits
  // for it to become writable and goes on from there.
  void writeNext();
  enum class WriteStep { kDone, kWait, kFailed };
  // One gathered write of the run of byte items at writeIndex_.
  WriteStep sendBytes();
  // Sends the file item at writeIndex_ while the socket takes bytes.
  WriteStep sendFilePart();
  // The socket takes no more now: the send wait is looked at; kWait.
  WriteStep socketFull();
  // True when the connection closes as soon as the output in progress is
  // out (so its last bytes may wait for the closing FIN).
  bool closesAfterOutput() const;
  // Sends bytes held back for the FIN when the connection stays open after
  // all.
  void releaseHeldBytes();
  // Before every write system call: turns TCP_NODELAY on once a write could
  // otherwise wait for the acknowledgement of an earlier small packet.
  void beforeWriteCall();
  void setNoDelay();
  void onWritable(const boost::system::error_code& error);
  void failWrite(unsigned code, const std::string& text);
  // Every item of writing_ is out.
  void finishOutput();
  // Closes the files of queued file items.
  void releaseFiles();
  // After a write completed or a request finished with nothing to write:
  // read on, or close when the connection is done.
  void afterOutput();
  void closeAndRemove();

  HttpServer* server_;
  boost::asio::ip::tcp::socket socket_;
  bool closed_ = false;
  bool quiet_ = false;
  bool keepAlive_ = false;
  bool readInProgress_ = false;
  bool writeInProgress_ = false;
  bool refusing_ = false;  // a refused request was answered; input is dropped
  bool heldBytes_ = false;  // the last write asked the kernel to hold its tail (MSG_MORE)
  bool noDelay_ = false;    // TCP_NODELAY is on
  bool inputInProgress_ = false;  // processInput is handing requests over
  bool outputEnded_ = false;      // all output went out meanwhile; afterOutput waits for the input
  uint32_t writeCalls_ = 0;
  uint64_t bytesWritten_ = 0;  // to the socket, since the accept
  uint64_t acknowledgedSeen_ = 0;  // of them, acknowledged at the last look
  size_t discarded_ = 0;
  int32_t pendingRequests_ = 0;
  int32_t responsesSent_ = 0;
  enum class Begun { kNone, kPieces, kChunked };
  Begun begun_ = Begun::kNone;  // the current request's answer has begun
  int32_t maxRequests_ = 0;
  char readBuffer_[kReadBufferSize];
  HttpRequestParser parser_;
  // A file descriptor closed with its holder.
  class OwnedFile {
   public:
    OwnedFile() = default;
    explicit OwnedFile(int fd) : fd_(fd) {}
    ~OwnedFile() { reset(); }
    OwnedFile(OwnedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OwnedFile& operator=(OwnedFile&& other) noexcept;
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    int get() const { return fd_; }
    int release() {
      const int fd = fd_;
      fd_ = -1;
      return fd;
    }
    void reset();

   private:
    int fd_ = -1;
  };
  // One item of output: bytes (owned or shared; offset counts those already
  // written), or a region of a file (offset advances as it goes out).
  struct OutputPiece {
    std::string owned;
    SharedBytes shared;
    OwnedFile file;
    uint64_t offset = 0;
    uint64_t remaining = 0;
    bool isFile() const { return file.get() >= 0; }
    bool isShared() const { return shared.holder != nullptr; }
    std::string_view bytes() const {
      return isShared() ? std::string_view(shared.data, shared.size) : std::string_view(owned);
    }
  };
  static_assert(sizeof(OutputPiece) <= kItemBytes);
  std::vector<OutputPiece> writing_;     // the pieces of the write in progress
  size_t writeIndex_ = 0;                // the first piece of writing_ not yet out
  std::vector<OutputPiece> nextOutput_;  // queued while a write is in progress
  uint64_t queuedBytes_ = 0;
  uint64_t sharedQueuedBytes_ = 0;
};

}  // namespace core::supernode
