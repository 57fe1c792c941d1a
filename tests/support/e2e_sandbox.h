// The base of the tests that run the real binary: a private temporary directory and the few file
// and shell helpers they all use. Afterwards any copy of sleep the test started from its
// directory ("<dir>/sleeper") is killed and the directory removed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/process/command_runner.h"

namespace testing_support {

class E2ESandbox : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes <dir>/name (bytes as given) and returns its path.
  std::string Write(const std::string& name, const std::string& text, bool executable = false);
  std::string Read(const std::string& name) const;
  // An executable shell script at <dir>/name.
  std::string WriteScript(const std::string& name, const std::string& body);
  static helpers::CommandResult Shell(const std::string& script);
  // A command running a copy of sleep whose command line names this directory, so that any
  // left running can be found (Leftovers) and is killed afterwards.
  std::string Sleeper() const;
  std::string Leftovers() const;
  // The start of a script run inside a private namespace: loopback up, an empty /run and
  // /dev/log covered so no syslog answers (entries go to standard error), $d naming dir_.
  std::string NamespacePreamble() const;
  // Root, with unshare able to give a private mount and network namespace with loopback up.
  static bool CanUnshare();

  std::string dir_;
};

}  // namespace testing_support
