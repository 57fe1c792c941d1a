/*
 * Checks how cluster connection settings are put together from files and the environment: reading
 * raw bytes, turning base64 into data, and building in-cluster settings from a token and a CA
 * file. Each test but the round trip walks a table whose error column decides the outcome, an
 * empty string meaning success. Error texts are compared in full, so a change of wording breaks
 * these tests. The in-cluster cases share process-wide environment variables, which are set before
 * the loop and removed after it.
 */
#include "platform/kube/kube_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/temp_dir.h"

namespace helpers {
namespace {

using testing_support::TempDir;

TEST(KubeConfigFiles, ReadWholeFileGivesTheBytesOrTheStepThatFailed) {
  TempDir dir;
  // The explicit length of 7 keeps the zero byte and what follows it; built from the bare literal,
  // the string would end at "tok".
  const std::string token = dir.Write("token", std::string("tok\0en\n", 7));
  struct Case {
    std::string path;
    std::string content;  // when the read succeeds
    std::string error;    // empty: it succeeds
  };
  // The last two rows differ in the step that fails: a missing path cannot be opened, while a
  // directory opens and then refuses the read.
  const std::vector<Case> cases = {
      {token, std::string("tok\0en\n", 7), ""},
      {dir.Write("empty", ""), "", ""},
      {dir.Path("gone"), "", "open " + dir.Path("gone") + ": no such file or directory"},
      {dir.path(), "", "read " + dir.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const platform::Result<std::string> read = ReadWholeFile(c.path);
    EXPECT_EQ(read.ok(), c.error.empty());
    // Compared for successful reads too, so a result that holds a value must report an empty
    // error.
    EXPECT_EQ(read.error(), c.error);
    if (read.ok()) {
      EXPECT_EQ(*read, c.content);
    }
  }
}

TEST(KubeConfigFiles, DecodeBase64SkipsLineBreaksAndSaysWhereTheDataIsBad) {
  struct Case {
    std::string text;
    std::string decoded;
    std::string error;  // empty: it decodes
  };
  // Expected values from Go's base64.StdEncoding.DecodeString: the positions count line breaks,
  // and a missing padding is reported where its quantum starts.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"aGk=", "hi", ""},
      {"aGk/", "hi?", ""},
      {"aA==", "h", ""},
      {"aG\r\nk=\n", "hi", ""},
      {"!!!", "", "illegal base64 data at input byte 0"},
      {"aGk", "", "illegal base64 data at input byte 0"},
      {"a", "", "illegal base64 data at input byte 0"},
      {"aGk=aGk=", "", "illegal base64 data at input byte 4"},
      {"aG\nk*", "", "illegal base64 data at input byte 4"},
      {"====", "", "illegal base64 data at input byte 0"},
      {"QQ", "", "illegal base64 data at input byte 0"},
      {"QQ=", "", "illegal base64 data at input byte 3"},
      {"QUJD\nRE", "", "illegal base64 data at input byte 5"},
      {"QU=D", "", "illegal base64 data at input byte 2"},
      {"QQ=\n\n", "", "illegal base64 data at input byte 5"},
      {"QQ=\nx", "", "illegal base64 data at input byte 3"},
      {"QQ==\n\nx", "", "illegal base64 data at input byte 6"},
      {"aGk=\r\n", "hi", ""},
      {"\naGk=", "hi", ""},
  };
  // Two positions traced: in "aG\nk*" the line feed is byte 2, so the asterisk is byte 4; in
  // "QUJD\nRE" the first quantum and the line feed take bytes 0 to 4, so the unpadded second one
  // is reported at 5.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const platform::Result<std::string> decoded = DecodeBase64(c.text);
    EXPECT_EQ(decoded.ok(), c.error.empty());
    EXPECT_EQ(decoded.error(), c.error);
    if (decoded.ok()) {
      EXPECT_EQ(*decoded, c.decoded);
    }
  }
}

TEST(KubeConfigFiles, EncodeBase64RoundTrips) {
  // The lengths 0 to 4 cover each padding form: one byte needs two padding signs, two bytes need
  // one, three need none. The last entry holds a zero byte and bytes above 0x7f, which must
  // survive as they are.
  const std::vector<std::string> cases = {"", "h", "hi", "hi?", std::string("\0\xff\x10\x80", 4)};
  for (const std::string& data : cases) {
    const platform::Result<std::string> decoded = DecodeBase64(EncodeBase64(data));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, data);
  }
}

// A missing cluster CA leaves the in-cluster settings usable and says what was left out; a
// missing token leaves none.
TEST(KubeConfigInCluster, ACaThatCannotBeReadIsAWarningATokenThatCannotIsAnError) {
  TempDir dir;
  const std::string token = dir.Write("token", "sa-token\n");
  const std::string ca = dir.Write("ca.crt", "PEM");
  struct Case {
    std::string name;
    InClusterFiles files;
    std::string ca_file;  // in the settings
    std::string warning;
    std::string error;  // empty: there are settings
  };
  // Only the token decides between settings and an error. Without a CA the load still succeeds,
  // with an empty CA path and the open failure carried inside the warning.
  const std::vector<Case> cases = {
      {"both", {token, ca}, ca, "", ""},
      {"no CA",
       {token, dir.Path("no-ca")},
       "",
       "Expected to load root CA config from " + dir.Path("no-ca") + ", but got err: open " +
           dir.Path("no-ca") + ": no such file or directory",
       ""},
      {"no token",
       {dir.Path("no-token"), ca},
       "",
       "",
       "open " + dir.Path("no-token") + ": no such file or directory"},
  };
  ::setenv("KUBERNETES_SERVICE_HOST", "fd00::1", 1);
  ::setenv("KUBERNETES_SERVICE_PORT", "6443", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, ahead of the load, so that each case is loaded with its own pair
    // of files.
    const ScopedInClusterPaths paths(c.files);
    // An empty kubeconfig path stands for the in-cluster settings.
    const platform::Result<LoadedKubeSettings> loaded = LoadKubeSettings("");
    EXPECT_EQ(loaded.error(), c.error);
    // A failed load has no settings to look at, so the case ends here.
    if (!c.error.empty()) {
      EXPECT_FALSE(loaded.ok());
      continue;
    }
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->warning, c.warning);
    // The IPv6 host fd00::1 has to be put in brackets; otherwise its colons could not be told from
    // the one before port 6443.
    EXPECT_EQ(loaded->settings.server, "https://[fd00::1]:6443");
    // The token keeps the line feed of its file: loading does not trim it.
    EXPECT_EQ(loaded->settings.token, "sa-token\n");
    EXPECT_EQ(loaded->settings.token_file, token);
    EXPECT_EQ(loaded->settings.tls.ca_file, c.ca_file);
  }
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  ::unsetenv("KUBERNETES_SERVICE_PORT");
}

}  // namespace
}  // namespace helpers
