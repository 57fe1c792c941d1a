// Reading a server certificate: its subject as Go prints it, and the days it has left.
#include "platform/net/certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gotime/time.h"

namespace {

using std::chrono::hours;

struct NameCase {
  std::vector<std::pair<std::string, std::string>> entries{};  // in certificate order
  std::string text{};
};

// Attributes come out in a fixed order whatever order they were added in. A repeated OU is joined
// with "+", while a repeated CN keeps the last value. Types without a short name follow as
// OID=#hex of the DER value, so title changes from tag 13 to 0c once it holds a "*", which
// PrintableString does not allow.
TEST(NameText, PrintsTheSubjectTheWayGoDoes) {
  const std::vector<NameCase> cases = {
      {{{"O", "Korrin Test"}, {"CN", "localhost"}}, "CN=localhost,O=Korrin Test"},
      {{{"CN", "a"},
        {"C", "DE"},
        {"O", "b"},
        {"ST", "Bayern"},
        {"L", "Munich"},
        {"OU", "x"},
        {"OU", "y"}},
       "CN=a,OU=x+OU=y,O=b,L=Munich,ST=Bayern,C=DE"},
      {{{"CN", "x"}, {"emailAddress", "a@b.c"}, {"title", "Boss"}, {"DC", "org"}},
       "CN=x,0.9.2342.19200300.100.1.25=#13036f7267,2.5.4.12=#1304426f7373,"
       "1.2.840.113549.1.9.1=#0c056140622e63"},
      {{{"CN", "first"},
        {"CN", "second"},
        {"serialNumber", "42"},
        {"street", "Main 1"},
        {"postalCode", "80331"}},
       "SERIALNUMBER=42,CN=second,POSTALCODE=80331,STREET=Main 1"},
      {{{"CN", "x"}, {"title", "a*b"}}, "CN=x,2.5.4.12=#0c03612a62"},
      {{{"CN", "a,b"}, {"O", "#hash"}, {"OU", " lead"}, {"L", "trail "}, {"ST", "q\"<>;+\\"}},
       "CN=a\\,b,OU=\\ lead,O=\\#hash,L=trail\\ ,ST=q\\\"\\<\\>\\;\\+\\\\"},
      {{{"CN", "Grüße"}}, "CN=Grüße"},
      {{}, ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Owned here because a failed ASSERT_EQ below returns from the test at once.
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    for (const auto& [field, value] : c.entries) {
      // Length -1 measures the C string, location -1 appends, and set 0 starts a new RDN, so the
      // two OUs are joined by the printing, not by the name's structure.
      ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(value.c_str()),
                                           -1, -1, 0),
                1);
    }
    EXPECT_EQ(metrics::NameText(name.get()), c.text);
  }
}

TEST(DaysLeft, TruncatesTowardZeroAndSaturates) {
  // The extra 250 ms is lost in at(), which keeps whole seconds, so no difference below is an
  // exact number of days.
  const auto now =
      std::chrono::system_clock::from_time_t(1800000000) + std::chrono::milliseconds(250);
  const auto at = [](std::chrono::system_clock::time_point t) {
    return metrics::Time::Unix(std::chrono::system_clock::to_time_t(t));
  };
  EXPECT_EQ(metrics::DaysLeft(at(now + hours(245)), now), 10);  // 10 days 5 hours less 0.25 s
  EXPECT_EQ(metrics::DaysLeft(at(now + hours(23)), now), 0);
  EXPECT_EQ(metrics::DaysLeft(at(now - hours(12)), now), 0);
  // Minus one and a half days gives -1; rounding down would give -2.
  EXPECT_EQ(metrics::DaysLeft(at(now - hours(36)), now), -1);
  EXPECT_EQ(metrics::DaysLeft(at(now - hours(48)), now), -2);
  // The real distance is about 2.9 million days, but 64-bit nanoseconds hold only 106751 whole
  // days.
  EXPECT_EQ(metrics::DaysLeft(metrics::Time::Unix(253402300799), now), 106751);  // 9999-12-31
  EXPECT_EQ(metrics::DaysLeft(metrics::Time::Unix(-62135596800), now), -106751);
}

}  // namespace
