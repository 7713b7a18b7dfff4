// A stand-in for the vendor's update service on 127.0.0.1 (ephemeral port): GET /manifest
// answers the scripted update manifest (or a scripted status), GET /<name> answers a scripted
// payload, with or without a declared length. Records every requested path. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_server.hpp"

namespace httplib {
struct Response;
}  // namespace httplib

namespace vosketra::testing {

class FakeUpdateServer {
 public:
  FakeUpdateServer();  // listening when constructed
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  std::string base_url() const { return server_.origin(); }  // "http://127.0.0.1:<port>"
  std::string manifest_url() const { return base_url() + "/manifest"; }

  // What GET /manifest answers (status 200 unless set otherwise).
  void set_manifest(std::string body, int status = 200);
  // GET /manifest answers 302 with this Location instead (until set_manifest is called).
  void redirect_manifest(std::string location);
  // What GET /<name> answers; without a declared length it is sent chunked.
  void set_payload(const std::string& name, std::string bytes, bool declare_length = true);

  std::vector<std::string> requested_paths() const;

 private:
  void serve(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::string manifest_ = "{}";
  int manifest_status_ = 200;
  std::string manifest_location_;
  struct Payload {
    std::string bytes;
    bool declare_length = true;
  };
  std::map<std::string, Payload> payloads_;
  std::vector<std::string> requested_;
  LoopbackServer server_;
};

}  // namespace vosketra::testing
