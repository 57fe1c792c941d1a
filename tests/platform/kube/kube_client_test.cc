#include "platform/kube/kube_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace helpers
