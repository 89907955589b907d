#pragma once
// Test support: a peer stream that is connected to nothing. It keeps the
// handlers a session registers, so that a test or fuzz target can hand the
// session messages as the client would, and records what the session sends.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtmfplib/source/client/source/rtmfp_client.h"

namespace protocol::rtmfp::test {

class RecordingStream : public rtmfplib_client::peer_stream2 {
 public:
  struct Raw {
    uint32_t timestamp;
    uint8_t type;
    std::string data;
  };

  explicit RecordingStream(uint8_t idByte = 0x11) {
    for (uint8_t& byte : farId) byte = idByte;
  }
  ~RecordingStream() override = default;

  void release() override { ++releases; }
  void set_handler(rtmfplib_client::net_status_event* handler) override { status = handler; }
  int32_t state() const override { return closed ? CLOSED : PLAYING; }
  const uint8_t* far_peer_id() const override { return farId; }
  rtmfplib_client::peer_statistics* statistics() override { return nullptr; }
  void play(const uint8_t*, const std::string&, rtmfplib_client::server_connection*) override {}
  void close(bool) override {
    closed = true;
    handlers.clear();
    raw = nullptr;
  }
  void set_object_encoding(int32_t) override {}
  void add_invoke_handler(const std::string& method, rtmfplib_client::farpeer_invoke_handler* handler) override {
    handlers.emplace(method, handler);
  }
  void invoke(const std::string& method, uint32_t, const rtmfplib::amf::amf_type_base* const*) override {
    invoked.push_back(method);
  }
  void reserved_op(int32_t) override {}
  void set_rawmessage_handler(rtmfplib_client::rawmessage_handler* handler) override { raw = handler; }
  void send_raw(uint32_t timestamp, uint8_t type, uint32_t length, const uint8_t* data) override {
    sentRaw.push_back({timestamp, type, std::string(reinterpret_cast<const char*>(data), length)});
  }
  bool send_busy() override { return busy; }

  // The handler registered under the method, or null.
  rtmfplib_client::farpeer_invoke_handler* handler(const std::string& method) const {
    auto it = handlers.find(method);
    return it == handlers.end() ? nullptr : it->second;
  }

  uint8_t farId[32];
  bool closed = false;
  bool busy = false;
  int releases = 0;
  rtmfplib_client::net_status_event* status = nullptr;
  rtmfplib_client::rawmessage_handler* raw = nullptr;
  std::map<std::string, rtmfplib_client::farpeer_invoke_handler*> handlers;
  std::vector<std::string> invoked;
  std::vector<Raw> sentRaw;
};

}  // namespace protocol::rtmfp::test
