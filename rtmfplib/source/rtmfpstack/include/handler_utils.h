#pragma once
// Small helpers of the stack's handlers: the "rtmfp" URL parser, the
// completion of a datagram send and the short sleep of the shutdown loop.
#include <cstdint>
#include <string>

#include "engine/core/common/asio.h"

namespace rtmfplib::impl {

// Splits "rtmfp://host[:port][/path]" into host and port. Only ':' and '/'
// separate tokens (runs of them count as one). The first token must be
// "rtmfp" exactly and a host must follow. A third token that is a number is
// the port, which must be 1 to 65535; a third token that does not start with
// a digit (a path) or none at all means port 1935. False, with a log line,
// for anything else.
bool parse_url(const std::string& url, std::string& host, uint16_t& port);

// Logs a failed send; the datagram itself is released by its handler.
void on_datagram_sent(const boost::system::error_code& error);

// The calling thread sleeps 5 milliseconds.
void pause_5ms();

}  // namespace rtmfplib::impl
