// The Gateway object: built on the main thread, stopped from the signal
// handler on an event-loop thread.
#include "quibio/gateway/gateway.h"

namespace quibio::gateway {

Gateway::Gateway(boost::asio::io_context& io, const std::shared_ptr<cpptoml::table>& /*config*/,
                 const std::filesystem::path& /*config_dir*/)
    : io_(io) {}

Gateway::~Gateway() = default;

void Gateway::Stop() {}

}  // namespace quibio::gateway
