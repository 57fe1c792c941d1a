#include "metrics/host/file_dir_exist.h"

#include <sys/stat.h>

#include <cerrno>

#include "metrics/params.h"
#include "platform/log/log.h"

namespace metrics {

namespace {
helpers::GaugeHolder file_dir_exist = nullptr;

// Absent only when the system says the path does not exist: no such entry, or a component
// that is a file rather than a directory ("/etc/hostname/x"). A path we may not look into
// (permission denied on a parent) may well exist, so it counts as present.
bool ReportedAbsent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}
}  // namespace

FileDirExists::FileDirExists(Test test, paramsFileDirExists params)
    : test_(IdentityOf(std::move(test))), params_(std::move(params)) {}

std::unique_ptr<Metric> NewFileDirExists(const Test& test) {
  paramsFileDirExists p;
  DecodeParamsOrLog(test.Params, "paramsFileDirExists",
                    {{"component", &p.Component}, {"name", &p.Name}});
  return std::make_unique<FileDirExists>(test, std::move(p));
}

void FileDirExists::Init(const std::string& subsystem, const std::string& name_space) {
  file_dir_exist_ = helpers::RegisterGaugeVec(
      subsystem, name_space, "file_dir_exist", "file_dir_exist", file_dir_exist,
      {"metric_name", "metric_type", "component", "name"}, "Number of files");
}

void FileDirExists::Run(TickerTime /*tick*/) {
  const bool absent = ReportedAbsent(params_.Name);
  if (absent) {
    helpers::Logobj().Debug(
        "file_exist File/Dir does not exist",
        {{"name", test_.Name}, {"fileDirName", params_.Name}, {"FileDirNameExists", 0}});
  }
  const int exists = absent ? 0 : 1;
  file_dir_exist_->Set({test_.Name, test_.Type, params_.Component, params_.Name}, exists);
  helpers::Logobj().Debug("file_exist",
                          {{"name", test_.Name}, {"type", test_.Type}, {"FileDirName", exists}});
}

std::map<std::string, helpers::GaugeVec*> FileDirExists::Values() const {
  return {{"file_dir_exist", file_dir_exist_}};
}

const CheckDoc& FileDirExistsDoc() {
  static const CheckDoc doc{
      .group = "files",
      .summary = "whether a file or directory exists",
      .params =
          {
              {"component", "value of the `component` label", "empty label value"},
              {"name", "path of the file or directory", "the empty path never exists: 0"},
          },
      .gauges =
          {
              {"file_dir_exist",
               "1 unless the path is reported as not existing (a path below an unsearchable "
               "directory counts as existing), else 0"},
          },
      .reads = "the file's status (`stat`); no command",
      .notes = "",
  };
  return doc;
}

}  // namespace metrics
