// subscribe.cpp -- subscribe to tarnwheel-server with compression and print each event as
// one JSON line: Boost.Beast for the WebSocket, libzstd with the daemon's dictionary.
//
// usage: subscribe [HOST [PORT [DICTIONARY [COUNT]]]]
//   defaults: 127.0.0.1 9001, no count (run until Ctrl-C); DICTIONARY defaults to
//   $TARNWHEEL_DICTIONARY; without either (or given as "-") the dictionary is fetched from
//   the daemon (GET /dictionary, served with serve_dictionary = true)
// build:  g++ -std=c++20 -O2 subscribe.cpp -o subscribe -lzstd -pthread
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string default_dictionary() {
  const char* env = std::getenv("TARNWHEEL_DICTIONARY");
  return env != nullptr && *env != '\0' ? env : "-";
}

// The daemon's dictionary (GET /dictionary), or "" with `why` set.
std::string fetch_dictionary(const std::string& host, const std::string& port, std::string& why) {
  namespace http = beast::http;
  try {
    boost::asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::asio::connect(socket, tcp::resolver(ioc).resolve(host, port));
    http::request<http::empty_body> request(http::verb::get, "/dictionary", 11);
    request.set(http::field::host, host + ":" + port);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    if (response.result() == http::status::ok) return response.body();
    why = std::to_string(response.result_int()) + " " + std::string(response.reason());
  } catch (const std::exception& e) {
    why = e.what();
  }
  return "";
}

int main(int argc, char** argv) {
  const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
  const std::string port = argc > 2 ? argv[2] : "9001";
  const std::string dictionary_path = argc > 3 ? argv[3] : default_dictionary();
  const unsigned long count = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;

  // Prepare the dictionary once; every message is an independent frame that uses it.
  std::string dictionary;
  if (dictionary_path == "-") {
    std::string why;
    dictionary = fetch_dictionary(host, port, why);
    if (dictionary.empty()) {
      std::cerr << "cannot fetch the dictionary from http://" << host << ":" << port << "/dictionary: " << why
                << " (give it as the third argument or set TARNWHEEL_DICTIONARY)\n";
      return 1;
    }
  } else {
    std::ifstream file(dictionary_path, std::ios::binary);
    dictionary.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const std::unique_ptr<ZSTD_DDict, decltype(&ZSTD_freeDDict)> ddict(
      ZSTD_createDDict(dictionary.data(), dictionary.size()), ZSTD_freeDDict);
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (dictionary.empty() || ddict == nullptr || dctx == nullptr) {
    std::cerr << "cannot load the dictionary " << dictionary_path
              << " (give it as the third argument or set TARNWHEEL_DICTIONARY)\n";
    return 1;
  }

  try {
    boost::asio::io_context ioc;
    // Beast's default settings send no pings; keep it that way, the daemon answers none.
    websocket::stream<tcp::socket> ws(ioc);
    boost::asio::connect(ws.next_layer(), tcp::resolver(ioc).resolve(host, port));
    websocket::response_type response;
    beast::error_code ec;
    ws.handshake(response, host + ":" + port, "/subscribe?compress=true", ec);
    if (ec) {
      // A refusal (e.g. 503 "at subscriber capacity") comes with a status and a text body.
      std::cerr << "refused: " << response.result_int() << " " << response.reason() << ": " << response.body()
                << " (" << ec.message() << ")\n";
      return 1;
    }

    std::string json(64 * 1024, '\0');
    beast::flat_buffer buffer;
    for (unsigned long received = 0; count == 0 || received < count; ++received) {
      buffer.clear();
      ws.read(buffer);
      const char* data = static_cast<const char*>(buffer.data().data());
      if (!ws.got_binary()) {  // a plain subscription sends JSON text as it is
        std::cout.write(data, std::streamsize(buffer.size())) << '\n' << std::flush;
        continue;
      }
      // The frame header carries no content size: give room and grow it while zstd says
      // the destination is too small.
      std::size_t n;
      while (ZSTD_isError(n = ZSTD_decompress_usingDDict(dctx.get(), json.data(), json.size(), data,
                                                         buffer.size(), ddict.get())) &&
             ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall && json.size() < (std::size_t{64} << 20))
        json.resize(json.size() * 2);
      if (ZSTD_isError(n)) {
        std::cerr << "cannot decompress a message: " << ZSTD_getErrorName(n) << "\n";
        return 1;
      }
      std::cout.write(json.data(), std::streamsize(n)) << '\n' << std::flush;
    }
  } catch (const std::exception& e) {
    std::cerr << "connection ended: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
