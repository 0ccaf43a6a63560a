#pragma once
// The completion condition of every relay write: write everything, but hand
// the stream at most `max_transfer_size` bytes per single write. Plain value;
// any thread.
#include <cstddef>

#include <boost/system/error_code.hpp>

namespace quibio::asio {

struct transfer_all_with_max_transfer_size_t {
  std::size_t max_transfer_size;

  // 0 stops the composed write (after an error); otherwise the cap. A cap of 0
  // makes the first single write empty, so nothing is written.
  std::size_t operator()(const boost::system::error_code& ec, std::size_t /*transferred*/) const {
    return ec.failed() ? 0 : max_transfer_size;
  }
};

}  // namespace quibio::asio
