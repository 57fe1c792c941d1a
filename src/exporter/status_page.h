// The page at "/": one row per configured test with its run statistics and last error.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "exporter/self_metrics.h"

namespace exporter {

// A self-contained HTML page (no scripts, no outside resources). now stamps the page.
std::string RenderStatusPage(const std::vector<TestStatus>& tests,
                             std::chrono::system_clock::time_point now);

// Escapes text for HTML element content and attribute values.
std::string HtmlEscape(const std::string& text);

}  // namespace exporter
