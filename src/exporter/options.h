// What the command line sets for the run modes.
#pragma once

#include <string>

namespace exporter {

struct Options {
  bool debug = false;
  std::string config;
  std::string name_space = "korrin_exporter";
  std::string listen_address = ":2112";
  std::string web_config_file;   // TLS and basic authentication; empty: plain HTTP
  bool systemd_socket = false;   // serve on the sockets systemd passes, not on listen_address
  bool per_test_metrics = true;  // the five <ns>_test_* families
  bool strict_check = false;     // --check-config.strict: warnings fail the check too
};

}  // namespace exporter
