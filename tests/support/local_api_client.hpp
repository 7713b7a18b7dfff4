// A raw HTTP/1.0 client for tests of the local API: sends exactly the bytes given and reads
// the reply until the server closes, so header order and partial bodies can be checked.
// Each call uses its own connection; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vosketra::testing {

struct RawReply {
  int status = 0;  // 0 when nothing (or no status line) came back
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// Connects to 127.0.0.1:`port`, writes `request`, then reads until the server closes.
RawReply raw_http(int port, std::string_view request);

// "GET <target> HTTP/1.0" with the given extra header lines ("Name: value").
RawReply http_get(int port, std::string_view target, const std::vector<std::string>& headers = {});
// "POST <target> HTTP/1.0" with Content-Length of `body` and the extra header lines.
RawReply http_post(int port, std::string_view target, std::string_view body,
                   const std::vector<std::string>& headers = {});

// Connects and returns the socket, for tests that send slowly; -1 on failure. Reading from
// it gives up once nothing has arrived for five minutes.
int connect_loopback(int port);
// Reads a reply from an open socket until the server closes it (or the socket's five-minute
// reading limit passes), then closes the socket.
RawReply read_reply(int fd);

}  // namespace vosketra::testing
