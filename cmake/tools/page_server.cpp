// Serves the embedded settings page over plain HTTP on 127.0.0.1, exactly as the window's
// scheme handler serves it (same lookup, MIME types, per-response nonce and policy), so an
// ordinary browser can load it: the browser tests use it, and so can a developer.
//
//   ondrel_page_server [port]     (0 or nothing: any free port; the port is printed)

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/assets.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

void serve_connection(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    response.set(http::field::cache_control, "no-store");
    const std::string target(request.target());
    const auto asset = request.method() == http::verb::get
                           ? ondrel::app::serve_asset(ondrel::app::embedded_files(), target, ondrel::app::new_style_nonce())
                           : std::nullopt;
    if (asset) {
      response.result(http::status::ok);
      response.set(http::field::content_type, asset->mime_type);
      if (asset->content_security_policy)
        response.set("Content-Security-Policy", *asset->content_security_policy);
      response.body() = asset->body;
    } else {
      response.result(http::status::not_found);
    }
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !response.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket = acceptor.accept();
    // One thread per connection: browsers keep several idle connections open.
    std::thread(serve_connection, std::move(socket)).detach();
  }
}
