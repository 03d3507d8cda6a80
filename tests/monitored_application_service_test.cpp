#include "tasks/monitored_application_service.h"

#include <functional>
#include <initializer_list>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_backend.h"
#include "services/configuration_service.h"
#include "support/backend_timeouts.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace pelto::tasks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Answer;
using testing::BackendCall;
using testing::FakeBackend;

constexpr const char* LOOKUP_TARGET = "pelto::tasks::observe_current_window_task";

struct App {
  std::string id;
  std::vector<std::string> names;
};

MonitoredApplications applications(std::initializer_list<App> apps) {
  MonitoredApplications out;
  for (const auto& app : apps) {
    auto& entry = out.emplace_back();
    entry.set_id(app.id);
    for (const auto& name : app.names) entry.add_executable_name(name);
  }
  return out;
}

Answer list_answer(std::initializer_list<App> apps) {
  ::corvane::GetMonitoredApplicationResponse response;
  for (auto& app : applications(apps)) *response.add_monitored_applications() = std::move(app);
  return Answer::with(response);
}

CurrentWindow window(std::string name) { return CurrentWindow{1'700'000'000, std::move(name), "/usr/bin/app"}; }

std::string error_record(const std::string& quoted) {
  return std::string("ERROR ") + LOOKUP_TARGET + " Failed to get monitored applications from Corvane. " + quoted;
}

class MonitoredApplicationLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    GET_MONITORED_APPLICATIONS().set_clock(clock.clock());
    configure(team);
  }
  void TearDown() override { GET_MONITORED_APPLICATIONS().set_clock(sync::system_steady_clock()); }

  void configure(std::optional<std::string> team_id, std::string api_key = "api-key") const {
    ASSERT_TRUE(services::ConfigurationService(paths).save_configuration(
        services::Configuration{std::move(api_key), std::string("structure-1"), std::move(team_id), false}));
  }

  // The real identity of the temporary home, talking to `url` (the fake backend when empty).
  MonitoredApplicationSource source(std::string url = {}) const {
    if (url.empty()) url = backend.url();
    return MonitoredApplicationSource{paths, [url](const Paths& p) {
                                        auto settings = PeltoSettings::build(p);
                                        settings.api_url = url;
                                        return settings;
                                      },
                                      std::nullopt};
  }

  std::optional<std::string> lookup(const std::string& name) const { return lookup_application_id(window(name), source()); }

  std::size_t fetches() const { return backend.count(BackendCall::GetMonitoredApplications); }

  std::vector<std::string> lookup_records(const testing::LogCapture& log) const {
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
      if (record.find(LOOKUP_TARGET) != std::string::npos) out.push_back(record);
    }
    return out;
  }

  // Each test has a team of its own: the cache lives as long as the process.
  const std::string team = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  testing::TempDir home;
  Paths paths{.home = home.path(), .machine_managed_list = home / "no-managed-list.plist"};
  testing::ManualClock clock;
  FakeBackend backend;
};

TEST_F(MonitoredApplicationLookup, ListIsFreshFor899SecondsAndFetchedAgainAt900) {
  backend.set_answer(BackendCall::GetMonitoredApplications, list_answer({{"first", {"Mail"}}}));
  EXPECT_EQ(lookup("Mail"), "first");
  EXPECT_EQ(fetches(), 1u);

  backend.set_answer(BackendCall::GetMonitoredApplications, list_answer({{"second", {"Mail"}}}));
  clock.advance(899s);
  EXPECT_EQ(lookup("Mail"), "first") << "a fresh list answers without the backend";
  EXPECT_EQ(lookup("Other"), std::nullopt);
  EXPECT_EQ(fetches(), 1u);

  clock.advance(1s);
  EXPECT_EQ(lookup("Mail"), "second") << "reading the fresh list did not renew it";
  EXPECT_EQ(fetches(), 2u);
  const auto calls = backend.calls(BackendCall::GetMonitoredApplications);
  EXPECT_EQ(calls[1].request_as<::corvane::GetMonitoredApplicationRequest>().team_id(), team);
}

TEST_F(MonitoredApplicationLookup, ExpiredListIsReusedAndStoredAgainWhenTheFetchFails) {
  backend.set_answer(BackendCall::GetMonitoredApplications, list_answer({{"first", {"Mail"}}}));
  ASSERT_EQ(lookup("Mail"), "first");

  testing::LogCapture log;
  backend.set_answer(BackendCall::GetMonitoredApplications, Answer::failure(grpc::StatusCode::UNAVAILABLE, "down"));
  clock.advance(900s);
  EXPECT_EQ(lookup("Mail"), "first");
  EXPECT_EQ(fetches(), 2u);
  EXPECT_THAT(lookup_records(log), IsEmpty()) << "a reused list is not a failure";

  backend.set_answer(BackendCall::GetMonitoredApplications, list_answer({{"second", {"Mail"}}}));
  clock.advance(899s);
  EXPECT_EQ(lookup("Mail"), "first") << "the reused list was stored with a new time";
  EXPECT_EQ(fetches(), 2u);
  clock.advance(1s);
  EXPECT_EQ(lookup("Mail"), "second");
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(MonitoredApplicationLookup, FetchThatGetsNoAnswerGivesUpAtItsDeadlineForTheExpiredList) {
  backend.set_answer(BackendCall::GetMonitoredApplications, list_answer({{"first", {"Mail"}}}));
  ASSERT_EQ(lookup("Mail"), "first");
  backends::corvane::BackendTimeouts short_calls;
  short_calls.interactive_call = 300ms;
  const testing::ScopedBackendTimeouts deadlines(short_calls);

  backend.set_answer(BackendCall::GetMonitoredApplications, Answer::held());
  clock.advance(900s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup("Mail"), "first");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the observer waits no longer than the deadline";
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(MonitoredApplicationLookup, ExpiredListAnswersWhileTheBackendIsGone) {
  backend.set_answer(BackendCall::GetMonitoredApplications, list_answer({{"first", {"Mail"}}}));
  ASSERT_EQ(lookup("Mail"), "first");
  backend.shutdown();

  testing::LogCapture log;
  clock.advance(900s);
  EXPECT_EQ(lookup("Mail"), "first");
  EXPECT_THAT(lookup_records(log), IsEmpty());
  EXPECT_TRUE(log.contains("ERROR pelto::backends::corvane ConnectionError")) << "the client tells why it failed";

  log.clear();
  clock.advance(899s);
  EXPECT_EQ(lookup("Mail"), "first");
  EXPECT_THAT(log.records(), IsEmpty()) << "no new attempt before another 900 s";
}

TEST_F(MonitoredApplicationLookup, WithoutAListEveryFailureIsLoggedQuotedAndTriedAgain) {
  FakeBackend gone;
  gone.shutdown();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string url;
    std::string quoted_error;
  };
  const std::vector<Case> cases = {
      {"configuration unreadable",
       [&] { testing::write_file(paths.configuration_file(), "{not json"); }, {},
       R"("Unable to read configuration")"},
      {"no team", [&] { configure(std::nullopt); }, {}, R"("Unable to get team from config")"},
      {"no connection", [&] { configure("team-unreachable"); }, gone.url(), R"("Failed to get message")"},
      {"call failed",
       [&] {
         configure("team-call-failed");
         backend.set_answer(BackendCall::GetMonitoredApplications,
                            Answer::failure(grpc::StatusCode::NOT_FOUND, "team \"x\"\tunknown"));
       },
       {}, R"("Request failed. team \"x\"\tunknown")"},
      {"no token",
       [&] {
         configure("team-no-token", "rejected-key");
         backend.set_answer(BackendCall::Authenticate, Answer::failure(grpc::StatusCode::UNAUTHENTICATED, "no"));
       },
       {}, R"("Failed to get authenticated client.")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    testing::LogCapture log;
    const auto s = source(c.url);
    EXPECT_EQ(lookup_application_id(window("Mail"), s), std::nullopt);
    EXPECT_EQ(lookup_application_id(window("Mail"), s), std::nullopt);
    EXPECT_THAT(lookup_records(log), ElementsAre(error_record(c.quoted_error), error_record(c.quoted_error)));
  }
}

TEST_F(MonitoredApplicationLookup, ClientLinesComeBeforeTheLookupLine) {
  FakeBackend gone;
  gone.shutdown();
  testing::LogCapture log;
  EXPECT_EQ(lookup_application_id(window("Mail"), source(gone.url())), std::nullopt);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0], ::testing::StartsWith("ERROR pelto::backends::corvane ConnectionError"));
  EXPECT_EQ(records[1], error_record(R"("Failed to get message")"));
}

TEST_F(MonitoredApplicationLookup, EmptyListIsCachedLikeAnyOther) {
  backend.set_answer(BackendCall::GetMonitoredApplications, list_answer({}));
  testing::LogCapture log;
  EXPECT_EQ(lookup("Mail"), std::nullopt);
  clock.advance(899s);
  EXPECT_EQ(lookup("Mail"), std::nullopt);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_THAT(lookup_records(log), IsEmpty());
}

TEST_F(MonitoredApplicationLookup, ChangeOfTeamFetchesThatTeamsListAtOnce) {
  const std::string other = team + "-other";
  backend.set_answer(BackendCall::GetMonitoredApplications, list_answer({{"mail-of-first", {"Mail"}}}));
  ASSERT_EQ(lookup("Mail"), "mail-of-first");

  configure(other);
  backend.set_answer(BackendCall::GetMonitoredApplications, list_answer({{"mail-of-other", {"Mail"}}}));
  clock.advance(10s);
  EXPECT_EQ(lookup("Mail"), "mail-of-other");
  ASSERT_EQ(fetches(), 2u);
  EXPECT_EQ(backend.calls(BackendCall::GetMonitoredApplications)[1]
                .request_as<::corvane::GetMonitoredApplicationRequest>()
                .team_id(),
            other);

  configure(team);
  EXPECT_EQ(lookup("Mail"), "mail-of-first") << "the first team's list is still fresh";
  EXPECT_EQ(fetches(), 2u);

  // A failure for one team never reaches the list of another.
  backend.set_answer(BackendCall::GetMonitoredApplications, Answer::failure(grpc::StatusCode::UNAVAILABLE, "down"));
  configure(team + "-never-fetched");
  EXPECT_EQ(lookup("Mail"), std::nullopt);
  configure(team);
  EXPECT_EQ(lookup("Mail"), "mail-of-first");
}

TEST_F(MonitoredApplicationLookup, NoCacheFetchAlwaysAsksAndStoresNothing) {
  backend.set_answer(BackendCall::GetMonitoredApplications, list_answer({{"first", {"Mail"}}}));
  const auto fetched = get_monitored_applications_no_cache(source());
  ASSERT_TRUE(fetched) << fetched.error();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].id(), "first");
  ASSERT_TRUE(get_monitored_applications_no_cache(source()));
  EXPECT_EQ(fetches(), 2u);

  EXPECT_FALSE(GET_MONITORED_APPLICATIONS().get_with_expiry(team).has_value());
  ASSERT_TRUE(get_monitored_applications(source()));
  EXPECT_EQ(fetches(), 3u);

  configure(std::nullopt);
  EXPECT_EQ(get_monitored_applications_no_cache(source()).error(), UNABLE_TO_GET_TEAM);
}

TEST(MatchMonitoredApplication, ComparesNamesIgnoringAsciiCaseAndTheFirstApplicationWins) {
  const auto list = applications({
      {"mail", {"thunderbird", "Mail"}},
      {"terminal", {"gnome-terminal", "xterm"}},
      {"mail-again", {"mail", "evolution"}},
      {"cafe", {"caf\xC3\xA9"}},
      {"unnamed", {""}},
  });
  struct Case {
    std::string app_name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Mail", "mail"},
      {"MAIL", "mail"},
      {"Thunderbird", "mail"},
      {"XTERM", "terminal"},
      {"evolution", "mail-again"},
      {"CAF\xC3\xA9", "cafe"},
      {"CAF\xC3\x89", std::nullopt},
      {"mail ", std::nullopt},
      {"term", std::nullopt},
      {"", "unnamed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_monitored_application(list, window(c.app_name)), c.expected) << c.app_name;
  }
  EXPECT_EQ(match_monitored_application({}, window("Mail")), std::nullopt);
}

}  // namespace
}  // namespace pelto::tasks
