#pragma once
// Why a route did not take a request, and how the reasons of all routes become one reply
// when none takes it. Refusal replies are plain text and carry no cross-origin headers.

#include <optional>
#include <string>
#include <string_view>

#include <ostream>

#include <boost/beast/http/status.hpp>

namespace ondrel::server {

struct Refusal {
  // 404 stands for "not this route" (path, parameter or guard); its text is empty.
  boost::beast::http::status status = boost::beast::http::status::not_found;
  std::string text;

  static Refusal not_found() { return {}; }
  static Refusal method_not_allowed() { return {boost::beast::http::status::method_not_allowed, "HTTP method not allowed"}; }
  static Refusal invalid_header(std::string_view name) {
    return {boost::beast::http::status::bad_request, "Invalid request header \"" + std::string(name) + "\""};
  }
  static Refusal invalid_query() { return {boost::beast::http::status::bad_request, "Invalid query string"}; }
  static Refusal length_required() {
    return {boost::beast::http::status::length_required, "A content-length header is required"};
  }
  static Refusal payload_too_large() {
    return {boost::beast::http::status::payload_too_large, "The request payload is too large"};
  }
  static Refusal unsupported_media_type() {
    return {boost::beast::http::status::unsupported_media_type, "The request's content-type is not supported"};
  }
  static Refusal body_read_error(std::string_view reason) {
    return {boost::beast::http::status::bad_request, "Request body read error: " + std::string(reason)};
  }
  static Refusal deserialize_error(std::string_view reason) {
    return {boost::beast::http::status::bad_request, "Request body deserialize error: " + std::string(reason)};
  }
};

// The reason that speaks for the request: not-found gives way to anything, wrong method to
// anything but not-found, otherwise the higher status; on a tie the earlier one stays.
Refusal prefer(std::optional<Refusal> earlier, Refusal later);

}  // namespace ondrel::server
