#include "platform/kube/kube_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/process/command_runner.h"
#include "support/bounded_call.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace helpers {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;
using testing_support::ScriptedAnswer;
using testing_support::TempDir;
using testing_support::TestHttpServer;

KubeSettings PluginSettings(const std::string& server, const std::string& command) {
  KubeSettings settings;
  settings.server = server;
  KubeExecConfig exec;
  exec.api_version = "client.authentication.k8s.io/v1";
  exec.command = command;
  settings.exec = exec;
  return settings;
}

// A plugin that never ends (nor does the child it started) holds the listing only until its
// bound; its whole process group is stopped and the listing fails with a reason.
TEST(KubeClientBounds, AHangingPluginIsStoppedWithItsGroupAtItsBound) {
  TempDir dir;
  TestHttpServer server;
  const std::string plugin = dir.Write("hang",
                                       "#!/bin/sh\n"
                                       "sleep 600 &\n"
                                       "echo $! > \"$(dirname \"$0\")/child\"\n"
                                       "wait\n",
                                       true);
  platform::Result<std::unique_ptr<KubeClient>> built =
      NewKubeClient(PluginSettings(server.BaseUrl(), plugin), {.plugin = milliseconds(1000)});
  ASSERT_TRUE(built.ok()) << built.error();
  const platform::Result<std::vector<Pod>> listed = (*built)->ListPods("media");
  EXPECT_FALSE(listed.ok());
  EXPECT_THAT(listed.error(), HasSubstr("getting credentials: exec: executable " + plugin +
                                        " did not finish in time and was stopped"));
  EXPECT_TRUE(server.Requests().empty());
  std::ifstream child_file(dir.Path("child"));
  std::string child;
  ASSERT_TRUE(std::getline(child_file, child));
  // The group was stopped: the background child must not outlive the plugin.
  EXPECT_TRUE(testing_support::WaitUntilProcessEnded(child));
}

// A server that hands out a new continue token on every page cannot keep the listing going
// past its one bound.
TEST(KubeClientBounds, ANeverEndingListingStopsAtItsBound) {
  TestHttpServer server;
  std::atomic<int> page{0};
  server.Otherwise([&page](const testing_support::RecordedRequest&) {
    const nlohmann::json list = {{"kind", "PodList"},
                                 {"metadata", {{"continue", "token-" + std::to_string(++page)}}},
                                 {"items", nlohmann::json::array()}};
    return ScriptedAnswer{200, {{"Content-Type", "application/json"}}, list.dump(), false};
  });
  KubeSettings settings;
  settings.server = server.BaseUrl();
  settings.token = "listing-token";
  platform::Result<std::unique_ptr<KubeClient>> built =
      NewKubeClient(settings, {.listing = milliseconds(1000)});
  ASSERT_TRUE(built.ok()) << built.error();
  const platform::Result<std::vector<Pod>> listed = (*built)->ListPods("");
  EXPECT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "listing pods took longer than 1000 ms");
  EXPECT_GE(server.Requests().size(), 1U);
}

// A run's deadline ends the listing, however long the client's own bounds: a request to a
// server that never answers fails as a request that timed out does, a plugin that never ends
// is stopped as at its own bound, and the run counts as timed out.
TEST(KubeClientBounds, TheRunsDeadlineEndsTheListing) {
  const testing_support::SilentListener silent;
  TempDir dir;
  const std::string hang = dir.Write("hang", "#!/bin/sh\nsleep 600 &\nwait\n", true);
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port());
  KubeSettings with_token;
  with_token.server = silent_url;
  with_token.token = "listing-token";
  with_token.tls.insecure_skip_verify = true;
  const std::string where = "Get \"" + silent_url + "/api/v1/pods\": ";
  struct Case {
    const char* name;
    KubeSettings settings;
    std::string error;   // how the listing's error starts
    std::string reason;  // and what it says further on
  };
  const std::vector<Case> cases = {
      {"server that never answers", with_token, where, "timed out after"},
      {"plugin that never ends", PluginSettings(silent_url, hang),
       where + "getting credentials: exec: executable " + hang,
       " did not finish in time and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<std::unique_ptr<KubeClient>> built = NewKubeClient(c.settings);
    ASSERT_TRUE(built.ok()) << built.error();
    platform::Result<std::vector<Pod>> listed = platform::Error{"not run"};
    bool expired = false;
    // A run with `timeout: 2`: it must be over well before the listing's own 120 s.
    EXPECT_TRUE(testing_support::EndsWithin(std::chrono::seconds(7), [&] {
      const ScopedCommandDeadline deadline(std::chrono::steady_clock::now() +
                                           std::chrono::seconds(2));
      listed = (*built)->ListPods("");
      expired = deadline.Expired();
    }));
    ASSERT_FALSE(listed.ok());
    EXPECT_THAT(listed.error(), testing::StartsWith(c.error));
    EXPECT_THAT(listed.error(), HasSubstr(c.reason));
    EXPECT_TRUE(expired);
  }
}

}  // namespace
}  // namespace helpers
