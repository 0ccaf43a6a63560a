#pragma once
// Helpers every answer of the admin server is built with: the common headers
// (Server, Date and, unless switched off, the four CORS headers), error
// answers without a body, and the Content-Type check of request bodies.
// Header-only templates over restinio's response builders; any thread.
// Outside input: the request's Content-Type header.
#include <ctime>
#include <string>

#include <spdlog/spdlog.h>
#include <restinio/all.hpp>
#include <restinio/helpers/http_field_parsers/content-type.hpp>

#include "quibio/gateway/version.h"

namespace quibio::gateway {

template <typename Builder>
void AppendCorsHeaders(Builder& resp) {
  resp.append_header(restinio::http_field::access_control_allow_origin, "*");
  resp.append_header(restinio::http_field::access_control_allow_methods, "DELETE, GET, PUT, POST");
  resp.append_header(restinio::http_field::access_control_allow_headers, "Authorization, Content-Type");
  resp.append_header(restinio::http_field::access_control_max_age, "86400");
}

// Server and Date, then the CORS headers when `cors` is true. The CORS
// headers are left out only for route groups that need no credentials, where
// a wildcard origin would let any web page drive the API from a browser.
template <typename Builder>
Builder InitResp(Builder resp, bool cors = true) {
  resp.append_header(restinio::http_field::server, "quibio Gateway/" + Version::ToString(false));
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char date[64];
  const std::size_t length = std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  resp.header().set_field(restinio::http_field::date, std::string(date, length));
  if (cors) AppendCorsHeaders(resp);
  return resp;
}

// Replaces the status line and sends the answer without a body.
template <typename Builder>
restinio::request_handling_status_t HandleError(Builder& resp, const restinio::http_status_line_t& status) {
  resp.header().status_line(status);
  return resp.done();
}

// False only when the request carries a Content-Type that parses as a media
// type other than `expected` ("type/subtype"; parameters are ignored). A
// missing or unparsable header lets the body be processed.
template <typename Request>
bool ValidateContentTypeHeader(const Request& req, const std::string& expected) {
  const auto slash = expected.find('/');
  const std::string type = slash == std::string::npos ? expected : expected.substr(0, slash);
  const std::string subtype = slash == std::string::npos ? expected : expected.substr(slash + 1);
  const auto value = req->header().opt_value_of(restinio::http_field::content_type);
  if (!value) return true;
  const auto parsed = restinio::http_field_parsers::content_type_value_t::try_parse(*value);
  if (!parsed) return true;
  if (parsed->media_type.type == type && parsed->media_type.subtype == subtype) return true;
  spdlog::default_logger_raw()->debug("Content-Type not {}", expected);
  return false;
}

}  // namespace quibio::gateway
