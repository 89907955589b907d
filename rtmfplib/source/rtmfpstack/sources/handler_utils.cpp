#include "rtmfplib/source/rtmfpstack/include/handler_utils.h"

#include <glog/logging.h>

#include <chrono>
#include <thread>
#include <vector>

#include "rtmfplib/source/rtmfpstack/include/asio_netimpl.h"

namespace rtmfplib::impl {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool refuse(const std::string& url) {
  LOG(INFO) << "Parse URL fail: " << url;
  return false;
}

}  // namespace

bool parse_url(const std::string& url, std::string& host, uint16_t& port) {
  std::vector<std::string> tokens;
  std::string token;
  for (const char c : url) {
    if (c == ':' || c == '/') {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) tokens.push_back(token);

  if (tokens.size() < 2 || tokens[0] != "rtmfp") return refuse(url);
  uint32_t number = default_rtmfp_port;
  if (tokens.size() > 2 && is_digit(tokens[2][0])) {
    // A port: digits only, 1 to 65535. Port 0 would leave the session nowhere
    // to send its hellos.
    number = 0;
    for (const char c : tokens[2]) {
      if (!is_digit(c)) return refuse(url);
      number = number * 10 + static_cast<uint32_t>(c - '0');
      if (number > 65535) return refuse(url);
    }
    if (number == 0) return refuse(url);
  }
  host = tokens[1];
  port = static_cast<uint16_t>(number);
  return true;
}

void on_datagram_sent(const boost::system::error_code& error) {
  if (error) LOG(WARNING) << "Send datagram fail " << error.value();
}

void pause_5ms() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace rtmfplib::impl
