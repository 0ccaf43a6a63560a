// adaptio's named loggers: one registry for the whole process, shared with the
// event-loop binding, so a name always maps to one spdlog logger.
#include "quibio/adaptio/logger.h"

#include "quibio/asio/logger.h"

namespace adaptio {

std::shared_ptr<spdlog::logger> GetLogger(const std::string& name) { return quibio::asio::GetLogger(name); }

}  // namespace adaptio
