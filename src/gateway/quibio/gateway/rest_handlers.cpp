// Handlers of the bridge, ping and metrics routes. They run on any
// event-loop thread, several at once; each holds the Gateway's registry lock
// from its first look at the registry to its last change, so no walk
// overlaps a change and no bridge is destroyed while another handler uses it.
// A POST is answered later, once the new bridge's names are looked up (on the
// lookup threads, never on this loop) and it is built and started, or once a
// DELETE has cancelled it. A DELETE is answered later, from the thread on
// which the bridge's last port is freed.
// Outside input: route parameters and request bodies.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <restinio/transforms/zlib.hpp>

#include "quibio/gateway/bridge_config_checks.h"
#include "quibio/gateway/bridge_json.h"
#include "quibio/gateway/bridge_metrics.h"
#include "quibio/gateway/gateway.h"
#include "quibio/gateway/rest_api.h"
#include "quibio/gateway/rest_response.h"

namespace quibio::gateway {

namespace {

using nlohmann::json;

constexpr const char* JSON_CONTENT_TYPE = "application/json";
constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Compact JSON. Names from the configuration file are taken byte for byte
// and need not be UTF-8: bad bytes are written as U+FFFD rather than failing
// the whole answer.
std::string WriteJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The answer to a creation the registry did not carry out.
restinio::http_status_line_t StatusOf(AddBridgeFailure::Kind kind) {
  switch (kind) {
    case AddBridgeFailure::Kind::taken:
    case AddBridgeFailure::Kind::cancelled: return restinio::status_conflict();
    case AddBridgeFailure::Kind::full: return restinio::status_service_unavailable();
    case AddBridgeFailure::Kind::failed: break;
  }
  return restinio::status_internal_server_error();
}

Bridge* FindBridge(const Gateway& gateway, const std::string& id) {
  for (auto it = gateway.begin(); it != gateway.end(); ++it) {
    if ((*it)->id() == id) return it->get();
  }
  return nullptr;
}

// The answer to a DELETE, sent once the bridge is removed and its ports are
// released, so a client may create the same bridge again at once; or, with
// a warning, once PORT_RELEASE_LIMIT has passed. Any thread.
class PendingDelete : public std::enable_shared_from_this<PendingDelete> {
 public:
  using Response = restinio::response_builder_t<restinio::restinio_controlled_output_t>;

  PendingDelete(boost::asio::io_context& io, std::string name) : timer_(io), name_(std::move(name)) {}

  void PortsReleased() {
    Step([this] { released_ = true; });
  }

  // The bridge is gone: `resp` goes out as soon as its ports are released.
  void Removed(Response resp) {
    Step([&] { answer_.emplace(std::move(resp)); });
    timer_.expires_after(PORT_RELEASE_LIMIT);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self) return;
      self->Step([&] {
        if (self->released_) return;
        spdlog::default_logger_raw()->warn("{}: ports not released after {} s; answering the delete",
                                           self->name_, PORT_RELEASE_LIMIT.count());
        self->released_ = true;
      });
    });
  }

 private:
  template <typename Change>
  void Step(Change change) {
    std::optional<Response> ready;
    {
      std::lock_guard lock(mutex_);
      change();
      if (released_ && answer_) {
        ready.emplace(std::move(*answer_));
        answer_.reset();
      }
    }
    if (!ready) return;
    // Runs where a bridge lets go of its ports (destructors among them).
    try {
      ready->done();
    } catch (const std::exception& e) {
      spdlog::default_logger_raw()->error("Failure answering a delete: {}", e.what());
    }
  }

  std::mutex mutex_;                // guards the two below
  std::optional<Response> answer_;  // built, not sent yet
  bool released_ = false;
  boost::asio::steady_timer timer_;  // the limit; set up once, by Removed
  const std::string name_;
};

}  // namespace

RestAPI::Status RestAPI::GetBridges(const Request& req, Params) {
  auto resp = InitResp(req->create_response(restinio::status_ok()), RestCors());
  json body = json::array();
  {
    const auto lock = gateway_.Lock();
    for (auto it = gateway_.begin(); it != gateway_.end(); ++it) body.push_back((*it)->config());
  }
  resp.append_header(restinio::http_field::content_type, JSON_CONTENT_TYPE);
  resp.set_body(WriteJson(body));
  return resp.done();
}

RestAPI::Status RestAPI::GetBridge(const Request& req, Params params) {
  auto resp = InitResp(req->create_response(restinio::status_ok()), RestCors());
  try {
    const std::string id(params["id"]);
    json body;
    {
      const auto lock = gateway_.Lock();
      const Bridge* bridge = FindBridge(gateway_, id);
      if (!bridge) return HandleError(resp, restinio::status_not_found());
      body = bridge->config();
    }
    resp.append_header(restinio::http_field::content_type, JSON_CONTENT_TYPE);
    resp.set_body(WriteJson(body));
    return resp.done();
  } catch (const std::runtime_error& e) {
    spdlog::default_logger_raw()->error("Error parsing request parameters: {}", e.what());
    return HandleError(resp, restinio::status_bad_request());
  }
}

RestAPI::Status RestAPI::CreateBridge(const Request& req, Params) {
  using Response = restinio::response_builder_t<restinio::restinio_controlled_output_t>;
  auto resp =
      std::make_shared<Response>(InitResp(req->create_response(restinio::status_created()), RestCors()));
  if (!ValidateContentTypeHeader(req, JSON_CONTENT_TYPE)) {
    return HandleError(*resp, restinio::status_unsupported_media_type());
  }
  try {
    BridgeConfig config;
    const json parsed = json::parse(req->body());
    try {
      parsed.get_to(config);
      ValidateBridgeConfig(config);
    } catch (const ValidationException& e) {
      // The request's own fault: the client is told so.
      spdlog::default_logger_raw()->error("{}", e.what());
      return HandleError(*resp, restinio::status_bad_request());
    } catch (const std::runtime_error&) {
      // A port text or protocol word that reads as none: logged where found.
      return HandleError(*resp, restinio::status_bad_request());
    } catch (const std::invalid_argument&) {
      return HandleError(*resp, restinio::status_bad_request());
    }
    auto body = std::make_shared<json>(json::array());
    // Started and read under the registry lock, so no DELETE comes between;
    // a bridge that fails to start is not kept.
    gateway_.AddBridgeLater(
        std::move(config),
        [body](Bridge& bridge) {
          bridge.Start();
          body->push_back(bridge.config());
        },
        [resp, body](std::optional<AddBridgeFailure> failure) {
          try {
            if (!failure) {
              resp->append_header(restinio::http_field::content_type, JSON_CONTENT_TYPE);
              resp->set_body(WriteJson(*body));
              resp->done();
              return;
            }
            // The registry's refusals have logged themselves.
            if (failure->kind != AddBridgeFailure::Kind::taken &&
                failure->kind != AddBridgeFailure::Kind::full) {
              spdlog::default_logger_raw()->error("Bridge not created: {}", failure->text);
            }
            HandleError(*resp, StatusOf(failure->kind));
          } catch (const std::exception& e) {
            spdlog::default_logger_raw()->error("Failure answering a create: {}", e.what());
          }
        });
    return restinio::request_accepted();
  } catch (const json::exception& e) {
    spdlog::default_logger_raw()->error("JSON parse error: {}", e.what());
    return HandleError(*resp, restinio::status_unprocessable_entity());
  } catch (...) {
    spdlog::default_logger_raw()->error("Unknown error creating bridge");
    return HandleError(*resp, restinio::status_internal_server_error());
  }
}

RestAPI::Status RestAPI::UpdateBridge(const Request& req, Params) {
  auto resp = InitResp(req->create_response(restinio::status_not_implemented()), RestCors());
  try {
    [[maybe_unused]] const json parsed = json::parse(req->body());
    resp.append_header(restinio::http_field::content_type, JSON_CONTENT_TYPE);
    return resp.done();
  } catch (const std::invalid_argument&) {
    return HandleError(resp, restinio::status_not_found());
  } catch (const std::runtime_error& e) {
    spdlog::default_logger_raw()->error("Error parsing request parameters: {}", e.what());
    return HandleError(resp, restinio::status_bad_request());
  } catch (...) {
    spdlog::default_logger_raw()->error("Unknown error updating bridge");
    return HandleError(resp, restinio::status_internal_server_error());
  }
}

RestAPI::Status RestAPI::DestroyBridge(const Request& req, Params params) {
  auto resp = InitResp(req->create_response(restinio::status_no_content()), RestCors());
  try {
    const std::string id(params["id"]);
    std::shared_ptr<PendingDelete> pending;
    {
      const auto lock = gateway_.Lock();
      if (Bridge* bridge = FindBridge(gateway_, id)) {
        bridge->Stop();
        pending = std::make_shared<PendingDelete>(*io_, bridge->name());
        bridge->OnPortsReleased([pending] { pending->PortsReleased(); });
        gateway_.RemoveBridge(*bridge);
      } else {
        // A creation still waiting for its names (or being built) is
        // cancelled: it never appears, and its POST is answered 409.
        pending = std::make_shared<PendingDelete>(*io_, id);
        const bool cancelled = gateway_.CancelBridgeCreation(id, [pending](std::unique_ptr<Bridge> built) {
          if (!built) return pending->PortsReleased();
          built->OnPortsReleased([pending] { pending->PortsReleased(); });
        });
        if (!cancelled) return HandleError(resp, restinio::status_not_found());
      }
    }
    resp.append_header(restinio::http_field::content_type, JSON_CONTENT_TYPE);
    pending->Removed(std::move(resp));
    return restinio::request_accepted();
  } catch (const std::runtime_error& e) {
    spdlog::default_logger_raw()->error("Error parsing request parameters: {}", e.what());
    return HandleError(resp, restinio::status_bad_request());
  } catch (...) {
    spdlog::default_logger_raw()->error("Unknown error destroying bridge");
    return HandleError(resp, restinio::status_internal_server_error());
  }
}

RestAPI::Status RestAPI::Ping(const Request& req, Params) {
  auto resp = InitResp(req->create_response(restinio::status_ok()), RestCors());
  resp.append_header(restinio::http_field::cache_control, "no-cache");
  resp.append_header(restinio::http_field::content_type, JSON_CONTENT_TYPE);
  resp.set_body(json::object().dump());
  return resp.done();
}

RestAPI::Status RestAPI::GetMetrics(const Request& req, Params) {
  auto resp = InitResp(req->create_response(restinio::status_ok()));
  try {
    const std::string encoding(req->header().get_field_or(restinio::http_field::accept_encoding, "default"));
    if (encoding.find("gzip") != std::string::npos) {
      resp.append_header(restinio::http_field::content_encoding, "gzip");
      resp.set_body(restinio::transforms::zlib::gzip_compress(CollectMetrics()));
    } else {
      resp.set_body(CollectMetrics());
    }
    resp.append_header(restinio::http_field::content_type, METRICS_CONTENT_TYPE);
    return resp.done();
  } catch (...) {
    spdlog::default_logger_raw()->error("Unknown error collecting metrics");
    return HandleError(resp, restinio::status_internal_server_error());
  }
}

}  // namespace quibio::gateway
