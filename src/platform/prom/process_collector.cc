#include "platform/prom/process_collector.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/prom/text_format.h"

namespace helpers {

namespace {

struct ProcStat {
  double cpu_seconds = 0;
  double start_time = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
};

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

ProcStat ReadProcStat() {
  ProcStat st;
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold spaces; the fields after it are plain numbers.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  for (std::string tok; rest >> tok;) f.push_back(tok);
  // f[0] is field 3 (state): utime=14, stime=15, starttime=22, vsize=23, rss=24.
  if (f.size() < 22) return st;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  st.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  st.start_time = BootTime() + std::stod(f[19]) / ticks;
  st.virtual_bytes = std::stod(f[20]);
  st.resident_bytes = std::stod(f[21]) * page;
  return st;
}

double CountOpenFds() {
  // Since Linux 6.2 the size of /proc/self/fd is the number of open descriptors, which spares a
  // scrape walking the directory (about a millisecond with a few thousand connections open).
  struct stat st {};
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return static_cast<double>(st.st_size);
  double n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // This DIR handle is ours alone, so readdir is safe here.
    while (const dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    n -= 1;  // the directory handle itself
  }
  return n;
}

// Reads a "Max ..." row of /proc/self/limits; returns the soft limit, -1 when unlimited.
double SoftLimit(const std::string& row) {
  std::ifstream in("/proc/self/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(row, 0) == 0) {
      std::istringstream fields(line.substr(row.size()));
      std::string soft;
      fields >> soft;
      if (soft == "unlimited") return -1;
      try {
        return std::stod(soft);
      } catch (...) {
        return 0;
      }
    }
  }
  return 0;
}

void WriteSimple(std::string& out, const char* name, const char* help, const char* type,
                 double value) {
  AppendFamilyHeader(out, name, help, type);
  out += name;
  out.push_back(' ');
  AppendValue(out, value);
  out.push_back('\n');
}

}  // namespace

void RegisterProcessCollector(Registry& registry) {
  const std::vector<DynamicFamily> families = {
      {"process_cpu_seconds_total",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_cpu_seconds_total",
                     "Total user and system CPU time spent in seconds.", "counter",
                     ReadProcStat().cpu_seconds);
       }},
      {"process_max_fds",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge",
                     SoftLimit("Max open files"));
       }},
      {"process_open_fds",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_open_fds", "Number of open file descriptors.", "gauge",
                     CountOpenFds());
       }},
      {"process_resident_memory_bytes",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                     "gauge", ReadProcStat().resident_bytes);
       }},
      {"process_start_time_seconds",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_start_time_seconds",
                     "Start time of the process since unix epoch in seconds.", "gauge",
                     ReadProcStat().start_time);
       }},
      {"process_virtual_memory_bytes",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
                     ReadProcStat().virtual_bytes);
       }},
      {"process_virtual_memory_max_bytes",
       [](std::string& out, std::vector<size_t>* /*cuts*/) {
         WriteSimple(out, "process_virtual_memory_max_bytes",
                     "Maximum amount of virtual memory available in bytes.", "gauge",
                     SoftLimit("Max address space"));
       }},
  };
  // Valid fixed names: only a second call can be refused, and it changes nothing.
  for (const auto& f : families) static_cast<void>(registry.RegisterDynamic(f));
}

}  // namespace helpers
