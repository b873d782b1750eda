// The service status and the package update on demand, through the running panel with the fake
// systemctl, systemd-run, dpkg and apt-get.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "integration/support/panel_fixture.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"

namespace drovanel {
namespace {

using ::testing::ElementsAre;

const char* const kFakeSettings[] = {
    "FAKE_TOOLS_LOG",           "FAKE_SYSTEMCTL_STATE_postfix", "FAKE_SYSTEMCTL_STATE_dovecot",
    "FAKE_SYSTEMCTL_STATE_mariadb", "FAKE_SYSTEMD_RUN_EXIT",    "FAKE_APT_GET_INSTALL_EXIT",
};

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : kFakeSettings) fx_.settings().unset(key);
    fx_.settings().set("FAKE_TOOLS_LOG", toolsLog());
    fx_.prepareInstalledHost();
    // The administrator, made before start-up: the panel comes up ready.
    cookie_ = fx_.createAccount("admin@example.com", "password123", "Admin", "admin").cookie();
    fx_.start();
  }
  void TearDown() override {
    fx_.stop();
    for (const char* key : kFakeSettings) fx_.settings().unset(key);
  }

  std::string toolsLog() const { return fx_.dir().file("tools.log"); }
  // The calls of one tool, each as its arguments.
  std::vector<std::vector<std::string>> calls(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(testing::readFile(toolsLog()));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
      if (!fields.empty() && fields[0] == tool) out.emplace_back(fields.begin() + 1, fields.end());
    }
    return out;
  }

  testing::PanelFixture fx_;
  std::string cookie_;
};

TEST_F(SystemTest, EndpointsNeedASession) {
  EXPECT_EQ(fx_.get("/api/system/status").status, 401);
  EXPECT_EQ(fx_.post("/api/system/update", "").status, 401);
  EXPECT_EQ(fx_.get("/api/system/update/monitor").status, 401);
  EXPECT_TRUE(calls("systemd-run").empty());
}

// Only a unit that systemctl reports active (exit status 0) shows its state; a failed unit and
// one that does not exist both read "inactive".
TEST_F(SystemTest, StatusOfTheThreeServices) {
  fx_.settings().set("FAKE_SYSTEMCTL_STATE_postfix", "active");
  fx_.settings().set("FAKE_SYSTEMCTL_STATE_dovecot", "failed");

  auto res = fx_.get("/api/system/status", cookie_);

  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), nlohmann::json::parse(
                            R"({"services":{"postfix":"active","dovecot":"inactive","mariadb":"inactive"}})"));
  EXPECT_THAT(calls("systemctl"), ElementsAre(ElementsAre("is-active", "postfix"), ElementsAre("is-active", "dovecot"),
                                              ElementsAre("is-active", "mariadb")));
}

TEST_F(SystemTest, MonitorBeforeAnyUpdate) {
  auto res = fx_.get("/api/system/update/monitor", cookie_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), nlohmann::json::parse(R"({"output":"","exit_code":-1})"));
}

TEST_F(SystemTest, UpdateRunsInItsUnitAndTheMonitorFollowsIt) {
  // The fake systemd-run runs the job before it returns, so its files are complete at once.
  fx_.settings().set("FAKE_APT_GET_INSTALL_EXIT", "100");

  auto started = fx_.post("/api/system/update", "", cookie_);

  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json(), nlohmann::json::parse(R"({"message":"Update started"})"));
  const std::string out = paths().tmpDir + "/drovanel_update.out";
  EXPECT_THAT(calls("systemd-run"),
              ElementsAre(ElementsAre("--unit=drovanel-email-update", "--description=drovanel-email package update",
                                      "bash", "-c",
                                      "flock -n " + paths().autoUpdateLock +
                                          " bash -c 'umask 077; { DEBIAN_FRONTEND=noninteractive dpkg --configure -a && "
                                          "DEBIAN_FRONTEND=noninteractive apt-get update && "
                                          "DEBIAN_FRONTEND=noninteractive apt-get install -y -o "
                                          "Dpkg::Options::=--force-confold drovanel-email; } > " +
                                          out + " 2>&1; echo $? > " + out + ".exit'")));

  auto monitor = fx_.get("/api/system/update/monitor", cookie_);
  ASSERT_EQ(monitor.status, 200) << monitor.body;
  EXPECT_EQ(monitor.json(),
            nlohmann::json({{"output", "Reading package lists... Done\nSetting up drovanel-email ...\nE: Unable to locate "
                                       "package drovanel-email\n"},
                            {"exit_code", 100}}));
}

TEST_F(SystemTest, RefusedUnitIsA500AndLeavesNoStaleResult) {
  // A finished earlier update...
  ASSERT_EQ(fx_.post("/api/system/update", "", cookie_).status, 200);
  ASSERT_EQ(fx_.get("/api/system/update/monitor", cookie_).json()["exit_code"], 0);

  // ...then a start that systemd-run refuses, as while a unit of that name still exists.
  fx_.settings().set("FAKE_SYSTEMD_RUN_EXIT", "1");
  auto res = fx_.post("/api/system/update", "", cookie_);

  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json(), nlohmann::json::parse(R"({"error":"Failed to start update: exit status 1"})"));
  EXPECT_EQ(fx_.get("/api/system/update/monitor", cookie_).json(),
            nlohmann::json::parse(R"({"output":"","exit_code":-1})"));
}

}  // namespace
}  // namespace drovanel
