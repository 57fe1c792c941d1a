#include "exporter/test_builder.h"

#include <array>
#include <chrono>
#include <exception>
#include <thread>

#include "metrics/factories.h"

namespace exporter {
namespace {

// Problems about one test name it, so that a list of them reads on its own.
void AddName(Problem& p, const std::string& name) {
  for (const auto& field : p.fields) {
    if (field.first == "name") return;
  }
  p.fields.emplace_back("name", name);
}

// Collects the error-level entries logged on the thread that made it: a check's constructor
// logs the params it could not decode. Other threads (running checks during a reload) log on as
// usual and are not collected.
class ErrorCollector final : public helpers::LogHook {
 public:
  platform::Result<void> Fire(const helpers::Entry& entry,
                              const std::string& /*formatted*/) override {
    if (std::this_thread::get_id() == thread_ && entry.level <= helpers::Level::kError) {
      entries.push_back(entry);
    }
    return {};
  }
  std::vector<helpers::Entry> entries;  // written by the thread that made it only

 private:
  const std::thread::id thread_ = std::this_thread::get_id();
};

// The error-level entries either logger received from this thread while it is alive.
class CollectedErrors {
 public:
  CollectedErrors() {
    for (helpers::Logger* logger : Loggers()) logger->AddHook(hook_);
  }
  ~CollectedErrors() {
    for (helpers::Logger* logger : Loggers()) logger->RemoveHook(hook_);
  }
  CollectedErrors(const CollectedErrors&) = delete;
  CollectedErrors& operator=(const CollectedErrors&) = delete;

  std::vector<helpers::Entry>& entries() { return hook_->entries; }

 private:
  static std::array<helpers::Logger*, 2> Loggers() {
    return {&helpers::Logobj(), &helpers::DefaultLogger()};
  }
  std::shared_ptr<ErrorCollector> hook_ = std::make_shared<ErrorCollector>();
};

// What a check's constructor or Prepare threw, as the fatal entry start-up has always logged
// for it; a reload must not end the process over it.
Problem Thrown() {
  try {
    throw;
  } catch (const std::exception& e) {
    return MakeProblem(helpers::Level::kFatal, e.what());
  } catch (...) {
    return MakeProblem(helpers::Level::kFatal, "unknown exception");
  }
}

}  // namespace

Problem MakeProblem(helpers::Level level, std::string message, helpers::Fields fields) {
  return {std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
}

helpers::Fields TestFields(const metrics::Test& t) {
  return {
      {"name", t.Name}, {"description", t.Description}, {"type", t.Type}, {"frequency", t.Freq}};
}

std::optional<Problem> DuplicateName(const metrics::Test& test, std::set<std::string>* names) {
  if (names->insert(test.Name).second) return std::nullopt;
  return MakeProblem(helpers::Level::kFatal,
                     "Error parsing YAML file: duplicate metric name: " + test.Name);
}

Problem UnknownType(const metrics::Test& test) {
  return MakeProblem(helpers::Level::kFatal, "This test type is unknown", TestFields(test));
}

std::optional<Problem> BadFreq(const metrics::Test& test) {
  if (test.Freq > 0 && test.Freq <= kMaxFreqSeconds) return std::nullopt;
  return MakeProblem(helpers::Level::kFatal,
                     "Invalid test frequency: freq must be a whole number of seconds from 1 to " +
                         std::to_string(kMaxFreqSeconds),
                     TestFields(test));
}

std::optional<Problem> BadTimeout(const metrics::Test& test) {
  if (test.Timeout >= 0 && test.Timeout <= kMaxFreqSeconds) return std::nullopt;
  helpers::Fields fields = TestFields(test);
  fields.emplace_back("timeout", test.Timeout);
  return MakeProblem(helpers::Level::kFatal,
                     "Invalid test timeout: timeout must be a whole number of seconds from 0 (no "
                     "timeout) to " +
                         std::to_string(kMaxFreqSeconds),
                     std::move(fields));
}

const Problem* BuiltTest::Refusal() const {
  for (const Problem& p : problems) {
    if (p.level <= helpers::Level::kFatal) return &p;
  }
  return nullptr;
}

bool TestBuilder::MakeCheck(const metrics::Test& test, BuiltTest* built) {
  CollectedErrors errors;
  try {
    built->check = metrics::TypedMetric(test);
  } catch (...) {
    built->problems.push_back(Thrown());
    return false;
  }
  for (Problem& p : errors.entries()) {
    AddName(p, test.Name);
    built->problems.push_back(std::move(p));
  }
  if (built->check) return true;
  built->problems.push_back(UnknownType(test));
  return false;
}

void TestBuilder::PrepareCheck(const metrics::Test& test, BuiltTest* built) {
  platform::Result<void> prepared;
  try {
    prepared = built->check->Prepare();
  } catch (...) {
    built->problems.push_back(Thrown());  // start-up logs this one itself
    return;
  }
  if (prepared) return;
  built->unprepared = true;
  built->problems.push_back(MakeProblem(helpers::Level::kFatal, prepared.error()));
  AddName(built->problems.back(), test.Name);
}

BuiltTest TestBuilder::Build(const metrics::Test& test) {
  BuiltTest built;
  const bool all = !options_.first_problem_only;
  // Whether building goes on: it stops at a problem when only the first one is wanted.
  const auto fine = [&](std::optional<Problem> p) {
    if (!p) return true;
    built.problems.push_back(std::move(*p));
    return all;
  };
  if (!fine(DuplicateName(test, &names_))) return built;
  if (options_.creating && built.problems.empty()) options_.creating(test);
  const bool kept = options_.keep && options_.keep(test);
  if (!kept && !MakeCheck(test, &built) && !all) return built;
  if (!fine(BadFreq(test)) || !fine(BadTimeout(test))) return built;
  // Last, so that start-up's entries for the rules come first, as they always have.
  if (built.check) PrepareCheck(test, &built);
  return built;
}

}  // namespace exporter
