// Length check of a datagram about to be framed. Runs on the reading
// socket's strand; the length comes from the system's receive.
#include "quibio/adaptio/d2s/framing.h"

#include <stdexcept>
#include <string>

namespace adaptio {

void CheckDatagramLength(std::size_t length) {
  if (length > kMaxDatagramLength)
    throw std::logic_error("datagram too long, length=" + std::to_string(length));
}

}  // namespace adaptio
