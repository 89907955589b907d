#pragma once
// The one way the engine includes Boost.Asio: Boost 1.74's asio needs
// <utility> first to compile as C++20 with g++ 12.
#include <utility>

#include <boost/asio.hpp>
