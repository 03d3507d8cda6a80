/*
 * Runs the fake-backend executable with a folder holding answers.json and drives a real
 * CorvaneClient against it over TLS. The port is read from the program's first line of standard
 * output, and the client trusts the ca.pem the program writes into the same folder. The test
 * checks that answers come from the file, that rewriting the file changes the next answer, and
 * that calls.jsonl holds each call with its path, metadata and request.
 */
#include <stdlib.h>

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/corvane.h"
#include "fakes/fake_backend.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;
using backends::corvane::CorvaneClient;

// Parses one JSON document per line, so a line that is not JSON makes nlohmann::json::parse throw;
// a missing or empty file gives an empty vector.
std::vector<nlohmann::json> journal(const std::filesystem::path& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The executable that whole-agent tests run: answers from a file, calls into a journal, its own CA.
TEST(FakeBackendProgram, AnswersFromItsFileAndJournalsEveryCall) {
  TempDir folder;
  write_file(folder / "answers.json", R"({
    "Authenticate": {"response": {"token": "from-file"}},
    "GetOrganization": {"response": {"organization": {"id": "org-1", "name": "Acme"}}}
  })");
  AgentProcess program(binary_dir() / "tests" / "fake-backend",
                       {{"FAKE_BACKEND_FOLDER", folder.path().string()}, {"GRPC_VERBOSITY", "NONE"}},
                       folder / "output");
  // Waiting for the first newline makes sure the whole "listening on" line is there before the
  // port is parsed from it.
  ASSERT_TRUE(program.wait_for_output("\n", 10s)) << program.standard_error();
  std::smatch port;
  const std::string output = program.standard_output();
  ASSERT_TRUE(std::regex_search(output, port, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << output;

  // gRPC reads its default roots with the first TLS channel of the process, so this must come
  // before the client is created.
  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (folder / "ca.pem").c_str(), 1);
  PeltoSettings settings{SystemId{"u", "l", "agent-1", "w"}, "https://localhost:" + port[1].str()};
  auto client = CorvaneClient::create("key-1", settings);
  ASSERT_TRUE(client.has_value());
  const auto authenticated = client->authenticate(settings);
  EXPECT_EQ(authenticated.jwt, std::optional<std::string>("from-file"));
  const auto organization = authenticated.get_organization();
  ASSERT_TRUE(organization.has_value()) << organization.error();
  EXPECT_EQ(organization->name(), "Acme");

  // Rewriting the file between two calls shows that the program reads it again for each call; the
  // failure's message comes back behind the client's "Request failed. " prefix.
  write_file(folder / "answers.json", R"({"GetOrganization": {"code": 7, "message": "closed"}})");
  EXPECT_EQ(authenticated.get_organization(), tl::unexpected<std::string>("Request failed. closed"));

  const auto calls = journal(folder / "calls.jsonl");
  // Authenticate and then GetOrganization twice; the failed call is journaled too.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["call"], "Authenticate");
  EXPECT_EQ(calls[0]["request"], nlohmann::json::parse(R"({"api_key": "key-1", "agent_id": "agent-1"})"));
  // Authenticate goes out before any token exists, so it carries no access_token; the next call
  // sends the JWT, which the journal holds as an array because metadata keys may repeat.
  EXPECT_FALSE(calls[0]["metadata"].contains("access_token"));
  EXPECT_EQ(calls[1]["path"], "/corvane.PeltoService/GetOrganization");
  EXPECT_EQ(calls[1]["metadata"]["access_token"], nlohmann::json::array({"from-file"}));
}

}  // namespace
}  // namespace pelto::testing
