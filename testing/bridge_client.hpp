#pragma once
// Blocking HTTP and WebSocket clients against the loopback bridge, as its pages are.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>

#include "shell/bridge.hpp"

namespace hv::shell::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Blocking HTTP and WebSocket clients against the bridge.
struct BridgeClient {
  // Sockets made here refer to this context, so the client must outlive any stream that open
  // returns. Nothing runs it, since all calls are synchronous.
  asio::io_context io;

  tcp::socket connect(std::uint16_t port) {
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    return socket;
  }

  http::response<http::string_body> get(std::uint16_t port, std::string target, std::string host) {
    beast::tcp_stream stream(connect(port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }

  // The answer's status to a WebSocket upgrade request: 101 when the socket was accepted.
  unsigned upgrade_status(std::uint16_t port, std::string target, std::string host,
                          std::string origin) {
    beast::tcp_stream stream(connect(port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    // An empty origin leaves the header out altogether, which differs from sending it empty.
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Only the header matters, so the parser is told to expect no body, even when a refusal
    // carries one.
    parser.skip(true);
    beast::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    // 0 means that no complete header arrived, for instance because the connection was closed.
    return ec ? 0u : parser.get().result_int();
  }

  std::unique_ptr<websocket::stream<tcp::socket>> open(const WebBridge& bridge,
                                                       std::string target) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect(bridge.port()));
    // The decorator edits the upgrade request while handshake builds it, so it has to be set
    // first.
    ws->set_option(
        websocket::stream_base::decorator([origin = bridge.origin()](websocket::request_type& r) {
          r.set(http::field::origin, origin);
        }));
    // Throws when the bridge refuses the upgrade; use upgrade_status to see the refusal's status.
    ws->handshake("127.0.0.1:" + std::to_string(bridge.port()), target);
    return ws;
  }
};

// The next text message of the page's socket.
inline std::string read_text(websocket::stream<tcp::socket>& ws) {
  // read returns after one whole message, however many frames it came in.
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// The window token of a page address ("...?t=<token>...").
inline std::string token_of(const std::string& url) { return url.substr(url.find("?t=") + 3, 64); }

}  // namespace hv::shell::testing
