/*
 * Runs time stamps through LayoutFor, which turns a layout's name into its pattern, and ParseTime,
 * which reads a text by that pattern. A good parse is checked as Unix seconds, nanoseconds and
 * text form, a bad one by its whole error message. One large table, kParseCases, serves both the
 * main test and the one that counts which layouts have a row that parses. The host's time zone is
 * an input: it decides local times, what an abbreviation means and the name shown beside an
 * offset, so tests that depend on it set it through HostZone first.
 */
#include "platform/gotime/layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/host_zone.h"

namespace {

using metrics::DefaultZone;
using metrics::Time;
using testing_support::HostZone;
using Zone = metrics::DefaultZone;

// One row of kParseCases: the first three fields are the input, and ok says which of the rest
// count. On success unix, nanos and shown are compared, on failure only err. The braces fill the
// fields by position, so a field moved here changes the meaning of the rows.
struct ParseCase {
  // Looked up through LayoutFor. NoSuch stands for a name outside the map: its layout is empty, so
  // a non-empty text is refused in full as extra text.
  std::string name;  // timeFormat
  // Several rows pin how loosely a text may follow its layout. Month and weekday names ignore case
  // ("mon JAN"), but PM and zone names do not ("3:04pm" and "cet" fail). The _2 day takes one
  // space, two spaces or two digits, while 02 needs both digits. A fraction after the seconds is
  // read even where the layout has none, with a point or a comma. The weekday is not checked
  // against the date: "Mon Feb 29" of 2024 parses although that day was a Thursday.
  std::string text;
  // Matters for texts that carry no zone. ANSIC 15:04:05 gives 1136214245 with kUTC and 1136210645
  // with kLocal, 3600 seconds less because Berlin is an hour ahead in winter. In year 0 Berlin is
  // on local mean time, 53 minutes 28 seconds ahead, so Kitchen 3:04PM moves by 3208 seconds, from
  // -62167164960 to -62167168168.
  DefaultZone zone;
  bool ok;
  // Seconds since 1970 in UTC, after the offset is taken off: 03:04:05PM at -0700 is 22:04:05 UTC,
  // so 1136214245 + 25200 = 1136239445. Parts the layout leaves out start from January 1 of year
  // 0, at -62167219200, which is why Kitchen and Stamp rows lie so far below zero: 3:04PM adds
  // 54240 to that. 12:04AM counts as hour 0 and 12:04PM as hour 12. Two-digit years split at 69,
  // so 69 is 1969 and 68 is 2068.
  int64_t unix;
  // The fraction as nanoseconds, so .5 becomes 500000000. Where the layout has no fraction, digits
  // past the ninth are cut, not rounded: .999999999999 stays 999999999 and does not carry into the
  // seconds. Layouts that spell a fraction are stricter. StampMilli takes exactly three digits, so
  // .12 does not match and .1234 leaves 4 as extra text. RFC3339Nano takes none or up to nine, and
  // a tenth is held against the zone, which refuses it.
  int32_t nanos;
  // The wall clock, offset and zone name the result prints. An offset the host zone uses at that
  // instant gets its name, +0100 in January giving CET; one it does not use is printed twice, as
  // in "-0700 -0700". An abbreviation of the host zone is resolved first and then shown as the
  // zone stood at that date: 15:04:05 CET in July is 14:04:05 UTC, printed as 16:04:05 +0200 CEST.
  // An unknown one such as PDT keeps its name with offset zero.
  std::string shown;  // text form of the result
  // The wording has three shapes. A text that does not match names the layout, then what was left
  // of the text and the layout element it met. A value out of range names only the text, and
  // characters left at the end are quoted as extra text. Quoted parts are escaped: a quote or
  // backslash gets a backslash before it, while a tab and bytes above ASCII turn into hex, the tab
  // into \x09.
  std::string err;
};

// Expected values are those of the reference layouts' behaviour with the host in Europe/Berlin
// (CET +0100 in winter, CEST +0200 in summer).
const std::vector<ParseCase> kParseCases = {
    {"Layout", "01/02 03:04:05PM '06 -0700", Zone::kUTC, true, 1136239445, 0,
     "2006-01-02 15:04:05 -0700 -0700", ""},
    {"Layout", "01/02 03:04:05AM '06 +0100", Zone::kUTC, true, 1136167445, 0,
     "2006-01-02 03:04:05 +0100 CET", ""},
    {"Layout", "01/02 12:04:05AM '06 +0100", Zone::kUTC, true, 1136156645, 0,
     "2006-01-02 00:04:05 +0100 CET", ""},
    {"Layout", "01/02 12:04:05PM '06 -0000", Zone::kUTC, true, 1136203445, 0,
     "2006-01-02 12:04:05 +0000 +0000", ""},
    {"Layout", "13/02 03:04:05PM '06 -0700", Zone::kUTC, false, 0, 0, "",
     "parsing time \"13/02 03:04:05PM '06 -0700\": month out of range"},
    {"Layout", "01/02 03:04:05pm '06 -0700", Zone::kUTC, false, 0, 0, "",
     "parsing time \"01/02 03:04:05pm '06 -0700\" as \"01/02 03:04:05PM '06 -0700\": cannot parse "
     "\" '06 -0700\" as \"PM\""},
    {"Layout", "1/02 03:04:05PM '06 -0700", Zone::kUTC, false, 0, 0, "",
     "parsing time \"1/02 03:04:05PM '06 -0700\" as \"01/02 03:04:05PM '06 -0700\": cannot parse "
     "\"1/02 03:04:05PM '06 -0700\" as \"01\""},
    {"ANSIC", "Mon Jan  2 15:04:05 2006", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 UTC", ""},
    {"ANSIC", "Mon Jan  2 15:04:05 2006", Zone::kLocal, true, 1136210645, 0,
     "2006-01-02 15:04:05 +0100 CET", ""},
    {"ANSIC", "Mon Jan 2 15:04:05 2006", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 UTC", ""},
    {"ANSIC", "Mon Jan 2 15:04:05 2006", Zone::kLocal, true, 1136210645, 0,
     "2006-01-02 15:04:05 +0100 CET", ""},
    {"ANSIC", "mon JAN 12 15:04:05 2006", Zone::kUTC, true, 1137078245, 0,
     "2006-01-12 15:04:05 +0000 UTC", ""},
    {"ANSIC", "mon JAN 12 15:04:05 2006", Zone::kLocal, true, 1137074645, 0,
     "2006-01-12 15:04:05 +0100 CET", ""},
    {"ANSIC", "Mon Jan 2 5:04:05 2006", Zone::kUTC, true, 1136178245, 0,
     "2006-01-02 05:04:05 +0000 UTC", ""},
    {"ANSIC", "Mon Jan 2 5:04:05 2006", Zone::kLocal, true, 1136174645, 0,
     "2006-01-02 05:04:05 +0100 CET", ""},
    {"ANSIC", "Mon Feb 29 15:04:05 2023", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Feb 29 15:04:05 2023\": day out of range"},
    {"ANSIC", "Mon Feb 29 15:04:05 2024", Zone::kUTC, true, 1709219045, 0,
     "2024-02-29 15:04:05 +0000 UTC", ""},
    {"ANSIC", "Mon Feb 29 15:04:05 2024", Zone::kLocal, true, 1709215445, 0,
     "2024-02-29 15:04:05 +0100 CET", ""},
    {"ANSIC", "Mon Apr 31 15:04:05 2024", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Apr 31 15:04:05 2024\": day out of range"},
    {"ANSIC", "Mon Jan  2 24:04:05 2006", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Jan  2 24:04:05 2006\": hour out of range"},
    {"ANSIC", "Mon Jan  2 23:60:05 2006", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Jan  2 23:60:05 2006\": minute out of range"},
    {"ANSIC", "Mon Jan  2 23:59:60 2006", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Jan  2 23:59:60 2006\": second out of range"},
    {"ANSIC", "Mon Jan  2 15:04:05.123456789012 2006", Zone::kUTC, true, 1136214245, 123456789,
     "2006-01-02 15:04:05.123456789 +0000 UTC", ""},
    {"ANSIC", "Mon Jan  2 15:04:05.123456789012 2006", Zone::kLocal, true, 1136210645, 123456789,
     "2006-01-02 15:04:05.123456789 +0100 CET", ""},
    {"ANSIC", "Mon Jan  2 15:04:05,5 2006", Zone::kUTC, true, 1136214245, 500000000,
     "2006-01-02 15:04:05.5 +0000 UTC", ""},
    {"ANSIC", "Mon Jan  2 15:04:05,5 2006", Zone::kLocal, true, 1136210645, 500000000,
     "2006-01-02 15:04:05.5 +0100 CET", ""},
    {"ANSIC", "Mon Jan  2 15:04:05 2006 extra", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Jan  2 15:04:05 2006 extra\": extra text: \" extra\""},
    {"ANSIC", "Xyz Jan  2 15:04:05 2006", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Xyz Jan  2 15:04:05 2006\" as \"Mon Jan _2 15:04:05 2006\": cannot parse "
     "\"Xyz Jan  2 15:04:05 2006\" as \"Mon\""},
    {"ANSIC", "Mon Jan  2 15:04:05 06", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Jan  2 15:04:05 06\" as \"Mon Jan _2 15:04:05 2006\": cannot parse \"06\" "
     "as \"2006\""},
    {"UnixDate", "Mon Jan  2 15:04:05 MST 2006", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 MST", ""},
    {"UnixDate", "Mon Jan  2 15:04:05 UTC 2006", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 UTC", ""},
    {"UnixDate", "Mon Jul  2 15:04:05 CET 2006", Zone::kUTC, true, 1151849045, 0,
     "2006-07-02 16:04:05 +0200 CEST", ""},
    {"UnixDate", "Mon Jul  2 15:04:05 CEST 2006", Zone::kUTC, true, 1151845445, 0,
     "2006-07-02 15:04:05 +0200 CEST", ""},
    {"UnixDate", "Mon Jan  2 15:04:05 CEST 2006", Zone::kUTC, true, 1136207045, 0,
     "2006-01-02 14:04:05 +0100 CET", ""},
    {"UnixDate", "Mon Jan  2 15:04:05 CET 2006", Zone::kUTC, true, 1136210645, 0,
     "2006-01-02 15:04:05 +0100 CET", ""},
    {"UnixDate", "Mon Jan  2 15:04:05 GMT 2006", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 GMT", ""},
    {"UnixDate", "Mon Jan  2 15:04:05 PDT 2006", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 PDT", ""},
    {"UnixDate", "Mon Jan  2 15:04:05 AEST 2006", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 AEST", ""},
    {"UnixDate", "Mon Jan  2 15:04:05 ABCDE 2006", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Jan  2 15:04:05 ABCDE 2006\" as \"Mon Jan _2 15:04:05 MST 2006\": cannot "
     "parse \"ABCDE 2006\" as \"MST\""},
    {"UnixDate", "Mon Jan  2 15:04:05 cet 2006", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Jan  2 15:04:05 cet 2006\" as \"Mon Jan _2 15:04:05 MST 2006\": cannot "
     "parse \"cet 2006\" as \"MST\""},
    {"UnixDate", "Mon Jan  2 15:04:05 +03 2006", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 +03", ""},
    {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006", Zone::kUTC, true, 1136239445, 0,
     "2006-01-02 15:04:05 -0700 -0700", ""},
    {"RubyDate", "Mon Jan 02 15:04:05 +0100 2006", Zone::kUTC, true, 1136210645, 0,
     "2006-01-02 15:04:05 +0100 CET", ""},
    {"RubyDate", "Mon Jan 2 15:04:05 -0700 2006", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Jan 2 15:04:05 -0700 2006\" as \"Mon Jan 02 15:04:05 -0700 2006\": cannot "
     "parse \"2 15:04:05 -0700 2006\" as \"02\""},
    {"RubyDate", "Mon Jan 02 15:04:05 0700 2006", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon Jan 02 15:04:05 0700 2006\" as \"Mon Jan 02 15:04:05 -0700 2006\": cannot "
     "parse \"2006\" as \"-0700\""},
    {"RFC822", "02 Jan 06 15:04 MST", Zone::kUTC, true, 1136214240, 0,
     "2006-01-02 15:04:00 +0000 MST", ""},
    {"RFC822", "02 Jan 69 15:04 UTC", Zone::kUTC, true, -31395360, 0,
     "1969-01-02 15:04:00 +0000 UTC", ""},
    {"RFC822", "02 Jan 68 15:04 UTC", Zone::kUTC, true, 3092742240, 0,
     "2068-01-02 15:04:00 +0000 UTC", ""},
    {"RFC822", "02 Jan 06 15:04:05 UTC", Zone::kUTC, false, 0, 0, "",
     "parsing time \"02 Jan 06 15:04:05 UTC\" as \"02 Jan 06 15:04 MST\": cannot parse \":05 UTC\" "
     "as \" \""},
    {"RFC822Z", "02 Jan 06 15:04 -0700", Zone::kUTC, true, 1136239440, 0,
     "2006-01-02 15:04:00 -0700 -0700", ""},
    {"RFC822Z", "02 Jan 06 15:04 +0530", Zone::kUTC, true, 1136194440, 0,
     "2006-01-02 15:04:00 +0530 +0530", ""},
    {"RFC850", "Monday, 02-Jan-06 15:04:05 MST", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 MST", ""},
    {"RFC850", "MONDAY, 02-Jan-06 15:04:05 UTC", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 UTC", ""},
    {"RFC850", "Mon, 02-Jan-06 15:04:05 UTC", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Mon, 02-Jan-06 15:04:05 UTC\" as \"Monday, 02-Jan-06 15:04:05 MST\": cannot "
     "parse \"Mon, 02-Jan-06 15:04:05 UTC\" as \"Monday\""},
    {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 MST", ""},
    {"RFC1123", "Mon, 02 Jan 2006 15:04:05 GMT", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 GMT", ""},
    {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700", Zone::kUTC, true, 1136239445, 0,
     "2006-01-02 15:04:05 -0700 -0700", ""},
    {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 +0100", Zone::kUTC, true, 1136210645, 0,
     "2006-01-02 15:04:05 +0100 CET", ""},
    {"RFC3339", "2006-01-02T15:04:05Z", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 UTC", ""},
    {"RFC3339", "2006-01-02T15:04:05.123Z", Zone::kUTC, true, 1136214245, 123000000,
     "2006-01-02 15:04:05.123 +0000 UTC", ""},
    {"RFC3339", "2006-01-02T15:04:05.123456789999Z", Zone::kUTC, true, 1136214245, 123456789,
     "2006-01-02 15:04:05.123456789 +0000 UTC", ""},
    {"RFC3339", "2006-01-02T15:04:05+07:00", Zone::kUTC, true, 1136189045, 0,
     "2006-01-02 15:04:05 +0700 +0700", ""},
    {"RFC3339", "2006-01-02T15:04:05+01:00", Zone::kUTC, true, 1136210645, 0,
     "2006-01-02 15:04:05 +0100 CET", ""},
    {"RFC3339", "2006-07-02T15:04:05+02:00", Zone::kUTC, true, 1151845445, 0,
     "2006-07-02 15:04:05 +0200 CEST", ""},
    {"RFC3339", "2006-01-02T15:04:05", Zone::kUTC, false, 0, 0, "",
     "parsing time \"2006-01-02T15:04:05\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as "
     "\"Z07:00\""},
    {"RFC3339", "2006-01-02T15:04:05+0700", Zone::kUTC, false, 0, 0, "",
     "parsing time \"2006-01-02T15:04:05+0700\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
     "\"+0700\" as \"Z07:00\""},
    {"RFC3339", "2006-01-02 15:04:05Z", Zone::kUTC, false, 0, 0, "",
     "parsing time \"2006-01-02 15:04:05Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \" "
     "15:04:05Z\" as \"T\""},
    {"RFC3339", "2006-1-02T15:04:05Z", Zone::kUTC, false, 0, 0, "",
     "parsing time \"2006-1-02T15:04:05Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
     "\"1-02T15:04:05Z\" as \"01\""},
    {"RFC3339", "2006-01-02T15:04:05z", Zone::kUTC, false, 0, 0, "",
     "parsing time \"2006-01-02T15:04:05z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"z\" "
     "as \"Z07:00\""},
    {"RFC3339", "0000-01-01T00:00:00Z", Zone::kUTC, true, -62167219200, 0,
     "0000-01-01 00:00:00 +0000 UTC", ""},
    {"RFC3339", "2006-00-02T15:04:05Z", Zone::kUTC, false, 0, 0, "",
     "parsing time \"2006-00-02T15:04:05Z\": month out of range"},
    {"RFC3339", "2006-01-00T15:04:05Z", Zone::kUTC, false, 0, 0, "",
     "parsing time \"2006-01-00T15:04:05Z\": day out of range"},
    {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z", Zone::kUTC, true, 1136214245, 999999999,
     "2006-01-02 15:04:05.999999999 +0000 UTC", ""},
    {"RFC3339Nano", "2006-01-02T15:04:05Z", Zone::kUTC, true, 1136214245, 0,
     "2006-01-02 15:04:05 +0000 UTC", ""},
    {"RFC3339Nano", "2006-01-02T15:04:05.1Z", Zone::kUTC, true, 1136214245, 100000000,
     "2006-01-02 15:04:05.1 +0000 UTC", ""},
    {"RFC3339Nano", "2006-01-02T15:04:05.1234567891Z", Zone::kUTC, false, 0, 0, "",
     "parsing time \"2006-01-02T15:04:05.1234567891Z\" as \"2006-01-02T15:04:05.999999999Z07:00\": "
     "cannot parse \"1Z\" as \"Z07:00\""},
    {"RFC3339Nano", "2006-01-02T15:04:05,5-03:30", Zone::kUTC, true, 1136226845, 500000000,
     "2006-01-02 15:04:05.5 -0330 -0330", ""},
    {"Kitchen", "3:04PM", Zone::kUTC, true, -62167164960, 0, "0000-01-01 15:04:00 +0000 UTC", ""},
    {"Kitchen", "3:04PM", Zone::kLocal, true, -62167168168, 0, "0000-01-01 15:04:00 +0053 LMT", ""},
    {"Kitchen", "12:04AM", Zone::kUTC, true, -62167218960, 0, "0000-01-01 00:04:00 +0000 UTC", ""},
    {"Kitchen", "12:04AM", Zone::kLocal, true, -62167222168, 0, "0000-01-01 00:04:00 +0053 LMT",
     ""},
    {"Kitchen", "12:04PM", Zone::kUTC, true, -62167175760, 0, "0000-01-01 12:04:00 +0000 UTC", ""},
    {"Kitchen", "12:04PM", Zone::kLocal, true, -62167178968, 0, "0000-01-01 12:04:00 +0053 LMT",
     ""},
    {"Kitchen", "03:04AM", Zone::kUTC, true, -62167208160, 0, "0000-01-01 03:04:00 +0000 UTC", ""},
    {"Kitchen", "03:04AM", Zone::kLocal, true, -62167211368, 0, "0000-01-01 03:04:00 +0053 LMT",
     ""},
    {"Kitchen", "13:04PM", Zone::kUTC, false, 0, 0, "",
     "parsing time \"13:04PM\": hour out of range"},
    {"Kitchen", "3:04", Zone::kUTC, false, 0, 0, "",
     "parsing time \"3:04\" as \"3:04PM\": cannot parse \"\" as \"PM\""},
    {"Kitchen", "3:04pm", Zone::kUTC, false, 0, 0, "",
     "parsing time \"3:04pm\" as \"3:04PM\": cannot parse \"\" as \"PM\""},
    {"Kitchen", "3:4PM", Zone::kUTC, false, 0, 0, "",
     "parsing time \"3:4PM\" as \"3:04PM\": cannot parse \"4PM\" as \"04\""},
    {"Stamp", "Jan  2 15:04:05", Zone::kUTC, true, -62167078555, 0, "0000-01-02 15:04:05 +0000 UTC",
     ""},
    {"Stamp", "Jan  2 15:04:05", Zone::kLocal, true, -62167081763, 0,
     "0000-01-02 15:04:05 +0053 LMT", ""},
    {"Stamp", "Jan 2 15:04:05", Zone::kUTC, true, -62167078555, 0, "0000-01-02 15:04:05 +0000 UTC",
     ""},
    {"Stamp", "Jan 2 15:04:05", Zone::kLocal, true, -62167081763, 0,
     "0000-01-02 15:04:05 +0053 LMT", ""},
    {"Stamp", "jan 12 15:04:05", Zone::kUTC, true, -62166214555, 0, "0000-01-12 15:04:05 +0000 UTC",
     ""},
    {"Stamp", "jan 12 15:04:05", Zone::kLocal, true, -62166217763, 0,
     "0000-01-12 15:04:05 +0053 LMT", ""},
    {"Stamp", "Feb 29 15:04:05", Zone::kUTC, true, -62162067355, 0, "0000-02-29 15:04:05 +0000 UTC",
     ""},
    {"Stamp", "Feb 29 15:04:05", Zone::kLocal, true, -62162070563, 0,
     "0000-02-29 15:04:05 +0053 LMT", ""},
    {"Stamp", "Feb 30 15:04:05", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Feb 30 15:04:05\": day out of range"},
    {"Stamp", "Jan  2 15:04:05.123", Zone::kUTC, true, -62167078555, 123000000,
     "0000-01-02 15:04:05.123 +0000 UTC", ""},
    {"Stamp", "Jan  2 15:04:05.123", Zone::kLocal, true, -62167081763, 123000000,
     "0000-01-02 15:04:05.123 +0053 LMT", ""},
    {"Stamp", "Jan  2 15:04", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Jan  2 15:04\" as \"Jan _2 15:04:05\": cannot parse \"\" as \":\""},
    {"Stamp", "Jan  2 15:04:05 ", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Jan  2 15:04:05 \": extra text: \" \""},
    {"Stamp", "Jan  2  15:04:05", Zone::kUTC, true, -62167078555, 0,
     "0000-01-02 15:04:05 +0000 UTC", ""},
    {"Stamp", "Jan  2  15:04:05", Zone::kLocal, true, -62167081763, 0,
     "0000-01-02 15:04:05 +0053 LMT", ""},
    {"Stamp", "Dec 31 23:59:59.999999999999", Zone::kUTC, true, -62135596801, 999999999,
     "0000-12-31 23:59:59.999999999 +0000 UTC", ""},
    {"Stamp", "Dec 31 23:59:59.999999999999", Zone::kLocal, true, -62135600009, 999999999,
     "0000-12-31 23:59:59.999999999 +0053 LMT", ""},
    {"StampMilli", "Jan  2 15:04:05.000", Zone::kUTC, true, -62167078555, 0,
     "0000-01-02 15:04:05 +0000 UTC", ""},
    {"StampMilli", "Jan  2 15:04:05.000", Zone::kLocal, true, -62167081763, 0,
     "0000-01-02 15:04:05 +0053 LMT", ""},
    {"StampMilli", "Jan  2 15:04:05.123", Zone::kUTC, true, -62167078555, 123000000,
     "0000-01-02 15:04:05.123 +0000 UTC", ""},
    {"StampMilli", "Jan  2 15:04:05.123", Zone::kLocal, true, -62167081763, 123000000,
     "0000-01-02 15:04:05.123 +0053 LMT", ""},
    {"StampMilli", "Jan  2 15:04:05,123", Zone::kUTC, true, -62167078555, 123000000,
     "0000-01-02 15:04:05.123 +0000 UTC", ""},
    {"StampMilli", "Jan  2 15:04:05,123", Zone::kLocal, true, -62167081763, 123000000,
     "0000-01-02 15:04:05.123 +0053 LMT", ""},
    {"StampMilli", "Jan  2 15:04:05.12", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Jan  2 15:04:05.12\" as \"Jan _2 15:04:05.000\": cannot parse \".12\" as "
     "\".000\""},
    {"StampMilli", "Jan  2 15:04:05.1234", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Jan  2 15:04:05.1234\": extra text: \"4\""},
    {"StampMilli", "Jan  2 15:04:05", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Jan  2 15:04:05\" as \"Jan _2 15:04:05.000\": cannot parse \"\" as \".000\""},
    {"StampMilli", "Jan  2 15:04:05.-12", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Jan  2 15:04:05.-12\": fractional second out of range"},
    {"StampMicro", "Jan  2 15:04:05.123456", Zone::kUTC, true, -62167078555, 123456000,
     "0000-01-02 15:04:05.123456 +0000 UTC", ""},
    {"StampMicro", "Jan  2 15:04:05.123456", Zone::kLocal, true, -62167081763, 123456000,
     "0000-01-02 15:04:05.123456 +0053 LMT", ""},
    {"StampMicro", "Jan  2 15:04:05.12345", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Jan  2 15:04:05.12345\" as \"Jan _2 15:04:05.000000\": cannot parse "
     "\".12345\" as \".000000\""},
    {"StampNano", "Jan  2 15:04:05.123456789", Zone::kUTC, true, -62167078555, 123456789,
     "0000-01-02 15:04:05.123456789 +0000 UTC", ""},
    {"StampNano", "Jan  2 15:04:05.123456789", Zone::kLocal, true, -62167081763, 123456789,
     "0000-01-02 15:04:05.123456789 +0053 LMT", ""},
    {"StampNano", "Jan  2 15:04:05.12345678", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Jan  2 15:04:05.12345678\" as \"Jan _2 15:04:05.000000000\": cannot parse "
     "\".12345678\" as \".000000000\""},
    {"NoSuch", "", Zone::kUTC, true, -62167219200, 0, "0000-01-01 00:00:00 +0000 UTC", ""},
    {"NoSuch", "", Zone::kLocal, true, -62167222408, 0, "0000-01-01 00:00:00 +0053 LMT", ""},
    {"NoSuch", "Jan  2 15:04:05", Zone::kUTC, false, 0, 0, "",
     "parsing time \"Jan  2 15:04:05\": extra text: \"Jan  2 15:04:05\""},
    {"Stamp", "", Zone::kUTC, false, 0, 0, "",
     "parsing time \"\" as \"Jan _2 15:04:05\": cannot parse \"\" as \"Jan\""},
    {"Stamp",
     "\"q\\\t\xc3\xa9"
     "",
     Zone::kUTC, false, 0, 0, "",
     "parsing time \"\\\"q\\\\\\x09\\xc3\\xa9\" as \"Jan _2 15:04:05\": cannot parse "
     "\"\\\"q\\\\\\x09\\xc3\\xa9\" as \"Jan\""},
    // GMT with an hour count is a fixed offset of that many hours.
    {"UnixDate", "Mon Jan  2 15:04:05 GMT+3 2006", Zone::kUTC, true, 1136203445, 0,
     "2006-01-02 15:04:05 +0300 GMT+3", ""},
    {"UnixDate", "Mon Jan  2 15:04:05 GMT-11 2006", Zone::kUTC, true, 1136253845, 0,
     "2006-01-02 15:04:05 -1100 GMT-11", ""},
};

TEST(TimeFormatTest, ParsesEveryLayoutLikeTheReference) {
  // Set before the loop and alive until the test ends, because the CET, CEST and LMT expectations
  // hold only with the host in Berlin. The kUTC rows need it too: RFC3339 +01:00 gets the name CET
  // from the host's zone.
  HostZone berlin("Europe/Berlin");
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name + " <" + c.text + "> " + (c.zone == Zone::kLocal ? "local" : "utc"));
    const platform::Result<Time> t = metrics::ParseTime(metrics::LayoutFor(c.name), c.text, c.zone);
    // An ASSERT, because the lines below read either the time or the error and must know which one
    // is there. It leaves the whole test, so later rows do not run after such a failure.
    ASSERT_EQ(t.ok(), c.ok) << t.error();
    if (!t) {
      EXPECT_EQ(t.error(), c.err);
      continue;
    }
    // All three are compared because the text alone can hide an error. Berlin's year 0 offset
    // prints as +0053, without its 28 seconds, so only the count of seconds shows whether 3208 or
    // 3180 was subtracted.
    EXPECT_EQ(t->UnixSec(), c.unix);
    EXPECT_EQ(t->Nanos(), c.nanos);
    EXPECT_EQ(t->String(), c.shown);
  }
}

// The seconds are a two-digit field like the others: a fraction standing where they belong
// leaves them missing and the stamp does not parse.
TEST(TimeFormatTest, MissingSecondsDoNotParse) {
  struct Case {
    std::string name;
    std::string text;
    // The quoted remainder shows how far the parse got: for "Jan  2 15:04:.5" all up to the second
    // colon is consumed, and ".5" is then held against the layout's 05. A comma is refused in the
    // same place as a point, and what follows the fraction, such as Z or the year, stays in the
    // remainder.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"Stamp", "Jan  2 15:04:.5",
       "parsing time \"Jan  2 15:04:.5\" as \"Jan _2 15:04:05\": cannot parse \".5\" as \"05\""},
      {"Stamp", "Jan  2 15:04:,5",
       "parsing time \"Jan  2 15:04:,5\" as \"Jan _2 15:04:05\": cannot parse \",5\" as \"05\""},
      {"RFC3339", "2006-01-02T15:04:.5Z",
       "parsing time \"2006-01-02T15:04:.5Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\".5Z\" as \"05\""},
      {"ANSIC", "Mon Jan  2 15:04:.123 2006",
       "parsing time \"Mon Jan  2 15:04:.123 2006\" as \"Mon Jan _2 15:04:05 2006\": cannot parse "
       "\".123 2006\" as \"05\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " <" + c.text + ">");
    // No HostZone is set here: each text stops at the seconds, before a zone would matter.
    const platform::Result<Time> t =
        metrics::ParseTime(metrics::LayoutFor(c.name), c.text, Zone::kUTC);
    // The text form is evaluated only if the parse wrongly succeeded, so t holds a time when it is
    // read.
    EXPECT_FALSE(t.ok()) << t->String();
    EXPECT_EQ(t.error(), c.err);
  }
}

TEST(TimeFormatTest, CoversAllSixteenLayouts) {
  std::set<std::string> tested;
  for (const ParseCase& c : kParseCases) {
    // Rows that fail do not count, as a layout covered only by errors would not be shown to parse.
    // NoSuch is left out because it is not in the map.
    if (c.ok && metrics::timeFormatMap().count(c.name)) tested.insert(c.name);
  }
  // Both sizes are needed. A layout added to the map breaks the first line; one whose last parsing
  // row was removed leaves the map at 16 but drops the set to 15.
  EXPECT_EQ(metrics::timeFormatMap().size(), 16u);
  EXPECT_EQ(tested.size(), 16u);
}

// LayoutFor matches the name exactly: other case or a space at either end makes it another name.
// An unknown name is not an error at this point; it turns up later, when ParseTime refuses a
// non-empty text as extra.
TEST(TimeFormatTest, NamesAreExactAndUnknownNamesGiveTheEmptyLayout) {
  EXPECT_EQ(metrics::LayoutFor("Stamp"), "Jan _2 15:04:05");
  EXPECT_EQ(metrics::LayoutFor("RFC3339"), "2006-01-02T15:04:05Z07:00");
  for (const std::string name : {"rfc3339", "", " Stamp", "Stamp "}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(metrics::LayoutFor(name), "");
  }
}

// Expected values are Go's time.Parse with TZ set to the case's zone (go1.19, tzdata 2025b).
TEST(TimeFormatTest, HostZoneAbbreviationsFollowTheHostZone) {
  // Each row reads one abbreviation under one host zone, since the same name can differ between
  // hosts: CEST is +0200 with the host in Berlin, but offset zero in New York.
  struct Case {
    // The host's zone for this row. UTC is included as a zone without local mean time, so LMT,
    // known to New York and Moscow, is an unknown name there.
    const char* tz;
    std::string text;
    // The clock reading less the offset found for the name. EST is -0500, so 15:04:05 is 20:04:05
    // UTC and 1136214245 + 18000 = 1136232245. Local mean time is kept to the second: in New York
    // it is 4:56:02 behind, so 1704207845 + 17762 = 1704225607.
    int64_t unix;
    // Printed by the host zone's rule at that instant, not by the name that was read. EWT in 2024
    // reads as -0400, giving 19:04:05 UTC, and New York then shows 14:04:05 -0500 EST. MSK in 1900
    // reads as +0300, giving 12:04:05 UTC, and comes out in the older MMT, whose 2:30:17 is
    // printed as +0230.
    std::string shown;
  };
  const std::vector<Case> cases = {
      // The zone's own names take their offsets, at that date or from another season.
      {"America/New_York", "Mon Jan  2 15:04:05 EST 2006", 1136232245,
       "2006-01-02 15:04:05 -0500 EST"},
      {"America/New_York", "Mon Jul  2 15:04:05 EDT 2006", 1151867045,
       "2006-07-02 15:04:05 -0400 EDT"},
      {"America/New_York", "Mon Jul  2 15:04:05 EST 2006", 1151870645,
       "2006-07-02 16:04:05 -0400 EDT"},
      {"America/New_York", "Mon Jul  2 15:04:05 EST 2024", 1719950645,
       "2024-07-02 16:04:05 -0400 EDT"},
      // Names the zone used only long ago keep the offset they had then.
      {"America/New_York", "Mon Jan  2 15:04:05 EWT 1943", -851921755,
       "1943-01-02 15:04:05 -0400 EWT"},
      {"America/New_York", "Mon Jan  2 15:04:05 EWT 2024", 1704222245,
       "2024-01-02 14:04:05 -0500 EST"},
      {"America/New_York", "Mon Jan  2 15:04:05 EPT 2024", 1704222245,
       "2024-01-02 14:04:05 -0500 EST"},
      {"America/New_York", "Mon Jan  2 15:04:05 LMT 2024", 1704225607,
       "2024-01-02 15:00:07 -0500 EST"},
      {"Europe/Moscow", "Mon Jan  2 15:04:05 MSD 2024", 1704193445,
       "2024-01-02 14:04:05 +0300 MSK"},
      {"Europe/Moscow", "Mon Jul  2 15:04:05 MSD 2006", 1151838245,
       "2006-07-02 15:04:05 +0400 MSD"},
      {"Europe/Moscow", "Mon Jan  2 15:04:05 LMT 2024", 1704198828,
       "2024-01-02 15:33:48 +0300 MSK"},
      {"Europe/Moscow", "Mon Jan  2 15:04:05 MMT 2024", 1704198828,
       "2024-01-02 15:33:48 +0300 MSK"},
      {"Europe/Moscow", "Mon Jan  2 15:04:05 MSK 1900", -2208858955,
       "1900-01-02 14:34:22 +0230 MMT"},
      // Names the host zone never used read as offset zero.
      {"America/New_York", "Mon Jul  2 15:04:05 CEST 2006", 1151852645,
       "2006-07-02 15:04:05 +0000 CEST"},
      {"America/New_York", "Mon Jan  2 15:04:05 MSD 2024", 1704207845,
       "2024-01-02 15:04:05 +0000 MSD"},
      {"Europe/Moscow", "Mon Jan  2 15:04:05 EWT 2024", 1704207845,
       "2024-01-02 15:04:05 +0000 EWT"},
      {"UTC", "Mon Jan  2 15:04:05 LMT 2024", 1704207845, "2024-01-02 15:04:05 +0000 LMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.text);
    // Made inside the loop so that each row runs under its own zone, and the object is gone before
    // the next row makes another.
    HostZone zone(c.tz);
    // UnixDate is used because its layout has an abbreviation field. The default zone is kUTC
    // throughout, so an offset such as -0500 can only have come from the name in the text and the
    // host zone.
    const platform::Result<Time> t =
        metrics::ParseTime(metrics::LayoutFor("UnixDate"), c.text, Zone::kUTC);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->UnixSec(), c.unix);
    EXPECT_EQ(t->String(), c.shown);
  }
}

}  // namespace
