#pragma once

// For tests of code that writes into the working directory (logs/, the database
// file): a fresh temporary directory to run in, and the log files' text.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Makes a new directory the working directory; the old one comes back and the
// new one goes away on destruction.
class WorkDir {
 public:
  explicit WorkDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

 private:
  std::filesystem::path dir_, old_;
};

// A whole test binary in one WorkDir, with environment variables set first.
class WorkDirEnvironment : public ::testing::Environment {
 public:
  using Variables = std::vector<std::pair<std::string, std::string>>;
  WorkDirEnvironment(std::string prefix, Variables variables)
      : prefix_(std::move(prefix)), variables_(std::move(variables)) {}

  void SetUp() override {
    dir_.emplace(prefix_);
    for (const auto& [name, value] : variables_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::string prefix_;
  Variables variables_;
  std::optional<WorkDir> dir_;
};

// The text of the log file of `kind` under logs/; empty when there is none.
inline std::string ReadLog(const std::string& kind) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("logs", ec)) {
    if (e.path().filename().string().ends_with("-" + kind + ".log")) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
  }
  return "";
}

}  // namespace testsupport
