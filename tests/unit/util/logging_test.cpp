// The logging module writes into logs/ under the working directory: each test runs in
// a fresh temporary directory.
#include "util/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "unit/work_dir.hpp"

namespace {

class LoggingTest : public ::testing::Test {
 protected:
  // ReadLog returns the first file under logs/ whose name ends in -<kind>.log. It returns empty
  // text when there is none, so a missing file and an empty file look the same.
  static std::string read(const std::string& kind) { return testsupport::ReadLog(kind); }
  testsupport::WorkDir dir_{"trellis-log"};
};

// "[2026-12-14 09:05:03.042] [LEVEL] [file.cpp:123] message\n"
void expectLine(const std::string& line, const std::string& level, const std::string& rest) {
  // The offsets follow the sample line above: 0 is the opening bracket, 5 the dash after the year,
  // 11 the space before the time and 20 the dot before milliseconds. At 24, "] [" starts and the
  // level begins at 27.
  ASSERT_GE(line.size(), 26u);
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line[5], '-');
  EXPECT_EQ(line[11], ' ');
  EXPECT_EQ(line[20], '.');
  EXPECT_EQ(line.substr(24, 3 + level.size()), "] [" + level);
  // The remainder starts at the bracket that closes the level, so callers pass rest beginning with
  // ']'.
  EXPECT_EQ(line.substr(27 + level.size()), rest);
}

}  // namespace

TEST_F(LoggingTest, LineFormatLocationAndContext) {
  auto base = logging::InitializeBase("info");
  ASSERT_TRUE(base);
  logging::LevelLogger info(logging::kInfo, *base);
  // The recorded line is that of the Log call just below. This checks that the location logged is
  // the caller's line, and LogWithContext on the following line must report line + 1.
  const int line = __LINE__ + 1;
  info.Log("user {} has {} roles", "alice", 2);
  info.LogWithContext("AUTH", "ok {}", 1);
  std::istringstream lines(read("info"));
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  expectLine(first, "INFO",
             "] [logging_test.cpp:" + std::to_string(line) + "] user alice has 2 roles");
  expectLine(second, "INFO", "] [logging_test.cpp:" + std::to_string(line + 1) + "] [AUTH] ok 1");
  EXPECT_TRUE(std::filesystem::exists("logs"));
  // Only the permission bits are compared, and the logs directory is expected at mode 0755.
  EXPECT_EQ(std::filesystem::status("logs").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

TEST_F(LoggingTest, ExistingFilesAreAppendedAndMultilineMessagesKept) {
  {
    auto a = logging::InitializeBase("warn");
    ASSERT_TRUE(a);
    (*a)->Log(logging::kWarn, {"x.cpp", 1}, "first");
  }
  auto b = logging::InitializeBase("warn");
  ASSERT_TRUE(b);
  (*b)->Log(logging::kWarn, {"x.cpp", 2}, "second\nStack Trace:\nframe");
  const std::string text = read("warn");
  EXPECT_NE(text.find("[x.cpp:1] first\n"), std::string::npos);
  EXPECT_NE(text.find("[x.cpp:2] second\nStack Trace:\nframe\n"), std::string::npos);
  // Embedded newlines are kept verbatim, and the record ends with a single newline after its last
  // line.
  EXPECT_TRUE(text.ends_with("frame\n"));
}

TEST_F(LoggingTest, ClosedLoggerWritesNothingAndPanicRaises) {
  auto base = logging::InitializeBase("error");
  ASSERT_TRUE(base);
  logging::ErrorLogger error(*base);
  const util::Error cause("disk full");
  error.LogError(&cause, "saving");
  // Without a message the cause is written after "Error: ". With a null cause, as on the next
  // line, nothing is written at all.
  error.LogError(&cause);
  error.LogError(nullptr, "ignored");
  // LogFatal both writes a FATAL record and throws PanicError.
  EXPECT_THROW(error.LogFatal("cannot continue"), logging::PanicError);
  ASSERT_TRUE((*base)->Close());
  // The ErrorLogger still refers to the closed base, and its calls after Close leave no text.
  error.LogError(&cause, "after close");
  const std::string text = read("error");
  EXPECT_NE(text.find("] saving: disk full\n"), std::string::npos);
  EXPECT_NE(text.find("] Error: disk full\n"), std::string::npos);
  EXPECT_NE(text.find("] [FATAL] cannot continue\n"), std::string::npos);
  EXPECT_EQ(text.find("ignored"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
}

TEST_F(LoggingTest, RecoverAndLogRecordsAndRethrows) {
  // A null exception pointer returns normally yet still creates logs/.
  logging::RecoverAndLog(nullptr);
  EXPECT_TRUE(std::filesystem::exists("logs"));
  EXPECT_EQ(read("panic"), "") << "no failure in flight: the file exists but stays empty";
  const auto failure = std::make_exception_ptr(logging::PanicError("db down"));
  // Given a captured exception, the message is recorded at PANIC level followed by a stack trace,
  // and the exception is thrown again.
  EXPECT_THROW(logging::RecoverAndLog(failure), logging::PanicError);
  const std::string text = read("panic");
  EXPECT_NE(text.find("[PANIC]"), std::string::npos);
  EXPECT_NE(text.find("Recovered from panic: db down\nStack Trace:\n"), std::string::npos);
}

TEST(StackTrace, IsCutToTheLimit) {
  // Only an upper bound is checked, because fewer frames than the limit may exist.
  EXPECT_LE(logging::StackTrace(10).size(), 10u);
}
