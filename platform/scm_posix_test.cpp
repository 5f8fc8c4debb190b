/*
 * Exercises the posix emulation of the service manager, the registry and the event log with real
 * processes and files, checking results both through the API and in the JSON left under the test's
 * root folder. In a typical service test a definition is created, ScmStartService returns once the
 * program has been executed, the service reports its own state to status.json, and controls reach
 * it over its socket. Those steps happen in other processes, so the tests wait for a state, or for
 * the supervisor to be gone, before they look further. A base::Error converts to true when it
 * holds a failure, so ASSERT_FALSE around a call means that the call succeeded.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/emulation_posix.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/syserror.h"
#include "tests/svchelper/emulation_fixture.h"

namespace agent::platform {
namespace {

using agent::testing::ReadAll;
using agent::testing::StateOf;
using agent::testing::TestServiceProgram;
using agent::testing::WaitUntil;

// Turns the history in events.jsonl, one JSON object per line, into short strings that compare as
// a list: a STOPPED record with exit code 1067 becomes "STOPPED/1067". A line that does not parse
// or lacks a field throws, which fails the test.
std::vector<std::string> EventStates(const std::string& dir) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(dir + "/events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    out.push_back(nlohmann::json::parse(line)["state"].get<std::string>() + "/" +
                  std::to_string(nlohmann::json::parse(line)["win32_exit_code"].get<int>()));
  }
  return out;
}

// Adds nothing to the fixture; the separate name gives these tests a suite of their own to filter
// by.
class ScmTest : public agent::testing::EmulationTest {};

TEST_F(ScmTest, ServiceLifecycle) {
  ASSERT_FALSE(ScmCreateService({.name = "Test Svc", .display_name = "Test", .command = {TestServiceProgram(), "plain"}}));
  // The second definition is valid in itself, so the refusal comes from the service.json that the
  // first call wrote.
  EXPECT_EQ(SystemErrorCode(ScmCreateService({.name = "Test Svc", .command = {"/bin/true"}})), kErrorServiceExists);
  // No supervisor has ever held the lock of this service, so CurrentStatus answers STOPPED
  // whatever is on record.
  auto q = ScmQueryStatus("Test Svc");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->State, kServiceStopped);
  EXPECT_EQ(SystemErrorCode(ScmControlService("Test Svc", kControlStop).error()), kErrorServiceNotActive);

  base::Error start_err = ScmStartService("Test Svc");
  ASSERT_FALSE(start_err) << start_err.Text();
  // ScmStartService returns when exec has succeeded, with START_PENDING on record. RUNNING comes
  // later from the service itself, so it has to be waited for.
  ASSERT_TRUE(WaitUntil([] { return StateOf("Test Svc") == kServiceRunning; }));
  // The supervisor holds the lock and the recorded state is not STOPPED, so this is refused at
  // once, without the retries given to a service that is ending.
  EXPECT_EQ(SystemErrorCode(ScmStartService("Test Svc")), kErrorServiceAlreadyRunning);
  auto status = nlohmann::json::parse(ReadAll(ServiceDir("Test Svc") + "/status.json"));
  EXPECT_EQ(status["state"], "RUNNING");
  EXPECT_GT(status["pid"].get<int>(), 0);
  // ScmControlService tests this mask before it connects: without the stop bit, the Stop control
  // below would be refused and never sent.
  EXPECT_EQ(status["accepted"], kAcceptStop);
  for (const char* key : {"win32_exit_code", "service_exit_code", "checkpoint", "wait_hint_ms", "updated"}) {
    EXPECT_TRUE(status.contains(key)) << key;
  }

  // Interrogate needs no accept bit. The reply is the content of status.json once the handler has
  // reported something, or after the 250 ms grace if it reports nothing.
  auto interrogated = ScmControlService("Test Svc", kControlInterrogate);
  ASSERT_TRUE(interrogated.ok()) << interrogated.error().Text();
  EXPECT_EQ(interrogated->State, kServiceRunning);

  auto stopping = ScmControlService("Test Svc", kControlStop);
  ASSERT_TRUE(stopping.ok()) << stopping.error().Text();
  // Both states are right: the dispatcher reads status.json for its reply after the handler's next
  // report, and by then the service may have gone on to STOPPED.
  EXPECT_TRUE(stopping->State == kServiceStopPending || stopping->State == kServiceStopped);
  ASSERT_TRUE(WaitUntil([] { return StateOf("Test Svc") == kServiceStopped; }));
  EXPECT_EQ(ScmQueryStatus("Test Svc")->Win32ExitCode, 0u);
  // The whole history must match, so a repeated RUNNING from the Interrogate or a second STOPPED
  // would fail here.
  EXPECT_EQ(EventStates(ServiceDir("Test Svc")),
            (std::vector<std::string>{"START_PENDING/0", "RUNNING/0", "STOP_PENDING/0", "STOPPED/0"}));

  // Started again once the old process is gone.
  ASSERT_FALSE(ScmStartService("Test Svc"));
  ASSERT_TRUE(WaitUntil([] { return StateOf("Test Svc") == kServiceRunning; }));
  ASSERT_TRUE(ScmControlService("Test Svc", kControlStop).ok());
  // STOPPED is not enough here: ScmDeleteService removes the folder itself only when the
  // supervisor's lock is free, and otherwise leaves that to the supervisor, so the exists check
  // below could still find it.
  ASSERT_TRUE(WaitUntil([&] { return agent::testing::SupervisorGone(ServiceDir("Test Svc")); }));

  ASSERT_FALSE(ScmDeleteService("Test Svc"));
  EXPECT_FALSE(std::filesystem::exists(ServiceDir("Test Svc")));
  // All four calls run while the list is built. Each checks for service.json first, so they agree
  // on the error although the folder is gone.
  for (const base::Error& err : {ScmQueryStatus("Test Svc").error(), ScmStartService("Test Svc"),
                                 ScmDeleteService("Test Svc"), ScmControlService("Test Svc", 4).error()}) {
    EXPECT_EQ(SystemErrorCode(err), kErrorServiceDoesNotExist);
    EXPECT_EQ(err.Text(), "The specified service does not exist as an installed service.");
  }
}

// As the manager does, a start after STOPPED succeeds while the old process is still ending, here
// for longer than a sanitized process takes to end on a loaded machine.
TEST_F(ScmTest, AStartAfterStoppedWaitsForTheOldProcessToEnd) {
  ASSERT_FALSE(ScmCreateService({.name = "slow", .command = {TestServiceProgram(), "slow-exit", "6"}}));
  ASSERT_FALSE(ScmStartService("slow"));
  ASSERT_TRUE(WaitUntil([] { return StateOf("slow") == kServiceRunning; }));
  ASSERT_TRUE(ScmControlService("slow", kControlStop).ok());
  ASSERT_TRUE(WaitUntil([] { return StateOf("slow") == kServiceStopped; }));
  // Proves that the old supervisor still holds the lock. Without this the start below might get
  // the lock at its first try and the wait would go untested.
  ASSERT_TRUE(emulation::SupervisorAlive(ServiceDir("slow")));

  // The first flock fails, but STOPPED is on record, so ScmStartService tries again every 20 ms
  // instead of answering kErrorServiceAlreadyRunning at once.
  base::Error err = ScmStartService("slow");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(WaitUntil([] { return StateOf("slow") == kServiceRunning; }));
  ASSERT_TRUE(ScmControlService("slow", kControlStop).ok());
  // The second instance is as slow to end as the first, hence the longer limit.
  EXPECT_TRUE(WaitUntil([&] { return agent::testing::SupervisorGone(ServiceDir("slow")); }, std::chrono::seconds(30)));
}

// Covers the two ways a service ends without a word from its own dispatcher: the program runs and
// exits, or it cannot be executed at all. In both the supervisor writes the final status.
TEST_F(ScmTest, ProcessEndingWithoutReportingIsAborted) {
  ASSERT_FALSE(ScmCreateService({.name = "quits", .command = {"/bin/sh", "-c", "exit 3"}}));
  ASSERT_FALSE(ScmStartService("quits"));
  // Once the supervisor is gone its last record is written, so status and events can be read
  // without a race.
  ASSERT_TRUE(WaitUntil([&] { return agent::testing::SupervisorGone(ServiceDir("quits")); }));
  auto s = ScmQueryStatus("quits");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->State, kServiceStopped);
  // The shell's own exit code 3 is not passed on: a process that ends without reporting STOPPED is
  // recorded as kErrorProcessAborted, which is the 1067 in the event below.
  EXPECT_EQ(s->Win32ExitCode, kErrorProcessAborted);
  EXPECT_EQ(EventStates(ServiceDir("quits")), (std::vector<std::string>{"START_PENDING/0", "STOPPED/1067"}));

  ASSERT_FALSE(ScmCreateService({.name = "missing", .command = {"/nonexistent/program"}}));
  // The fork succeeds and exec fails: the child sends ENOENT through the exec_err pipe, the
  // supervisor maps it to kErrorFileNotFound, and the report pipe brings it back as the result of
  // the start.
  base::Error err = ScmStartService("missing");
  EXPECT_EQ(SystemErrorCode(err), kErrorFileNotFound);
  // No wait is needed, since the supervisor records STOPPED before it reports the error to the
  // starter.
  EXPECT_EQ(StateOf("missing"), kServiceStopped);
}

TEST_F(ScmTest, TerminateEndsTheServiceProcessEvenAFrozenOne) {
  EXPECT_EQ(SystemErrorCode(ScmTerminateServiceProcess("absent").error()), kErrorServiceDoesNotExist);
  ASSERT_FALSE(ScmCreateService({.name = "frozen", .command = {TestServiceProgram(), "plain"}}));
  EXPECT_EQ(SystemErrorCode(ScmTerminateServiceProcess("frozen").error()), kErrorServiceNotActive);
  ASSERT_FALSE(ScmStartService("frozen"));
  ASSERT_TRUE(WaitUntil([] { return StateOf("frozen") == kServiceRunning; }));
  // Taken while the service runs, because a stopped status carries no process id.
  const uint32_t pid = ScmQueryStatus("frozen")->ProcessId;
  // SIGSTOP can be neither caught nor ignored, so the service's control thread stands still and
  // could not answer a Stop control.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);

  auto ended = ScmTerminateServiceProcess("frozen");
  ASSERT_TRUE(ended.ok()) << ended.error().Text();
  EXPECT_EQ(*ended, pid);
  ASSERT_TRUE(WaitUntil([] { return StateOf("frozen") == kServiceStopped; }));
  // The frozen process had no chance to report STOPPED, so the supervisor recorded the end for it.
  EXPECT_EQ(ScmQueryStatus("frozen")->Win32ExitCode, kErrorProcessAborted);
  // The service starts again at once.
  ASSERT_FALSE(ScmStartService("frozen"));
  ASSERT_TRUE(WaitUntil([] { return StateOf("frozen") == kServiceRunning; }));
  // A different process id shows that a new process reported RUNNING, not that the old status was
  // read again.
  EXPECT_NE(ScmQueryStatus("frozen")->ProcessId, pid);
}

// Shows from inside the service that it gets its name and its defined variables, and that neither
// blocked nor ignored signals come down to it from the starter or the supervisor.
TEST_F(ScmTest, ServiceProcessEnvironmentAndSignals) {
  std::string out = root_ + "/env.txt";
  // The Sig lines are those of grep itself. Blocked and ignored signals survive both fork and
  // exec, so grep shows what the shell was started with. The output path travels in OUT because
  // the shell, not the test, expands the command.
  ASSERT_FALSE(ScmCreateService(
      {.name = "envsvc",
       .command = {"/bin/sh", "-c", "echo \"$PLATFORM_SERVICE_NAME|$FOO\" > \"$OUT\"; grep -E '^Sig(Blk|Ign)' /proc/self/status >> \"$OUT\""},
       .env = {{"FOO", "bar baz"}, {"OUT", out}}}));
  // The starter blocks and ignores signals; the service must not inherit either.
  std::thread starter([] {
    // The signal mask belongs to a thread and a spawned process inherits that of its caller.
    // Blocking in a thread of its own therefore leaves the test's main thread untouched, with
    // nothing to restore.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Dispositions, unlike the mask, are shared by the whole process, so the old one for SIGQUIT
    // is kept and put back.
    struct sigaction old {}, ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGQUIT, &ign, &old);
    // EXPECT rather than ASSERT: an ASSERT would leave the lambda on failure and skip the restore
    // below.
    EXPECT_FALSE(ScmStartService("envsvc"));
    sigaction(SIGQUIT, &old, nullptr);
  });
  starter.join();
  ASSERT_TRUE(WaitUntil([&] { return agent::testing::SupervisorGone(ServiceDir("envsvc")); }));
  std::string text = ReadAll(out);
  EXPECT_NE(text.find("envsvc|bar baz\n"), std::string::npos) << text;
  // Signal n is bit n-1 of the mask: SIGINT (2) and SIGTERM (15) leaking from the starter would
  // read 0000000000004002.
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  // A leaked SIGQUIT (3) would set 4 here. The supervisor's own ignored SIGHUP (1) and SIGPIPE
  // (13) would give 1001 if the child did not reset its handlers before exec.
  EXPECT_NE(text.find("SigIgn:\t0000000000000000"), std::string::npos) << text;
}

TEST_F(ScmTest, ControlSocketUnderALongRoot) {
  // The two folder names and their slashes add 122 characters, more than the 108 bytes of sun_path
  // on Linux. Service and controller must therefore both reach the socket through /proc/self/fd,
  // while each name stays within the 255 bytes a file name may have.
  std::string deep = root_ + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  ::setenv("PLATFORM_ROOT", deep.c_str(), 1);
  ASSERT_FALSE(ScmCreateService({.name = "long", .command = {TestServiceProgram(), "plain"}}));
  ASSERT_FALSE(ScmStartService("long"));
  ASSERT_TRUE(WaitUntil([] { return StateOf("long") == kServiceRunning; }));
  ASSERT_TRUE(ScmControlService("long", kControlStop).ok());
  EXPECT_TRUE(WaitUntil([] { return StateOf("long") == kServiceStopped; }));
  // Lets the supervisor finish in the deep folder before the root is set back.
  WaitUntil([&] { return agent::testing::SupervisorGone(deep + "/services/long"); });
  ::setenv("PLATFORM_ROOT", root_.c_str(), 1);
}

// The dispatcher takes the service name from PLATFORM_SERVICE_NAME, which the supervisor sets, and
// not from its argument. The valid name "x" is therefore refused, and before Execute is called.
TEST_F(ScmTest, DispatcherOutsideAServiceFails) {
  class Nothing : public ServiceHandler {
    ExitCode Execute(const std::vector<std::string>&, const base::Channel<ChangeRequest>&,
                     const base::Channel<ServiceStatus>&) override {
      return {};
    }
  } handler;
  EXPECT_EQ(SystemErrorCode(RunServiceDispatcher("x", handler)), kErrorFailedServiceControllerConnect);
}

// The service frame reads its status files while the program may be starting commands: the
// reading descriptor must close on exec. A FIFO holds the read open until the test has looked.
TEST_F(ScmTest, StatusReadsDoNotReachStartedProcesses) {
  std::string fifo = root_ + "/status.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer opens it, so the read needs a thread of its
  // own.
  auto reading = std::async(std::launch::async, [&] { return emulation::ReadFile(fifo); });
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the reader has opened
  ASSERT_GE(writer, 0);
  std::vector<int> flags;
  ASSERT_TRUE(WaitUntil([&] {
    // Cleared on each attempt, so that the flags checked below come from one scan.
    flags.clear();
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      int fd = std::stoi(e.path().filename().string());
      // The FIFO is open twice in this process, and the test's own end is left out. The error code
      // absorbs descriptors that were listed but closed before their link was read, such as those
      // of other threads.
      if (fd != writer && std::filesystem::read_symlink(e.path(), ec) == fifo) flags.push_back(::fcntl(fd, F_GETFD));
    }
    // The writer's open can return slightly before the reader's descriptor shows up in the table,
    // so an empty scan is tried again.
    return !flags.empty();
  }));
  for (int f : flags) EXPECT_TRUE(f & FD_CLOEXEC);
  // These two bytes and the close after them let ReadFile reach end of file and return.
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  ::close(writer);
  auto text = reading.get();
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "{}");
}

// A status that cannot reach status.json (here a folder stands in its way) is reported: a start
// whose START_PENDING cannot be recorded fails before the service runs, and a state the service
// reports that cannot be recorded is the dispatcher's error even when the final one is recorded.
TEST_F(ScmTest, StatusThatCannotBeRecordedIsReported) {
  // The service would create this file, so its absence proves that the program was never executed.
  std::string ran = root_ + "/ran";
  ASSERT_FALSE(ScmCreateService({.name = "blocked", .command = {"/bin/sh", "-c", "touch \"$OUT\""}, .env = {{"OUT", ran}}}));
  ASSERT_TRUE(std::filesystem::create_directory(ServiceDir("blocked") + "/status.json"));
  // RecordStatus fails on the folder, so the supervisor kills the child, which is still waiting on
  // the go pipe, and reports 1067.
  EXPECT_EQ(SystemErrorCode(ScmStartService("blocked")), kErrorProcessAborted);
  ASSERT_TRUE(WaitUntil([&] { return agent::testing::SupervisorGone(ServiceDir("blocked")); }));
  EXPECT_FALSE(std::filesystem::exists(ran));

  // Blocks status.json for its first report only and clears the way before it returns, so that the
  // dispatcher can record the final STOPPED.
  class BlockedReport : public ServiceHandler {
   public:
    explicit BlockedReport(std::string status) : status_(std::move(status)) {}
    ExitCode Execute(const std::vector<std::string>&, const base::Channel<ChangeRequest>&,
                     const base::Channel<ServiceStatus>& changes) override {
      // The parent folder exists by now: RunServiceDispatcher makes it before it calls Execute.
      std::filesystem::create_directory(status_);
      changes.Send(ServiceStatus{.State = kServiceRunning});
      // Taken only once the report before it has been written, or has failed to be.
      changes.Send(ServiceStatus{.State = kServiceStopPending});
      // The second report may be written before or after this removal. Either outcome will do,
      // since the dispatcher keeps the first error and records STOPPED only after its status
      // thread has ended.
      std::filesystem::remove(status_);
      return {};
    }

   private:
    std::string status_;
  };
  std::string status = ServiceDir("reporter") + "/status.json";
  BlockedReport handler(status);
  ::setenv("PLATFORM_SERVICE_NAME", "reporter", 1);
  // Runs the dispatcher inside the test process. No definition of "reporter" is needed, as the
  // dispatcher only checks the name and makes the folder.
  base::Error err = RunServiceDispatcher("reporter", handler);
  ::unsetenv("PLATFORM_SERVICE_NAME");
  // The final record succeeds, so this text can only come from a report made during Execute and
  // kept until the dispatcher returned.
  EXPECT_NE(err.Text().find("rename " + status + ": Is a directory"), std::string::npos) << err.Text();
  EXPECT_EQ(nlohmann::json::parse(ReadAll(status))["state"], "STOPPED");
}

class RegistryTest : public agent::testing::EmulationTest {};

TEST_F(RegistryTest, KeysAndValues) {
  // Open does not create a key, whereas Create below also makes the missing levels above it.
  EXPECT_EQ(SystemErrorCode(RegistryKey::Open("SYSTEM\\CurrentControlSet\\Control").error()), kErrorFileNotFound);
  auto key = RegistryKey::Create("SYSTEM\\CurrentControlSet\\Control");
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key->SetString("WaitToKillServiceTimeout", "5000"));
  ASSERT_FALSE(key->SetDWord("Number", 7));
  ASSERT_FALSE(key->SetExpandString("Path", "%SystemRoot%\\x"));

  // Each part of the key path is a folder below HKLM, and the values of a key share one
  // values.json there.
  auto values = nlohmann::json::parse(ReadAll(root_ + "/registry/HKLM/SYSTEM/CurrentControlSet/Control/values.json"));
  EXPECT_EQ(values["WaitToKillServiceTimeout"], (nlohmann::json{{"type", "REG_SZ"}, {"value", "5000"}}));
  EXPECT_EQ(values["Number"], (nlohmann::json{{"type", "REG_DWORD"}, {"value", 7}}));
  EXPECT_EQ(values["Path"]["type"], "REG_EXPAND_SZ");

  // Lookups ignore letter case, of keys and of values.
  auto other = RegistryKey::Open("system\\currentcontrolset\\CONTROL");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->GetString("waittokillservicetimeout").value_or(""), "5000");
  EXPECT_EQ(other->GetDWord("NUMBER").value_or(0), 7u);
  // The text comes back as stored, with the variable not expanded.
  EXPECT_EQ(other->GetString("Path").value_or(""), "%SystemRoot%\\x");
  EXPECT_EQ(SystemErrorCode(other->GetString("Absent").error()), kErrorFileNotFound);
  // The value exists but holds text, and a read as a number fails rather than converting it.
  EXPECT_FALSE(other->GetDWord("Path").ok());
  ASSERT_FALSE(other->DeleteValue("number"));
  EXPECT_EQ(SystemErrorCode(other->GetDWord("Number").error()), kErrorFileNotFound);
  // A path with a .. part gets the same answer as a key that is absent.
  EXPECT_EQ(SystemErrorCode(RegistryKey::Open("SYSTEM\\..\\etc").error()), kErrorFileNotFound);
}

// Names and texts that would not read back are refused with a clear error, and nothing changes.
TEST_F(RegistryTest, TextThatIsNotUtf8IsRefused) {
  auto key = RegistryKey::Create("SOFTWARE\\Test");
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key->SetString("Kept", "v"));
  std::string file = root_ + "/registry/HKLM/SOFTWARE/Test/values.json";
  // Kept to show at the end that the refused writes left the file byte for byte as it was.
  std::string before = ReadAll(file);
  // The calls run while the array is built; the loop only checks their results. The byte ff never
  // occurs in UTF-8, and c3 opens a two-byte sequence that is cut short here. In a new case, a hex
  // digit right after such an escape would be read as part of it.
  struct Case {
    base::Error err;
    const char* text;
  } cases[] = {
      {key->SetString("bad\xffname", "v"), "the registry value name is not valid UTF-8"},
      {key->SetString("Name", "bad\xff"), "the registry value \"Name\" is not valid UTF-8"},
      {key->SetExpandString("Name", "\xc3"), "the registry value \"Name\" is not valid UTF-8"},
      {key->SetDWord("n\xff", 1), "the registry value name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.text;
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(SystemErrorCode(c.err), kErrorNoUnicodeTranslation);
  }
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(key->GetString("Kept").value_or(""), "v");
}

// Gives the permission bits in octal without the file type: mode 0100644 becomes "644". A path
// that cannot be read gives "absent", so a missing file shows up as such in a failed comparison.
std::string ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "absent";
  return fmt::format("{:o}", st.st_mode & 0777);
}

// A key for secrets: only its owner (the service account) enters its folder or reads its files,
// subkeys made in it included, and it reads as any other key.
TEST_F(RegistryTest, AdministratorsOnlyKeys) {
  std::string hklm = root_ + "/registry/HKLM";
  auto key = RegistryKey::Create("SOFTWARE\\Corvel\\Corvel Agent", KeyProtection::kAdministratorsOnly);
  ASSERT_TRUE(key.ok()) << key.error().Text();
  ASSERT_FALSE(key->SetString("Backup", "sealed"));
  EXPECT_EQ(ModeOf(hklm + "/SOFTWARE/Corvel/Corvel Agent"), "700");
  EXPECT_EQ(ModeOf(hklm + "/SOFTWARE/Corvel/Corvel Agent/values.json"), "600");
  EXPECT_EQ(ModeOf(hklm + "/SOFTWARE/Corvel/Corvel Agent/.values.lock"), "600");
  EXPECT_EQ(ModeOf(hklm + "/SOFTWARE/Corvel"), ModeOf(hklm + "/SOFTWARE")) << "the parents keep their rights";
  // No protection is asked for here, so the 700 and 600 below must come from the parent key.
  auto sub = RegistryKey::Create("SOFTWARE\\Corvel\\Corvel Agent\\Sub");
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(sub->SetDWord("N", 1));
  EXPECT_EQ(ModeOf(hklm + "/SOFTWARE/Corvel/Corvel Agent/Sub"), "700");
  EXPECT_EQ(ModeOf(hklm + "/SOFTWARE/Corvel/Corvel Agent/Sub/values.json"), "600");
  EXPECT_EQ(RegistryKey::Open("software\\corvel\\corvel agent")->GetString("backup").value_or(""), "sealed");

  // A key made before with the rights of its parent is protected when asked, values kept; one
  // made without protection stays readable by all.
  auto open = RegistryKey::Create("SOFTWARE\\Open");
  ASSERT_TRUE(open.ok());
  ASSERT_FALSE(open->SetString("V", "x"));
  EXPECT_EQ(ModeOf(hklm + "/SOFTWARE/Open/values.json"), "644");
  // Create on an existing key opens it and narrows its rights, on the folder as well as on the
  // values.json already in it.
  auto closed = RegistryKey::Create("SOFTWARE\\Open", KeyProtection::kAdministratorsOnly);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(ModeOf(hklm + "/SOFTWARE/Open"), "700");
  EXPECT_EQ(ModeOf(hklm + "/SOFTWARE/Open/values.json"), "600");
  EXPECT_EQ(closed->GetString("V").value_or(""), "x");
  // Checked again after a write, because a write that replaced the file with default rights would
  // open it up again.
  ASSERT_FALSE(closed->SetString("W", "y"));
  EXPECT_EQ(ModeOf(hklm + "/SOFTWARE/Open/values.json"), "600");

  // Protection is refused for an empty path.
  EXPECT_TRUE(RegistryKey::Create("", KeyProtection::kAdministratorsOnly).error());
}

class EventLogTest : public agent::testing::EmulationTest {};

TEST_F(EventLogTest, TextThatIsNotUtf8IsRefused) {
  // The invalid byte appears in the message as the four characters \xff, so the error text is
  // itself valid UTF-8.
  EXPECT_EQ(InstallEventLogSource("bad\xff", "x", 7, true).Text(), "invalid event log source \"bad\\xff\"");
  base::Error file = InstallEventLogSource("tester", "x\xff", 7, true);
  EXPECT_EQ(file.Text(), "the message file is not valid UTF-8");
  EXPECT_FALSE(EventLog::Open("tester").ok()) << "nothing was installed";
}

TEST_F(EventLogTest, SourcesAndReports) {
  EXPECT_FALSE(EventLog::Open("tester").ok());
  ASSERT_FALSE(InstallEventLogSource("tester", "%SystemRoot%\\System32\\EventCreate.exe", 7, true));
  // A second install under the same name fails even with another message file, and the source file
  // read below still holds the first one.
  EXPECT_TRUE(InstallEventLogSource("tester", "x", 7, true));
  auto src = nlohmann::json::parse(ReadAll(root_ + "/eventlog/sources/tester.json"));
  EXPECT_EQ(src, (nlohmann::json{{"log", "Application"}, {"message_file", "%SystemRoot%\\System32\\EventCreate.exe"}, {"types", 7}}));

  auto log = EventLog::Open("tester");
  ASSERT_TRUE(log.ok());
  ASSERT_FALSE(log->Info(1, "hello"));
  ASSERT_FALSE(log->Warning(2, "careful"));
  ASSERT_FALSE(log->Error(1, "bad"));
  log->Close();
  // After Close a report returns an error and writes nothing, which is why only three lines are
  // expected below.
  EXPECT_TRUE(log->Info(1, "after close"));

  std::istringstream in(ReadAll(root_ + "/eventlog/Application.jsonl"));
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // An ASSERT, since the checks after it index into the list.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["source"], "tester");
  EXPECT_EQ(lines[0]["type"], "information");
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[0]["message"], "hello");
  EXPECT_TRUE(lines[0].contains("time"));
  EXPECT_EQ(lines[1]["type"], "warning");
  EXPECT_EQ(lines[1]["id"], 2);
  EXPECT_EQ(lines[2]["type"], "error");
}

}  // namespace
}  // namespace agent::platform
