// Version text. Stateless; any thread.
#include "quibio/gateway/version.h"

#include <fmt/format.h>

namespace quibio::gateway {

std::string Version::ToString(bool /*verbose*/) {
  return fmt::format("{}.{}.{} ({}{})", major, minor, patch, build, suffix);
}

}  // namespace quibio::gateway
