// A fake site's answer built from its status and body alone, without spelling out (and
// being warned about) every other field of the aggregate.
#pragma once

#include <string>
#include <utility>

#include "fakes/fake_live_site.hpp"

namespace vosketra::testing {

inline FakeReply status_reply(int status, std::string body,
                              std::string content_type = FakeReply{}.content_type) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

}  // namespace vosketra::testing
