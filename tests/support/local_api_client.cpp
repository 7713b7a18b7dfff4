/*
 * Sends a request over a fresh loopback connection and splits whatever comes back into status,
 * headers and body. The GET and POST helpers only build the request text and hand it to the raw
 * sender, which connects, writes and passes the socket to the reader. The reader takes the
 * server's close as the end of the reply and closes the socket itself, so callers must not close
 * it again.
 */
#include "support/local_api_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace vosketra::testing {

std::optional<std::string> RawReply::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    // The sizes are compared first because strncasecmp looks only at the given length, and a
    // longer field with the same beginning would match too.
    if (field.size() == name.size() && ::strncasecmp(field.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> RawReply::header_names() const {
  std::vector<std::string> names;
  for (const auto& entry : headers) {
    names.push_back(entry.first);
  }
  return names;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  // A server that takes a request and never answers ends the reading after a generous
  // limit, so a test that waits for an answer cannot hang until ctest's limit.
  const timeval limit{.tv_sec = 300, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

RawReply read_reply(int fd) {
  std::string raw;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got > 0) {
      raw.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // An orderly close, the receive time-out and other errors all end here, and what arrived so
      // far is still parsed.
      break;
    }
  }
  ::close(fd);
  RawReply reply;
  const auto head_end = raw.find("\r\n\r\n");
  // Without a complete head nothing is parsed, so status stays 0 and the partial bytes are
  // dropped.
  if (head_end == std::string::npos || raw.rfind("HTTP/", 0) != 0) {
    return reply;
  }
  const std::string head = raw.substr(0, head_end);
  reply.body = raw.substr(head_end + 4);
  std::size_t line_start = 0;
  bool first = true;
  while (line_start <= head.size()) {
    auto line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos) {
      // The last header line has no line break left within the head; line_start then passes the
      // end and the loop stops.
      line_end = head.size();
    }
    const std::string line = head.substr(line_start, line_end - line_start);
    if (first) {
      // Takes the three characters after the first space: "HTTP/1.0 200 OK" gives 200.
      reply.status = std::stoi(line.substr(line.find(' ') + 1, 3));
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // A value of spaces alone becomes empty, because npos as the count erases everything.
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    line_start = line_end + 2;
  }
  return reply;
}

RawReply raw_http(int port, std::string_view request) {
  const int fd = connect_loopback(port);
  if (fd < 0) {
    return {};
  }
  std::string_view left = request;
  while (!left.empty()) {
    const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      // Stops writing but still reads, as the server may have answered before taking the whole
      // request.
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  return read_reply(fd);
}

RawReply http_get(int port, std::string_view target, const std::vector<std::string>& headers) {
  std::string request = "GET " + std::string(target) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  for (const auto& line : headers) {
    request += line + "\r\n";
  }
  return raw_http(port, request + "\r\n");
}

RawReply http_post(int port, std::string_view target, std::string_view body,
                   const std::vector<std::string>& headers) {
  std::string request = "POST " + std::string(target) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& line : headers) {
    request += line + "\r\n";
  }
  return raw_http(port, request + "\r\n" + std::string(body));
}

}  // namespace vosketra::testing
