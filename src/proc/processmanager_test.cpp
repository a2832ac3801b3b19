/*
 * Tests the /proc listing and the instance sweep against temporary directory trees built by
 * FakeProc, and also once against the real /proc and once against a forked child. Each test fills
 * a temporary root with numbered entries and stat lines made by Stat, then calls ListProcesses or
 * DeleteOtherInstances on that root. The sweep's kill function is a lambda that only records pids,
 * except in the last test, which passes KillProcess and reaps the child to see how it died.
 */
#include "proc/processmanager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/log_capture.h"
#include "testsupport/process.h"

namespace pylonex::proc {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A /proc-style tree: one directory per entry with an optional stat file.
class FakeProc {
 public:
  // The entry directory is created even without stat text, so a numbered entry with no stat file
  // stands for a process that ended between the listing and the read.
  void Add(const std::string& entry, const std::optional<std::string>& stat) {
    std::string dir = root_.Join(entry);
    ::mkdir(dir.c_str(), 0755);
    if (stat) testsupport::WriteFile(dir + "/stat", *stat);
  }
  std::string root() const { return root_.path(); }

 private:
  testsupport::TempDir root_;
};

// Builds a line in the kernel's stat layout: pid, name in parentheses, state, then the parent id
// as the fourth field, which ListProcesses reads back as PPid.
std::string Stat(int pid, const std::string& name, int ppid = 1) {
  return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " 100 100 0 -1 4194560 0 0 0 0\n";
}

TEST(ProcessManagerTest, ListsProcessesFromStatFiles) {
  FakeProc proc;
  proc.Add("1", Stat(1, "init", 0));
  proc.Add("42", Stat(42, "a (x", 7));            // the name ends at the first ")"
  proc.Add("43", Stat(43, "b) x", 7));            // ...so the rest may not parse: left out
  // A leading zero is accepted: the name starts with a digit and is decimal, and the process
  // appears as 77.
  proc.Add("0077", Stat(77, "lead zero"));
  // These three are left out: "self" and "12x" are not decimal numbers, and the last is too large
  // for a pid.
  proc.Add("self", Stat(5, "not a pid"));
  proc.Add("12x", Stat(12, "not a pid"));
  proc.Add("99999999999999", Stat(1, "too big"));
  proc.Add("50", std::nullopt);                     // ended during the listing
  proc.Add("51", "51 no parentheses S 1\n");        // unparsable
  proc.Add("52", "52 (cut");                        // unparsable
  // A plain file at the root is not a process entry and must not appear in the listing.
  testsupport::WriteFile(proc.root() + "/uptime", "1.0 2.0\n");

  types::Result<std::vector<Process>> listed = ListProcesses(proc.root());
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  std::vector<std::tuple<int, int, std::string>> got;
  for (const Process& p : listed.value()) got.emplace_back(p.Pid, p.PPid, p.Executable);
  // The comparison is unordered because the listing follows directory order, which the filesystem
  // does not fix.
  EXPECT_THAT(got, UnorderedElementsAre(std::tuple{1, 0, "init"}, std::tuple{42, 7, "a (x"},
                                        std::tuple{77, 1, "lead zero"}));
}

TEST(ProcessManagerTest, ListsTheRealProcessTable) {
  types::Result<std::vector<Process>> listed = ListProcesses("/proc");
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // Against the live /proc, the test process must find itself with its real parent id.
  auto self = std::find_if(listed->begin(), listed->end(), [](const Process& p) { return p.Pid == ::getpid(); });
  ASSERT_NE(self, listed->end());
  EXPECT_EQ(self->PPid, ::getppid());
  // The kernel cuts the command name at 15 characters, hence the substr; "proc_test" is shorter
  // and stays whole.
  EXPECT_EQ(self->Executable, std::string("proc_test").substr(0, 15));
}

TEST(ProcessManagerTest, SweepKillsEveryOtherInstance) {
  FakeProc proc;
  // Matching is a case-insensitive substring test on the short name, so upper, lower and mixed
  // case all count, while a name lacking the word is missed even if it is the same program.
  proc.Add("100", Stat(100, "PYLONEX-NODE"));
  proc.Add("101", Stat(101, "pylonex-node"));
  proc.Add("102", Stat(102, "xPyLoNeXtool"));   // an unrelated program with the word
  proc.Add("200", Stat(200, "agent-login"));    // a copy of the node without the word
  proc.Add("201", Stat(201, "bash"));
  proc.Add("300", Stat(300, "pylonex-node"));   // the sweeping process itself

  testsupport::LogCapture logs;
  std::vector<int> killed;
  // Pid 300 also carries a matching name; it must be skipped and logged, which leaves 100, 101 and
  // 102.
  DeleteOtherInstances(proc.root(), 300, [&](int pid) { killed.push_back(pid); });
  EXPECT_THAT(killed, UnorderedElementsAre(100, 101, 102));

  EXPECT_TRUE(logs.Has(log::Level::kTrace, "Current ProcId 300"));
  EXPECT_TRUE(logs.Has(log::Level::kTrace, "Getting process list"));
  EXPECT_TRUE(logs.Has(log::Level::kTrace, "Found this process' pid, skip this"));
  // The count leaves out the sweeping process: three of the four matching names.
  EXPECT_TRUE(logs.Has(log::Level::kTrace, "Number of running pylonex processes: 3"));
  for (int pid : {100, 101, 102}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(logs.Has(log::Level::kDebug, "Found a running pylonex process with pid " + std::to_string(pid)));
    EXPECT_TRUE(logs.Has(log::Level::kDebug, "Killed process with ID " + std::to_string(pid)));
  }
}

TEST(ProcessManagerTest, SweepWithoutOthersOrWithoutProcSendsNothing) {
  {
    FakeProc proc;
    proc.Add("200", Stat(200, "agent-login"));
    testsupport::LogCapture logs;
    std::vector<int> killed;
    // Pid 1 is absent from this tree and nothing matches; the count line is still logged, with 0.
    DeleteOtherInstances(proc.root(), 1, [&](int pid) { killed.push_back(pid); });
    EXPECT_TRUE(killed.empty());
    EXPECT_TRUE(logs.Has(log::Level::kTrace, "Number of running pylonex processes: 0"));
  }
  {
    testsupport::LogCapture logs;
    std::vector<int> killed;
    // A root that cannot be listed makes ListProcesses fail; the sweep logs the error and sends
    // nothing.
    DeleteOtherInstances("/nonexistent/proc", 1, [&](int pid) { killed.push_back(pid); });
    EXPECT_TRUE(killed.empty());
    int errors = 0;
    for (const auto& line : logs.Lines()) {
      if (line.level == log::Level::kError) {
        ++errors;
        EXPECT_EQ(line.text, "open /nonexistent/proc: No such file or directory");
      }
    }
    EXPECT_EQ(errors, 2);  // where it happened, and by the sweep
  }
}

TEST(ProcessManagerTest, KillProcessEndsTheListedProcess) {
  // The child blocks in pause until a signal arrives, so only the sweep can end it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  FakeProc proc;
  // The fake entry gives the real child pid a matching name, so KillProcess signals a live
  // process.
  proc.Add(std::to_string(child), Stat(child, "Pylonex-Node"));
  DeleteOtherInstances(proc.root(), static_cast<int>(::getpid()), KillProcess);

  int status = 0;
  pid_t r = 0;
  for (int i = 0; i < 500 && r == 0; ++i) {  // at most 5 s
    r = ::waitpid(child, &status, WNOHANG);
    if (r == 0) ::usleep(10000);
  }
  // If the child still runs after the wait, it is killed and reaped here so that the test leaves
  // no stray process.
  if (r == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the process was not killed";
  }
  // WIFSIGNALED together with WTERMSIG equal to SIGKILL shows that the child died of the signal
  // rather than by exiting.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace pylonex::proc
