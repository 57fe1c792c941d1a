// The page at "/": one row per configured test with its run statistics and last error.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "exporter/self_metrics.h"

namespace exporter {

// The pool that runs the tests, as its two self-metrics show it.
struct PoolStatus {
  size_t worker_threads = 0;
  size_t commands_running = 0;
  size_t command_limit = 0;  // commands working at once, at most
};

// A self-contained HTML page (no scripts, no outside resources). now stamps the page.
std::string RenderStatusPage(const std::vector<TestStatus>& tests,
                             std::chrono::system_clock::time_point now,
                             const PoolStatus& pool = {});

// Escapes text for HTML element content and attribute values.
std::string HtmlEscape(const std::string& text);

}  // namespace exporter
