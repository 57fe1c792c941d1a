#include "exporter/status_page.h"

#include <cstdio>
#include <ctime>

namespace exporter {
namespace {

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

void Cell(std::string& out, const std::string& text) {
  out += "<td>";
  out += HtmlEscape(text);
  out += "</td>";
}

}  // namespace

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
      "<title>korrin-exporter</title>\n<style>\n"
      "body{font-family:sans-serif;margin:1em}table{border-collapse:collapse}"
      "th,td{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top}"
      "td.err{font-family:monospace;white-space:pre-wrap}\n"
      "</style>\n</head>\n<body>\n<h1>korrin-exporter</h1>\n"
      "<p><a href=\"/metrics\">Metrics</a></p>\n<p>Page generated at " +
      Rfc3339Utc(now) + "; " + std::to_string(tests.size()) +
      " tests.</p>\n<p id=\"pool\">Worker threads: " + std::to_string(pool.worker_threads) +
      "; commands running: " + std::to_string(pool.commands_running) + " (at most " +
      std::to_string(pool.command_limit) +
      " working at once).</p>\n<table "
      "id=\"tests\">\n<thead><tr><th>Name</th><th>Type</th><th>Period</th>"
      "<th>Last run</th><th>Last duration</th><th>Runs</th><th>Dropped ticks</th>"
      "<th>Timeouts</th><th>Last error</th></tr></thead>\n<tbody>\n";
  for (const TestStatus& t : tests) {
    out += "<tr>";
    Cell(out, t.name);
    Cell(out, t.type);
    Cell(out, std::to_string(t.freq) + "s" +
                  (t.timeout > 0 ? " (timeout " + std::to_string(t.timeout) + "s)" : ""));
    Cell(out, t.last_run ? Rfc3339Utc(*t.last_run) : "never");
    Cell(out, t.last_run ? Seconds(t.last_duration) : "");
    Cell(out, std::to_string(t.runs));
    Cell(out, std::to_string(t.dropped));
    Cell(out, std::to_string(t.timeouts));
    out += "<td class=\"err\">" + HtmlEscape(t.last_error) + "</td>";
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n</body>\n</html>\n";
  return out;
}

}  // namespace exporter
