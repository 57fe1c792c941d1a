#include "metrics/host/read_statusfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "metrics/host/path_error.h"
#include "metrics/params.h"

namespace metrics {

namespace {
helpers::GaugeHolder read_status = nullptr;

constexpr size_t kLineBuffer = 4096;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Up to one buffer's worth from the start of the file, stopping early at a line feed or the
// end of the file; nothing on a read error.
std::optional<std::string> ReadLineBuffer(int fd) {
  std::string buf;
  char chunk[kLineBuffer];
  while (buf.size() < kLineBuffer && buf.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, chunk, kLineBuffer - buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}
}  // namespace

std::optional<std::string> ReadFirstLine(const std::string& path, helpers::Logger& log) {
  // O_NONBLOCK keeps a FIFO without a writer from stalling the check.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    log.Error(helpers::Sprintln({"File open error :", PathErrorText("open", path, errno)}));
  }
  // A file that did not open reads as nothing too: both entries are logged.
  std::optional<std::string> read = fd.get() < 0 ? std::nullopt : ReadLineBuffer(fd.get());
  if (!read || read->empty()) {
    log.Error(helpers::Sprintln({"File read error"}));
    return std::nullopt;
  }
  std::string buf = std::move(*read);
  const size_t lf = buf.find('\n');
  if (lf != std::string::npos) {
    buf.resize(lf);
    if (!buf.empty() && buf.back() == '\r') buf.pop_back();
  } else if (buf.size() == kLineBuffer && buf.back() == '\r') {
    // A full buffer ending in a carriage return may be the first half of "\r\n".
    buf.pop_back();
  }
  return buf;
}

ReadStatusFile::ReadStatusFile(Test test, paramsReadStatusFile params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewReadStatusFile(const Test& test) {
  paramsReadStatusFile p;
  DecodeParamsOrLog(test.Params, "paramsReadStatusFile",
                    {{"component", &p.Component}, {"filepath", &p.Filepath}});
  return std::make_unique<ReadStatusFile>(test, std::move(p));
}

void ReadStatusFile::Init(const std::string& subsystem, const std::string& name_space) {
  read_status_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "read_status", "read_statusfile", read_status,
      {"metric_name", "metric_type", "component", "filepath", "content"},
      "Reads status file content");
}

// Every distinct first line keeps its own series: an earlier text stays at its last value.
void ReadStatusFile::Run(TickerTime /*tick*/) {
  const std::optional<std::string> line = ReadFirstLine(params_.Filepath, helpers::Logobj());
  const int status = line.has_value() ? 1 : 0;
  read_status_->Set(
      {test_.Name, test_.Type, params_.Component, params_.Filepath, line.value_or("")}, status);
  helpers::Logobj().Debug("read_statusfile",
                          {{"name", test_.Name}, {"type", test_.Type}, {"read_status", status}});
}

std::map<std::string, helpers::GaugeVec*> ReadStatusFile::Values() const {
  return {{"read_status", read_status_}};
}

const CheckDoc& ReadStatusFileDoc() {
  static const CheckDoc doc{
      .group = "status files",
      .summary = "publishes the first line of a status file as a label",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
              {"filepath", "path of the status file", "the open fails: 0"},
          },
      .gauges =
          {
              {"read_status",
               "1 with `content` = the first line when it was read; 0 with empty `content` when "
               "the file is missing or empty"},
          },
      .reads = "reads the first line of `filepath`",
      .notes =
          "Every distinct first line keeps its own series: an old text stays at 1 beside the new "
          "one.",
  };
  return doc;
}

}  // namespace metrics
