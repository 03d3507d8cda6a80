/*
 * Checks how the agent's settings are built from a home folder: two builds on the same machine are
 * equal, the user id is 64 lowercase hex characters, the endpoint is the one compiled in, and a
 * copy keeps the identity it was built with even after the agent id file changes.
 */
#include "services/settings.h"

#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelto {
namespace {

using pelto::testing::TempDir;
using pelto::testing::write_file;

TEST(PeltoSettings, TwoBuildsOnAnUnchangedMachineAreEqual) {
  const TempDir home;
  // An empty home of the test's own, so the build runs with no agent files from the machine.
  const Paths paths{.home = home.path()};
  const auto first = PeltoSettings::build(paths);
  const auto second = PeltoSettings::build(paths);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first.system_id.agent_id.empty());
  EXPECT_TRUE(std::regex_match(first.system_id.user_id, std::regex("[0-9a-f]{64}"))) << first.system_id.user_id;
}

TEST(PeltoSettings, CarriesTheCompiledInEndpoint) {
  const TempDir home;
  const auto settings = PeltoSettings::build(Paths{.home = home.path()});
  EXPECT_EQ(settings.api_url, API_URL);
  // The endpoint must be https with a bare host name: no path, port or trailing slash.
  EXPECT_TRUE(std::regex_match(settings.api_url, std::regex("https://[A-Za-z0-9.-]+"))) << settings.api_url;
}

TEST(PeltoSettings, CopiesKeepTheIdentityTheyWereBuiltWith) {
  const TempDir home;
  const Paths paths{.home = home.path()};
  auto original = std::make_unique<PeltoSettings>(PeltoSettings::build(paths));
  const PeltoSettings copy = *original;
  const SystemId before = original->system_id;
  // The original is destroyed before the comparison, so the copy must hold its own identity and
  // not refer to the original.
  original.reset();
  EXPECT_EQ(copy.system_id, before);

  // The agent id file holds JSON with an AgentId key; a later build reads the new id from it.
  write_file(paths.agent_id_file(), "{\"AgentId\":\"replaced-id\"}");
  const auto rebuilt = PeltoSettings::build(paths);
  EXPECT_EQ(rebuilt.system_id.agent_id, "replaced-id");
  EXPECT_EQ(copy.system_id.agent_id, before.agent_id);
  // The user id does not come from the agent id file: it stays the same after the file changes.
  EXPECT_EQ(rebuilt.system_id.user_id, before.user_id);
}

}  // namespace
}  // namespace pelto
