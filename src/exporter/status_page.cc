/*
 * Builds the status page as one string, with helpers that append to or return pieces of markup.
 * The page function writes the head, the summary and the table header, then has one row appended
 * per test in the order given. Text taken from a test is escaped as its cell is built, since the
 * cell writer inserts what it gets unchanged. Nothing is kept between calls.
 */
#include "exporter/status_page.h"

#include <cstdio>
#include <ctime>

namespace exporter {
namespace {

// Narrow screens get one block per test, each cell on a line of its own under its heading, so a
// phone never scrolls sideways; long words (paths, label values) break anywhere rather than
// widen the page; time stamps never break.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:1em}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top;"
    "overflow-wrap:anywhere}"
    "td.time{white-space:nowrap;overflow-wrap:normal}"
    "td.err,td.series{font-family:monospace;white-space:pre-wrap}"
    "td.series div+div{margin-top:2px}"
    "@media (max-width:50em){"
    "table,tbody,tr,td{display:block}thead{display:none}"
    "tr{border:1px solid #ccc;margin:0 0 .6em}td{border:0}"
    "td::before{content:attr(data-label) \": \";font-family:sans-serif;font-weight:bold}}";

// The position here is the column number Row passes to Cell, so the order must match the cells.
// The same texts fill the table header and each cell's data-label.
constexpr const char* kHeadings[] = {"Name",          "Type",      "Period",        "Last run",
                                     "Last duration", "Runs",      "Dropped ticks", "Timeouts",
                                     "Series",        "Last error"};

// Whole seconds in UTC: the epoch itself gives "1970-01-01T00:00:00Z", 20 characters, which fits
// buf with its terminator.
std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fs", s);
  return buf;
}

// A cell holding html (already escaped), under the heading at `column`.
void Cell(std::string& out, size_t column, const std::string& html, const char* css_class = "") {
  out += "<td";
  if (*css_class != '\0') out += std::string(" class=\"") + css_class + "\"";
  // The stylesheet prints data-label before the cell on narrow screens, where the header row is
  // hidden. Headings go in unescaped, so they must stay free of quotes and markup characters.
  out += std::string(" data-label=\"") + kHeadings[column] + "\">" + html + "</td>";
}

// One line per series in the exposition's own form, without the labels the row already shows.
std::string SeriesHtml(const std::vector<SeriesRow>& series) {
  std::string html;
  for (const SeriesRow& s : series) {
    // Family up, labels a="b" and value 1 read up{a="b"} 1; without labels the braces go too.
    // Escaping follows on the whole line, since label values carry quotes.
    const std::string text =
        s.family + (s.labels.empty() ? "" : "{" + s.labels + "}") + " " + s.value;
    html += "<div>" + HtmlEscape(text) + "</div>";
  }
  return html;
}

void Row(std::string& out, const TestStatus& t) {
  out += "<tr>";
  Cell(out, 0, HtmlEscape(t.name));
  Cell(out, 1, HtmlEscape(t.type));
  // A freq of 30 with a timeout of 5 shows "30s (timeout 5s)"; a timeout of 0 means none and shows
  // only "30s".
  Cell(out, 2,
       std::to_string(t.freq) + "s" +
           (t.timeout > 0 ? " (timeout " + std::to_string(t.timeout) + "s)" : ""));
  Cell(out, 3, t.last_run ? Rfc3339Utc(*t.last_run) : "never", "time");
  // Left blank until there has been a run, so that no zero duration is shown as if measured.
  Cell(out, 4, t.last_run ? Seconds(t.last_duration) : "");
  Cell(out, 5, std::to_string(t.runs));
  Cell(out, 6, std::to_string(t.dropped));
  Cell(out, 7, std::to_string(t.timeouts));
  Cell(out, 8, SeriesHtml(t.series), "series");
  Cell(out, 9, HtmlEscape(t.last_error), "err");
  out += "</tr>\n";
}

}  // namespace

// Goes over the source once and writes to a separate string, so the ampersands it inserts are not
// escaped again: a<b becomes a&lt;b. Other bytes are copied as they are, which keeps UTF-8
// sequences whole.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string RenderStatusPage(const std::vector<TestStatus>& tests,
                             std::chrono::system_clock::time_point now, const PoolStatus& pool) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>korrin-exporter</title>\n<style>\n";
  out += kStyle;
  out +=
      "\n</style>\n</head>\n<body>\n<h1>korrin-exporter</h1>\n"
      "<p><a href=\"/metrics\">Metrics</a></p>\n<p>Page generated at " +
      Rfc3339Utc(now) + "; " + std::to_string(tests.size()) +
      " tests.</p>\n<p id=\"pool\">Worker threads: " + std::to_string(pool.worker_threads) +
      "; commands running: " + std::to_string(pool.commands_running) + " (at most " +
      std::to_string(pool.command_limit) +
      " working at once).</p>\n<table id=\"tests\">\n<thead><tr>";
  for (const char* heading : kHeadings) out += std::string("<th>") + heading + "</th>";
  out += "</tr></thead>\n<tbody>\n";
  // With no tests the body stays empty, and the page is still complete.
  for (const TestStatus& t : tests) Row(out, t);
  out += "</tbody>\n</table>\n</body>\n</html>\n";
  return out;
}

}  // namespace exporter
