#pragma once
// A ready panel with two accounts, for the tests of the per-mail-domain endpoints: the owner of
// the mail domains under test, and another user who must never reach them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "integration/support/panel_fixture.hpp"
#include "setup/manager.hpp"

namespace drovanel::testing {

class MailDomainPanel : public ::testing::Test {
 protected:
  using Account = PanelFixture::Account;

  void SetUp() override {
    f.prepareInstalledHost();
    // Two tenants of a host whose operator vouches for every domain: the proof of control has
    // tests of its own.
    f.settings().set("DOMAIN_VERIFICATION", "off");
    owner = f.createAccount("owner@example.com");
    other = f.createAccount("other@example.com");
    f.start();
    ASSERT_EQ(f.manager().GetStatus(), setup::kReady);
  }

  HttpResult call(const Account& who, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return f.request(method, path, body, {{"Cookie", who.cookie()}});
  }

  // A mail domain of the account, made through the API; returns its id.
  std::uint64_t createDomain(const Account& who, const std::string& domain, const std::string& subdomain = "") {
    nlohmann::json body{{"domain", domain}};
    if (!subdomain.empty()) body["subdomain"] = subdomain;
    auto r = call(who, "POST", "/api/email-servers", body.dump());
    if (r.status != 201) throw std::runtime_error("create domain: " + r.body);
    return r.json()["id"].get<std::uint64_t>();
  }

  static std::string domainPath(std::uint64_t id, const std::string& rest = "") {
    return "/api/email-servers/" + std::to_string(id) + rest;
  }

  // Holds the agent function at its start until released (the fake agent waits on the file).
  void holdAgent(const std::string& fn) { f.dir().write("agent-answers/" + fn + ".gate", ""); }
  void releaseAgent(const std::string& fn) { std::remove((f.agentAnswerDir() + "/" + fn + ".gate").c_str()); }

  // True once the fake agent has received a command for the function.
  bool agentReceived(const std::string& fn) const {
    for (const auto& c : f.agentCommands())
      if (c.rfind("{\"fn\":\"" + fn + "\"", 0) == 0) return true;
    return false;
  }

  PanelFixture f;
  Account owner;
  Account other;
};

}  // namespace drovanel::testing
