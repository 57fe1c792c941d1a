/*
 * Checks where AWS credentials and the region come from, and what is reported when a source fails.
 * Tests prepare environment variables and temporary profile files, then load a Config and resolve
 * credentials from it, while fakes stand in for instance metadata, STS, the container endpoint
 * and, in one case, the helper command. Results are cached beyond a single Config, so request
 * counts depend on what was resolved before. Several tests therefore count requests as well as
 * keys, and error texts are searched for leaked secrets.
 */
#include "platform/aws/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/aws/config.h"
#include "support/aws_fakes.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace helpers::aws {
namespace {

using testing::HasSubstr;
using testing_support::FakeCommandRunner;
using testing_support::FakeHttpClient;
using testing_support::HttpAnswer;
using testing_support::RequestHeader;
using testing_support::ScopedAwsEnv;
using testing_support::TempDir;
using testing_support::Unreachable;

// Has no trailing slash. FakeImds appends /latest/ to it, and FakeSts uses it as a prefix to tell
// metadata requests from STS requests.
constexpr char kImds[] = "http://127.0.0.1:9";

// Formats a moment relative to now in UTC, with the literal Z that marks it as such. gmtime_r is
// essential: local time under a Z would shift the expiry by the zone offset and upset the caching
// tests. The result has 20 characters, well within the buffer.
std::string Rfc3339In(std::chrono::seconds from_now) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Builds a credentials answer whose secret and token derive from the id, so a test can recognise
// them: AKIDIMDS gives secret-AKIDIMDS and token-AKIDIMDS. The default lifetime of six hours is
// long enough for the answer to be cached.
std::string CredsJson(const std::string& id, const std::string& token_key,
                      std::chrono::seconds lifetime = std::chrono::hours(6)) {
  return R"({"Code": "Success", "AccessKeyId": ")" + id + R"(", "SecretAccessKey": "secret-)" + id +
         R"(", ")" + token_key + R"(": "token-)" + id + R"(", "Expiration": ")" +
         Rfc3339In(lifetime) + R"("})";
}

// Instance metadata as EC2 serves it, IMDSv2 first.
struct FakeImds {
  // Has to stay the first member, because a test writes FakeImds{c.token_status} and aggregate
  // initialisation fills members in order. Any value other than 200 makes the fake refuse the
  // token request.
  long token_status = 200;  // NOLINT(google-runtime-int)
  std::chrono::seconds lifetime = std::chrono::hours(6);

  // Serves the three steps of a lookup: a PUT for a session token, a GET for the role name and a
  // GET for that role's keys. With token_status at 200, a GET without the token is answered with
  // 401; with another status the GETs work without one, as under IMDSv1.
  HttpResponse operator()(const HttpRequest& r) const {
    const std::string base = std::string(kImds) + "/latest/";
    if (r.method == "PUT" && r.url == base + "api/token") {
      if (token_status != 200) return HttpAnswer(token_status, "");
      return HttpAnswer(200, "imds-session-token");
    }
    // IMDSv2 tokens, when one was handed out, must come back.
    if (token_status == 200 &&
        RequestHeader(r, "X-aws-ec2-metadata-token") != "imds-session-token") {
      return HttpAnswer(401, "");
    }
    // The role name ends in a newline. The client must strip it before building the next URL,
    // otherwise that request falls through to the 404 below.
    if (r.url == base + "meta-data/iam/security-credentials/") return HttpAnswer(200, "recorder\n");
    if (r.url == base + "meta-data/iam/security-credentials/recorder") {
      return HttpAnswer(200, CredsJson("AKIDIMDS", "Token", lifetime));
    }
    return HttpAnswer(404, "");
  }
};

// Loads the configuration afresh and then resolves, so environment changes made by a test take
// effect at the next call. A load failure is recorded with EXPECT and passed on as an error,
// because ASSERT returns without a value and cannot be used in a function that returns one.
platform::Result<Credentials> Resolve() {
  const platform::Result<Config> config = LoadDefaultConfig("eu-west-1");
  EXPECT_TRUE(config.ok()) << config.error();
  if (!config) return platform::Error{config.error()};
  return ResolveCredentials(*config);
}

// Offers several sources at once and checks which one wins: environment keys, then the shared
// profile, then instance metadata.
TEST(CredentialChain, SearchOrder) {
  TempDir dir;
  // The two sections differ in their spacing around the equals sign and are separated by a comment
  // line, so the parser is tested on these along with the order of sources.
  const std::string credentials_file =
      dir.Write("credentials",
                "[default]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = s3cr3t\n"
                "# comment\n[other]\naws_access_key_id=AKIDOTHER\naws_secret_access_key=x\n");
  struct Case {
    std::string name;
    bool env_keys, profile, imds;
    std::string profile_name;
    std::string want_key;  // empty: no credentials
    size_t http_calls;
  };
  // The winning source must also stop the search: rows decided by the environment or a profile
  // make no HTTP request although metadata is available. The metadata row makes three, for the
  // token, the role name and the keys.
  const std::vector<Case> cases = {
      {"environment-first", true, true, true, "", "AKIDENV", 0},
      {"profile-before-metadata", false, true, true, "", "AKIDPROFILE", 0},
      {"named-profile", false, true, true, "other", "AKIDOTHER", 0},
      {"metadata-last", false, false, true, "", "AKIDIMDS", 3},
      {"nothing", false, false, false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env;
    if (c.env_keys) {
      env.Set("AWS_ACCESS_KEY_ID", "AKIDENV");
      env.Set("AWS_SECRET_ACCESS_KEY", "secret-env");
    }
    if (c.profile) env.Set("AWS_SHARED_CREDENTIALS_FILE", credentials_file);
    if (!c.profile_name.empty()) env.Set("AWS_PROFILE", c.profile_name);
    if (c.imds) {
      // Metadata has to be switched on explicitly. The row named nothing sets no variable at all
      // and still expects the message that metadata is disabled, so the scoped environment starts
      // with it off.
      env.Set("AWS_EC2_METADATA_DISABLED", "false");
      env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", kImds);
    }
    FakeHttpClient http(FakeImds{});
    const platform::Result<Credentials> r = Resolve();
    EXPECT_EQ(http.Requests().size(), c.http_calls);
    if (c.want_key.empty()) {
      EXPECT_FALSE(r.ok());
      // The message names the overall failure and also the reason for an individual source, so an
      // operator can see why metadata was not asked.
      EXPECT_THAT(r.error(), HasSubstr("no AWS credentials found"));
      EXPECT_THAT(r.error(), HasSubstr("instance metadata: disabled by AWS_EC2_METADATA_DISABLED"));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->access_key_id, c.want_key);
  }
}

// Varies the answer to the IMDSv2 token request and checks whether the client goes on without a
// token, gives up because IMDSv1 is switched off, or treats the refusal as final.
TEST(CredentialChain, InstanceMetadataV2ThenV1) {
  struct Case {
    std::string name;
    long token_status;  // NOLINT(google-runtime-int)
    bool v1_disabled;
    bool ok;
    std::string error_part;
  };
  // A 403 or 405 means falling back to IMDSv1. A 404 would as well, but here
  // AWS_EC2_METADATA_V1_DISABLED forbids it. A 400 says the request itself was wrong, so it is
  // reported even though IMDSv1 is allowed.
  const std::vector<Case> cases = {
      {"v2", 200, false, true, ""},
      {"v1-after-403", 403, false, true, ""},
      {"v1-after-405", 405, false, true, ""},
      {"v1-switched-off", 404, true, false, "IMDSv1 is disabled"},
      {"malformed-token-request", 400, false, false, "token request refused (status 400)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint is given with a trailing slash on purpose. The fake compares complete URLs, so
    // a client that merely appended /latest/ would produce a double slash and get no keys.
    ScopedAwsEnv env({{"AWS_EC2_METADATA_DISABLED", "false"},
                      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", std::string(kImds) + "/"}});
    if (c.v1_disabled) env.Set("AWS_EC2_METADATA_V1_DISABLED", "true");
    FakeHttpClient http(FakeImds{c.token_status});
    const platform::Result<Credentials> r = Resolve();
    EXPECT_EQ(r.ok(), c.ok) << r.error();
    EXPECT_THAT(r.error(), HasSubstr(c.error_part));
    if (!c.ok) continue;
    EXPECT_EQ(r->session_token, "token-AKIDIMDS");
    EXPECT_EQ(r->source, "instance metadata");
    const auto requests = http.Requests();
    // The count is the same for both versions, because a refused token request is still a request.
    // It also means that a row must not be served from credentials cached by the row before it.
    ASSERT_EQ(requests.size(), 3u);
    // The token is requested for 21600 seconds, which is six hours. The two-second bound below
    // keeps a host without a metadata service from holding up the chain for long.
    EXPECT_EQ(RequestHeader(requests[0], "X-aws-ec2-metadata-token-ttl-seconds"), "21600");
    EXPECT_LE(requests[0].total_timeout, std::chrono::milliseconds(2000));
    // The third request is the one for the role's keys. It carries the session token if one was
    // handed out, and under IMDSv1 it must leave the header off.
    EXPECT_EQ(RequestHeader(requests[2], "X-aws-ec2-metadata-token").has_value(),
              c.token_status == 200);
  }
}

// Resolves three times in a row. Keys that last six hours are fetched once; keys with two minutes
// left are already too close to expiry to be kept, so each call fetches them again.
TEST(CredentialChain, TemporaryCredentialsAreCachedUntilNearExpiry) {
  for (const auto& [lifetime, fetches] : std::vector<std::pair<std::chrono::seconds, size_t>>{
           {std::chrono::hours(6), 1}, {std::chrono::minutes(2), 3}}) {
    SCOPED_TRACE(lifetime.count());
    ScopedAwsEnv env(
        {{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", kImds}});
    FakeImds imds;
    imds.lifetime = lifetime;
    FakeHttpClient http(imds);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Resolve().ok());
    // A fetch consists of three metadata requests, so the expected totals are 3 * 1 = 3 and 3 * 3
    // = 9.
    EXPECT_EQ(http.Requests().size(), 3 * fetches);
  }
}

// Runs the remaining sources one after another. Each has its own block, so that its environment
// and fakes are gone before the next source is set up.
TEST(CredentialChain, WebIdentityContainerAndProcess) {
  TempDir dir;
  // The file ends in a newline, while the expected STS body ends right after the token: the
  // newline has to be stripped, or it would be sent as part of the token.
  const std::string token_file = dir.Write("token", "eyJ.web.identity\n");
  {
    SCOPED_TRACE("web-identity");
    ScopedAwsEnv env({{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                      {"AWS_ROLE_ARN", "arn:aws:iam::111122223333:role/recorder"},
                      {"AWS_ROLE_SESSION_NAME", "korrin"},
                      {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:7"}});
    FakeHttpClient http([](const HttpRequest&) {
      return HttpAnswer(
          200,
          "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
          "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>AKIDSTS</AccessKeyId>"
          "<SecretAccessKey>sts-secret</SecretAccessKey><SessionToken>sts-token</SessionToken>"
          "<Expiration>" +
              Rfc3339In(std::chrono::hours(1)) +
              "</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
              "</AssumeRoleWithWebIdentityResponse>");
    });
    const platform::Result<Credentials> r = Resolve();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->access_key_id, "AKIDSTS");
    EXPECT_EQ(r->session_token, "sts-token");
    const auto requests = http.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The endpoint from AWS_ENDPOINT_URL_STS is used as written, with no slash added.
    EXPECT_EQ(requests[0].url, "http://127.0.0.1:7");
    // Values are percent-encoded, so the colons and the slash of the role ARN appear as %3A and
    // %2F. The whole body is compared, which fixes the order of the fields too.
    EXPECT_EQ(requests[0].body,
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A"
              "111122223333%3Arole%2Frecorder&RoleSessionName=korrin&WebIdentityToken="
              "eyJ.web.identity");
    // This call is not signed: there are no AWS keys yet, and the web identity token in the body
    // is what identifies the caller.
    EXPECT_FALSE(RequestHeader(requests[0], "Authorization"));
  }
  {
    SCOPED_TRACE("container");
    ScopedAwsEnv env({{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}});
    FakeHttpClient http([](const HttpRequest& r) {
      // A relative URI is joined to the fixed container address 169.254.170.2. Any other URL gets
      // a 404, so resolving successfully already proves that the join is right.
      if (r.url != "http://169.254.170.2/v2/credentials/abc") return HttpAnswer(404, "");
      return HttpAnswer(200, CredsJson("AKIDECS", "Token"));
    });
    const platform::Result<Credentials> r = Resolve();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->access_key_id, "AKIDECS");
    // The container token is sent exactly as given, without a scheme such as Bearer in front of
    // it.
    EXPECT_EQ(RequestHeader(http.Requests().at(0), "Authorization"), "container-auth");
  }
  {
    SCOPED_TRACE("container-full-uri-refused");
    ScopedAwsEnv env;
    // A full URI may point to any host, and here it uses plain http to an address that is not
    // local. It is refused before a request is made, so nothing is sent there, even though the
    // fake would have answered with 200.
    env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://203.0.113.9/creds");
    FakeHttpClient http([](const HttpRequest&) { return HttpAnswer(200, "{}"); });
    EXPECT_THAT(Resolve().error(), HasSubstr("must use https"));
    EXPECT_TRUE(http.Requests().empty());
  }
  {
    SCOPED_TRACE("credential-process");
    const std::string config_file =
        dir.Write("config",
                  "[profile ops]\nregion = eu-central-1\n"
                  "credential_process = /usr/local/bin/get-creds --role ops\n");
    ScopedAwsEnv env({{"AWS_CONFIG_FILE", config_file}, {"AWS_PROFILE", "ops"}});
    FakeCommandRunner runner;
    // The command has to arrive as the one shell line written in the profile, including its
    // arguments. The answer has no Expiration, which decides how long it is cached.
    runner.OnShell("/usr/local/bin/get-creds --role ops",
                   testing_support::Output(
                       R"({"Version": 1, "AccessKeyId": "AKIDPROC", "SecretAccessKey": "p",
                           "SessionToken": "t"})"));
    const platform::Result<Credentials> r = Resolve();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->access_key_id, "AKIDPROC");
    // An answer without Expiration is kept for the life of the process, as the SDKs keep it.
    runner.OnShell("/usr/local/bin/get-creds --role ops", testing_support::ExitStatus(1));
    EXPECT_EQ(Resolve()->access_key_id, "AKIDPROC");
    EXPECT_EQ(runner.Calls().size(), 1U);
    // Drops the cached keys, so the next Resolve() runs the command again, meets the scripted
    // failure and reports the profile and the exit status.
    ClearCredentialCache();
    EXPECT_THAT(Resolve().error(), HasSubstr("credential_process of profile ops: exit status 1"));
    EXPECT_EQ(runner.Calls().size(), 2U);
  }
}

// A credential_process that never ends (nor its child) is stopped with its process group at the
// bound the caller gives, and the chain says so.
TEST(CredentialChain, AHangingCredentialProcessIsStoppedAtTheBound) {
  TempDir dir;
  // The shell starts a sleep in the background, writes that child's process id to a file beside
  // the script and then waits for it. Both processes thus hang, and the test can later look for
  // the child by its id.
  const std::string script = dir.Write("hang",
                                       "#!/bin/sh\n"
                                       "sleep 600 &\n"
                                       "echo $! > \"$(dirname \"$0\")/child\"\n"
                                       "wait\n",
                                       true);
  const std::string config_file =
      dir.Write("config", "[profile ops]\ncredential_process = " + script + "\n");
  // No fake command runner is installed in this test: the script runs as a real process, since
  // stopping a process group cannot be shown with scripted answers.
  ScopedAwsEnv env({{"AWS_CONFIG_FILE", config_file}, {"AWS_PROFILE", "ops"}});
  const platform::Result<Config> config = LoadDefaultConfig("eu-west-1");
  ASSERT_TRUE(config.ok());
  // The bound is a point in time on the steady clock, not a duration, so changes to the wall clock
  // do not move it. One second leaves the script time to write the child's id before it is
  // stopped.
  const platform::Result<Credentials> r = ResolveCredentials(
      *config, std::chrono::steady_clock::now() + std::chrono::milliseconds(1000));
  EXPECT_FALSE(r.ok());
  // The complete text is compared, so the failure of the named profile's process is reported
  // alone, without complaints from other sources after it.
  EXPECT_EQ(r.error(), "credential_process of profile ops: did not finish in time and was stopped");
  std::ifstream child_file(dir.Path("child"));
  std::string child;
  // Reading the id first also proves that the script got as far as starting its child. Without
  // that, the check on the next line would have nothing to look at.
  ASSERT_TRUE(std::getline(child_file, child));
  EXPECT_TRUE(testing_support::WaitUntilProcessEnded(child)) << "the helper's child outlived it";
}

// A web identity token can come back in two ways: quoted by STS in an error message, or contained
// in the text of a transport error. Both must be reported with the token replaced.
TEST(CredentialChain, WebIdentityErrorsNeverQuoteTheToken) {
  TempDir dir;
  const std::string token_file = dir.Write("token", "eyJ.secret-web-identity.sig\n");
  ScopedAwsEnv env({{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                    {"AWS_ROLE_ARN", "arn:aws:iam::111122223333:role/recorder"},
                    {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:7"}});
  for (const HttpResponse& answer :
       {HttpAnswer(400,
                   "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>Token "
                   "eyJ.secret-web-identity.sig is not valid</Message></Error></ErrorResponse>"),
        Unreachable("connect failed for token eyJ.secret-web-identity.sig")}) {
    FakeHttpClient http([&](const HttpRequest&) { return answer; });
    const platform::Result<Credentials> r = Resolve();
    EXPECT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("web identity: STS"));
    EXPECT_THAT(r.error(), HasSubstr("[redacted]"));
    // Searches for the middle part of the token, so an error that masks just its beginning or end
    // is caught as well.
    EXPECT_THAT(r.error(), testing::Not(HasSubstr("secret-web-identity")));
  }
}

// STS as the role profiles reach it: AssumeRole answers with keys named after the signing key
// ("AKIDROLE-" + that key), AssumeRoleWithWebIdentity with AKIDWEB.
HttpResponse FakeSts(const HttpRequest& r) {
  // Metadata requests go to a default FakeImds, so a profile with Ec2InstanceMetadata as its
  // source can get its first keys through the same HTTP client.
  if (r.url.starts_with(kImds)) return FakeImds{}(r);
  // The longer action name has to be the one searched for, because Action=AssumeRole is a prefix
  // of both and would match either kind of request.
  const bool web = r.body.find("Action=AssumeRoleWithWebIdentity") != std::string::npos;
  std::string key = "AKIDWEB";
  if (!web) {
    const std::string auth = RequestHeader(r, "Authorization").value_or("");
    // Skips the 11 characters of "Credential=" and reads up to the first slash, where the
    // credential scope begins. This relies on AssumeRole requests being signed.
    const size_t at = auth.find("Credential=") + 11;
    key = "AKIDROLE-" + auth.substr(at, auth.find('/', at) - at);
  }
  const std::string action = web ? "AssumeRoleWithWebIdentity" : "AssumeRole";
  return HttpAnswer(
      200, "<" + action + "Response><" + action + "Result><Credentials><AccessKeyId>" + key +
               "</AccessKeyId><SecretAccessKey>s-" + key + "</SecretAccessKey><SessionToken>t-" +
               key + "</SessionToken><Expiration>" + Rfc3339In(std::chrono::hours(1)) +
               "</Expiration></Credentials></" + action + "Result></" + action + "Response>");
}

// Profiles with role_arn assume the role through STS as the AWS CLI does: from a source
// profile (itself possibly a role), from a credential_source, or with a web identity token.
TEST(CredentialChain, RoleProfilesAssumeTheRoleThroughSts) {
  TempDir dir;
  const std::string token_file = dir.Write("web-token", "eyJ.profile.web\n");
  // The profiles cover the ways to reach a role and the ways to get it wrong. Profile self names
  // itself as its source but has static keys, so the chain ends there, whereas loop-a and loop-b
  // refer to each other without keys. The others lack a source, name a missing profile or use an
  // unknown credential_source.
  const std::string config_file = dir.Write(
      "config",
      "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
      "[profile ops]\nrole_arn = arn:aws:iam::111122223333:role/ops\nsource_profile = base\n"
      "role_session_name = korrin-ops\nexternal_id = ext-42\n"
      "[profile chained]\nrole_arn = arn:aws:iam::444455556666:role/audit\n"
      "source_profile = ops\n"
      "[profile self]\nrole_arn = arn:aws:iam::111122223333:role/self\nsource_profile = self\n"
      "aws_access_key_id = AKIDSELF\naws_secret_access_key = self-secret\n"
      "[profile from-env]\nrole_arn = arn:aws:iam::111122223333:role/env\n"
      "credential_source = Environment\n"
      "[profile from-imds]\nrole_arn = arn:aws:iam::111122223333:role/imds\n"
      "credential_source = Ec2InstanceMetadata\n"
      "[profile web]\nrole_arn = arn:aws:iam::111122223333:role/web\n"
      "web_identity_token_file = " +
          token_file +
          "\nrole_session_name = web-session\n"
          "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
          "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
          "[profile orphan]\nrole_arn = arn:aws:iam::1:role/o\nsource_profile = gone\n"
          "[profile bare]\nrole_arn = arn:aws:iam::1:role/bare\n"
          "[profile bad-source]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Moon\n");
  struct Case {
    std::string profile;
    std::string region;
    std::string want_key;                // empty: an error holding error_part
    std::vector<std::string> sts_calls;  // "<url> <first body field that tells them apart>"
    std::string error_part;
  };
  const std::string sts = "https://sts.eu-west-1.amazonaws.com/";
  // A chained profile needs one STS call per role, innermost first: ops is assumed with the base
  // keys and audit with the keys of ops. The failing rows expect their message to name the faulty
  // setting, mostly with the profile it belongs to.
  const std::vector<Case> cases = {
      {"ops",
       "eu-west-1",
       "AKIDROLE-AKIDBASE",
       {sts + " Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A111122223333%3A"
              "role%2Fops&RoleSessionName=korrin-ops&ExternalId=ext-42"},
       ""},
      {"chained", "eu-west-1", "AKIDROLE-AKIDROLE-AKIDBASE", {sts, sts}, ""},
      {"self", "eu-west-1", "AKIDROLE-AKIDSELF", {sts}, ""},
      // Keys in the environment come first in the chain, so this source shows only its error.
      {"from-env",
       "eu-west-1",
       "",
       {},
       "shared profile from-env: credential_source Environment: environment: no "
       "AWS_ACCESS_KEY_ID"},
      {"from-imds", "eu-west-1", "AKIDROLE-AKIDIMDS", {sts}, ""},
      {"web",
       "eu-west-1",
       "AKIDWEB",
       {sts +
        " Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A"
        "111122223333%3Arole%2Fweb&RoleSessionName=web-session&WebIdentityToken=eyJ.profile.web"},
       ""},
      // STS in the China partition has that partition's domain.
      {"ops", "cn-north-1", "AKIDROLE-AKIDBASE", {"https://sts.cn-north-1.amazonaws.com.cn/"}, ""},
      {"loop-a", "eu-west-1", "", {}, "source_profile chain is circular or longer than 8"},
      {"orphan", "eu-west-1", "", {}, "shared profile orphan: source_profile gone does not exist"},
      {"bare",
       "eu-west-1",
       "",
       {},
       "shared profile bare: role_arn needs source_profile, credential_source or "
       "web_identity_token_file"},
      {"bad-source",
       "eu-west-1",
       "",
       {},
       "credential_source Moon is not one of Environment, Ec2InstanceMetadata, EcsContainer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile + " in " + c.region);
    // Profile ops is used twice, in two regions, and the STS calls are compared for both. Keys
    // left over from an earlier row could hide a call that the row expects.
    ClearCredentialCache();
    ScopedAwsEnv env({{"AWS_CONFIG_FILE", config_file},
                      {"AWS_PROFILE", c.profile},
                      {"AWS_EC2_METADATA_DISABLED", "false"},
                      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", kImds}});
    FakeHttpClient http(FakeSts);
    // Resolve() is not used here because it fixes the region to eu-west-1, while the region
    // decides which STS host is called.
    const platform::Result<Config> config = LoadDefaultConfig(c.region);
    ASSERT_TRUE(config.ok()) << config.error();
    const platform::Result<Credentials> r = ResolveCredentials(*config);
    if (c.want_key.empty()) {
      EXPECT_FALSE(r.ok());
      EXPECT_THAT(r.error(), HasSubstr(c.error_part));
      // The static keys in the file are base-secret and self-secret, so this one word detects
      // either of them in an error.
      EXPECT_THAT(r.error(), testing::Not(HasSubstr("secret")));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->access_key_id, c.want_key);
    std::vector<std::string> calls;
    for (const HttpRequest& q : http.Requests()) {
      if (q.url.starts_with(kImds)) continue;
      // The body is compared when a row expects a single call and its text holds a space, the
      // separator between URL and body. In the other rows the URLs alone are compared, which still
      // checks their number and order.
      const bool full = c.sts_calls.size() == 1 && c.sts_calls[0].find(' ') != std::string::npos;
      calls.push_back(full ? q.url + " " + q.body : q.url);
      EXPECT_EQ(RequestHeader(q, "User-Agent"),
                std::string("korrin-exporter/") + KORRIN_TEST_VERSION);
    }
    EXPECT_EQ(calls, c.sts_calls);
    // Assumed credentials are kept until five minutes before they expire.
    const size_t before = http.Requests().size();
    ASSERT_TRUE(ResolveCredentials(*config).ok());
    // The count covers metadata requests too, so a second resolve may neither assume the role
    // again nor fetch its source keys again.
    EXPECT_EQ(http.Requests().size(), before);
  }
}

TEST(CredentialChain, ErrorsNeverQuoteSecrets) {
  ScopedAwsEnv env;
  env.Set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
  FakeHttpClient http([](const HttpRequest&) {
    // The answer holds a secret and a token but no key id, and its Expiration is not a time. The
    // error should name the missing field without echoing the body. Both values start with very-,
    // so a single search covers them.
    return HttpAnswer(200, R"({"SecretAccessKey": "very-secret", "Token": "very-token",
                               "Expiration": "soon"})");
  });
  const platform::Result<Credentials> r = Resolve();
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("no AccessKeyId"));
  EXPECT_THAT(r.error(), testing::Not(HasSubstr("very-")));
}

// Checks the order in which the region is found: the argument, AWS_REGION, AWS_DEFAULT_REGION and
// then the selected profile. It also checks how that profile is selected.
TEST(SharedConfig, ProfilesAndRegion) {
  TempDir dir;
  const std::string config_file =
      dir.Write("config",
                "[default]\nregion = us-west-2\n[profile ops]\nregion=eu-north-1\ns3 =\n  max = 3\n"
                "[sso-session x]\nregion = nowhere\n");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string region_arg;
    std::string region;  // "!" : loading fails
  };
  // Naming a profile that does not exist is an error, whichever of the two variables names it. A
  // missing config file is not: the last row loads successfully with an empty region, and the lack
  // of one shows up later, when a client needs an endpoint.
  const std::vector<Case> cases = {
      {"argument-wins", {{"AWS_REGION", "eu-west-3"}}, "ap-east-1", "ap-east-1"},
      {"aws-region", {{"AWS_REGION", "eu-west-3"}, {"AWS_DEFAULT_REGION", "x"}}, "", "eu-west-3"},
      {"default-region", {{"AWS_DEFAULT_REGION", "sa-east-1"}}, "", "sa-east-1"},
      {"default-profile", {}, "", "us-west-2"},
      {"named-profile", {{"AWS_PROFILE", "ops"}}, "", "eu-north-1"},
      {"missing-profile", {{"AWS_PROFILE", "nope"}}, "", "!"},
      // AWS_DEFAULT_PROFILE names the profile when AWS_PROFILE does not, as for the AWS CLI.
      {"default-profile-variable", {{"AWS_DEFAULT_PROFILE", "ops"}}, "", "eu-north-1"},
      {"profile-variable-first",
       {{"AWS_PROFILE", "default"}, {"AWS_DEFAULT_PROFILE", "ops"}},
       "",
       "us-west-2"},
      {"missing-default-profile", {{"AWS_DEFAULT_PROFILE", "nope"}}, "", "!"},
      {"nothing", {{"AWS_CONFIG_FILE", "/nonexistent"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAwsEnv env({{"AWS_CONFIG_FILE", config_file}});
    // Set after the config path, so that the last row can replace AWS_CONFIG_FILE with a path that
    // does not exist.
    for (const auto& [k, v] : c.env) env.Set(k, v);
    const platform::Result<Config> r = LoadDefaultConfig(c.region_arg);
    if (c.region == "!") {
      EXPECT_FALSE(r.ok());
      // The profile name can be written out because both failing rows ask for nope.
      EXPECT_EQ(r.error(), "failed to get shared config profile, nope");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->region, c.region);
  }
  // The section [profile ops] is looked up as ops, so the parser has removed the word profile from
  // the header.
  const IniSections sections =
      ParseIni("[profile ops]\nregion=eu-north-1\ns3 =\n  max_concurrent_requests = 3\n", true);
  // The nested key is left out of the section rather than lifted to its top level, where it could
  // be mistaken for a setting of the profile.
  EXPECT_EQ(sections.at("ops").count("max_concurrent_requests"), 0u);
}

}  // namespace
}  // namespace helpers::aws
