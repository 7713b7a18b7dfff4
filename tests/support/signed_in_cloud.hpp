// A fake vendor cloud with one account, and signing that account in through a real local API
// process, the way the desktop does (POST /api/account/login). For tests that need a
// signed-in API; scripting the cloud further goes through cloud(). One test thread.
#pragma once

#include <string>

#include "base/json_text.hpp"
#include "fakes/fake_cloud.hpp"
#include "vosketra/platform/env.hpp"

namespace vosketra::testing {

struct CloudAccount {
  std::string user_id = "user-1";
  std::string phone = "13800000000";
  std::string password = "pass-word-1";
  std::string access_token = "access-token-1";
  std::string refresh_token = "refresh-token-1";
  Json profile = Json{{"display_name", "测试账号"}, {"is_admin", false}};
};

class SignedInCloud {
 public:
  explicit SignedInCloud(CloudAccount account = {});

  FakeCloud& cloud() { return cloud_; }
  const CloudAccount& account() const { return account_; }

  // Adds what a backend process needs to reach this cloud (development overrides) to `env`.
  void add_to(platform::Environment& env) const;

  // Signs the account in through the local API on 127.0.0.1:`port` with the API `token`
  // and returns the reply body; a reply other than 200 fails the test (ADD_FAILURE) and
  // returns the error body.
  Json sign_in(int port, const std::string& token) const;

 private:
  FakeCloud cloud_;
  CloudAccount account_;
};

}  // namespace vosketra::testing
