#pragma once
// The coroutine type of every asynchronous function, for headers that declare
// such functions but start or run nothing themselves (core/runtime.hpp has the
// runtime that does).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quellmar {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;
using boost::asio::use_awaitable;

}  // namespace quellmar
