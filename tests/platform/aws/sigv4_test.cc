/*
 * Checks request signing against test vectors on disk and against a few fixed values. Each .req
 * file is parsed into a SignableRequest, and every stage of signing is compared with the file of
 * the same base name: canonical request, string to sign, Authorization header. A last step signs a
 * bare request in place with a session token. All signatures use one fixed time, as the expected
 * values depend on it.
 */
#include "platform/aws/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace helpers::aws {
namespace {

namespace fs = std::filesystem;

const fs::path kVectors = fs::path(KORRIN_TESTDATA) / "sigv4";

// Binary mode keeps line endings as stored, since the results are compared byte for byte. A file
// that can't be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2015-08-30T12:36:00Z, the time every case is signed at.
std::chrono::system_clock::time_point VectorTime() {
  // The count is 16677 days plus 45360 seconds, and 45360 seconds are 12 hours 36 minutes.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
}

// "METHOD /path?query HTTP/1.1", header lines "Name:value", a blank line, the body.
SignableRequest ParseRequest(const std::string& text) {
  SignableRequest r;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  // The first and the last space delimit the target, so a path that contains spaces stays whole:
  // "GET /a b HTTP/1.1" gives "/a b".
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  // Without a "?" q is npos, so the path takes the whole target and the query stays empty.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  while (std::getline(in, line) && !line.empty()) {
    // Splitting at the first colon keeps later ones in the value. Order, repeated names and spaces
    // are kept as written, leaving any normalizing to the signing code.
    const size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  std::stringstream rest;
  rest << in.rdbuf();
  r.body = rest.str();
  return r;
}

struct Vector {
  std::string name;
  fs::path dir;
};

std::vector<Vector> AllVectors() {
  std::vector<Vector> out;
  for (const auto& entry : fs::recursive_directory_iterator(kVectors)) {
    // The other files of a vector share its base name, so counting only .req lists each vector
    // once.
    if (entry.path().extension() != ".req") continue;
    out.push_back({entry.path().stem().string(), entry.path().parent_path()});
  }
  return out;
}

TEST(SigV4, OfficialVectors) {
  const std::vector<Vector> vectors = AllVectors();
  // Guards against a test that passes because it found hardly any vectors.
  ASSERT_GE(vectors.size(), 20u);
  const std::string token =
      "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxf"
      "pSPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPk"
      "yQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBA"
      "z+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, ""};
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    const fs::path base = v.dir / v.name;
    const SignableRequest request = ParseRequest(ReadFile(base.string() + ".req"));
    const std::string scope = CredentialScope(VectorTime(), "us-east-1", "service");
    // The stages build on one another, so the first of these three checks to fail shows where
    // signing went astray.
    EXPECT_EQ(CanonicalRequest(request), ReadFile(base.string() + ".creq"));
    EXPECT_EQ(StringToSign(request, "20150830T123600Z", scope), ReadFile(base.string() + ".sts"));
    EXPECT_EQ(AuthorizationHeader(request, creds, "us-east-1", "service", VectorTime()),
              ReadFile(base.string() + ".authz"));
  }
  // Signing from scratch: the token is added and signed, as EC2 and Direct Connect want it.
  const fs::path before = kVectors / "post-sts-token" / "post-sts-header-before";
  SignableRequest request{"POST", "/", "", {{"Host", "example.amazonaws.com"}}, ""};
  Credentials temporary = creds;
  temporary.session_token = token;
  Sign(request, temporary, "us-east-1", "service", VectorTime());
  // Sign appends to the request itself: Host is joined by the date, the token and, last, the
  // Authorization header that covers them.
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers[1],
            (std::pair<std::string, std::string>{"X-Amz-Date", "20150830T123600Z"}));
  EXPECT_EQ(request.headers[2].second, token);
  EXPECT_EQ(request.headers[3].first, "Authorization");
  EXPECT_EQ(request.headers[3].second, ReadFile(before / "post-sts-header-before.authz"));
}

TEST(SigV4, Encoding) {
  // The flag decides whether a slash is kept: false encodes it as %2F, as a query value needs, and
  // true leaves it, as a path needs.
  EXPECT_EQ(UriEncode("a b/c~d+e=f%", false), "a%20b%2Fc~d%2Be%3Df%25");
  EXPECT_EQ(UriEncode("/a b/", true), "/a%20b/");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(AmzDate(VectorTime()), "20150830T123600Z");
}

}  // namespace
}  // namespace helpers::aws
