/*
 * Runs the product's removal from the entry checks to the last property list. RunUninstaller sees
 * to the descriptors, environment, root identity, token and run lock in that order, then opens the
 * log and takes either the Wardenix path or the full one. The full path mixes units, whose
 * exceptions RunUnit catches, with steps built on ExecuteAndWait and KillProcess. Both run their
 * commands through a shell that gets the PATH set by ResetEnvironment, so that call must come
 * first. The removal steps ignore the status of their commands: a failed one does not keep the
 * next from running.
 */
#include "app/Uninstaller.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "analytics/GaClient.h"
#include "analytics/GaStorage.h"
#include "analytics/Request.h"
#include "app/AppLog.h"
#include "app/CallerToken.h"
#include "app/LaunchdJobs.h"
#include "app/RunLock.h"
#include "app/SystemPaths.h"
#include "app/Units.h"
#include "app/Utils.h"
#include "core/StringConversion.h"
#include "core/Thread.h"
#include "core/TraceLogic.h"
#include "home/HomeDir.h"
#include "home/MachineId.h"
#include "logging/ChannelConfig.h"
#include "logging/LoggingClient.h"

bool Home::IsEulaAccepted() { return false; }

namespace Halvstone {
namespace {

const char* const ChannelName = "uninstaller";
const char* const AnalyticsTraceChannel = "hv-analytics";
const std::string KorvaneDriveServiceName = "com.korvane.drive";
const std::string KorvaneDriveProcessName = "korvane_drive";
const std::string HelperToolName = "com.korvane.halvstonehelper";
constexpr int kKillPasses = 5;
std::atomic<unsigned> g_killPauseMs{1000};

Common::String LogSubfolder() {
  Common::String sub;
  Common::ConvertFromUtf8(sub, "installer");
  return sub;
}

bool TokenIsValid(const char* given) {
  Common::GuidTemplate<Common::LittleEndian> machineId{};
  Home::GetComputerId(machineId);
  return TokenMatches(given, ComputeCallerToken(machineId));
}

// Runs one unit; an exception escaping it is logged and the run goes on.
void RunUnit(void (*unit)()) {
  try {
    unit();
  } catch (const std::exception& error) {
    APP_LOG(4) << "Uninstall unit failed: " << error.what();
  } catch (...) {
    APP_LOG(4) << "Uninstall unit failed: unknown exception";
  }
}

void TuneAnalyticsChannel() {
  Logging::FileConfig config;
  config.enabled = true;
  config.level = 1;
  config.flags = 0x1000F4;
  config.msgprefix.clear();
  config.append = true;
  config.oneday = false;
  config.maxSize = 0x100000;
  config.file = "li_analytics.log";
  // The flat form is this function's to free once the channel is tuned; without one the channel
  // keeps the settings it had.
  _log_channel_config* flat = config.CreateLogConfig();
  if (!flat) return;
  Logging_TuneChannel(AnalyticsTraceChannel, flat);
  Logging_FreeChannelConfig(flat);
}

// The job is stopped and unloaded before KillProcess looks for its process, since launchd could
// start a job that is still loaded again. The property list is deleted last because the unload
// names it by path.
void RemoveDriveService() {
  const std::string plist = "/Library/LaunchDaemons/" + KorvaneDriveServiceName + ".plist";
  std::printf("Unloading %s\n", KorvaneDriveServiceName.c_str());
  std::fflush(stdout);
  ExecuteAndWait("/bin/launchctl", {"stop", KorvaneDriveServiceName});
  ExecuteAndWait("/bin/launchctl", {"unload", SystemPath(plist)});
  ExecuteAndWait("/bin/launchctl", {"remove", KorvaneDriveServiceName});
  KillProcess(KorvaneDriveProcessName);
  ExecuteAndWait("/bin/rm", {"-f", SystemPath(plist)});
}

void RemoveHelperTool() {
  const std::string plist = SystemPath("/Library/LaunchDaemons/" + HelperToolName + ".plist");
  ExecuteAndWait("/bin/launchctl", {"unload", plist});
  // Without -f, rm reports a missing file and fails; the status is dropped, so the next steps
  // still run.
  ExecuteAndWait("/bin/rm", {plist});
  ExecuteAndWait("/bin/rm", {SystemPath("/Library/PrivilegedHelperTools/" + HelperToolName)});
  KillProcess("halvstoned");
}

void RemoveDataFolders() {
  static const char* const kFolders[] = {"Shieldrun",
                                         "Activity",
                                         "Agent",
                                         "AlertManager",
                                         "CaCertificates",
                                         "Common",
                                         "WardenixService",
                                         "VESK",
                                         "VeskDb",
                                         "TessellonServer",
                                         "ZELM",
                                         "Registry/BackupAndRecovery.config",
                                         "Registry/Common.config",
                                         "Registry/Policies",
                                         "Scheduler/logs",
                                         "ServiceProcess",
                                         "Halvstone/Database",
                                         "Halvstone/helper",
                                         "Halvstone/helper.dat",
                                         "HalvstoneHome/CEP",
                                         "HalvstoneHome/GaDatabase",
                                         "HalvstoneHome/QuellonDatabase"};
  // A folder that holds an entry kept in place (or a mount point) loses
  // everything else.
  std::vector<std::string> args = {"-rf", "--one-file-system"};
  // Folders without a kept entry are collected for a single rm; the others are handled one by one
  // here. The Utils calls take the path without the root prefix, while rm needs it from
  // SystemPath.
  for (const char* folder : kFolders) {
    const std::string path = std::string("/Library/Application Support/Korvane/") + folder;
    if (Utils::HoldsKeptEntry(path))
      Utils::DeleteFile(path);
    else
      args.push_back(SystemPath(path));
  }
  // The first two arguments are the options; with no folder after them there is nothing for rm to
  // do.
  if (args.size() > 2) ExecuteAndWait("/bin/rm", args);
}

// The pattern stands outside the quotes so that the shell expands it, which is why this uses
// RunCommand: ExecuteAndWait would quote the asterisk and rm would look for a file of that literal
// name. With -f, a pattern that matches nothing is no error.
void RemoveRemainingPlists() {
  for (const char* folder : {"/Library/LaunchAgents/", "/Library/LaunchDaemons/"})
    RunCommand("/bin/rm -f " + Quote(SystemPath(folder)) + "com.korvane.*.plist");
}

void DeactivateWardenix() {
  APP_LOG(2) << "Deactivating Wardenix.";
  RunUnit(&Wardenix::Uninstall);
  RunUnit(&AlertManager::Uninstall);
}

// The order matters. The analytics channel is tuned before the remove event uses it, and the event
// goes out before RemoveDataFolders deletes HalvstoneHome/GaDatabase. The wildcard sweep of
// property lists stays last, as earlier steps still unload jobs by the path of their list.
void FullUninstall() {
  Common::DisableDefaultEventFunc(true);
  TuneAnalyticsChannel();
  APP_LOG(2) << "---";
  APP_LOG(2) << "Uninstalling Halvstone services";
  SendRemoveEvent();
  for (auto unit : {&Wardenix::Uninstall, &AlertManager::Uninstall, &Brimel::Uninstall}) RunUnit(unit);
  RemoveDriveService();
  for (auto unit : {&Shieldrun::Uninstall, &ReportSender::Uninstall, &Tessellon::Uninstall, &Tabrin::Uninstall,
                    &Scheduler::Uninstall})
    RunUnit(unit);
  RemoveHelperTool();
  RunUnit(&CommonFiles::Uninstall);
  RunUnit(&KernelExtensions::Uninstall);
  RemoveDataFolders();
  RemoveRemainingPlists();
  APP_LOG(2) << "Uninstall of Halvstone services completed";
}

}  // namespace

void SendRemoveEvent() {
  try {
    Home::Analytics::GaClient* client = Home::Analytics::GetGaClient();
    client->Start("KHV2021_MAC", "installer");  // not yet enabled: it does not start here
    Home::Analytics::GaStorage::GetInstance()->SetUninstallMode();
    client->Refresh();
    client->StoreEvent("Installer", "Remove", Common::String(), 0);
    Home::Analytics::SendEvents(true);
  } catch (...) {
    APP_LOG(4) << "Cannot send the remove event";
  }
}

bool OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means that the descriptor is closed; after any other result it is left as it is.
    // Started with 0 and 2 closed, the loop opens 0, skips 1 and opens 2.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: these are the process's standard descriptors. The
    // lowest free number is fd itself, as the lower ones are open by now.
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return false;
    if (opened != fd) {
      const bool placed = dup2(opened, fd) == fd;
      close(opened);
      if (!placed) return false;
    }
  }
  return true;
}

// USER_ID is left alone on purpose of use: UserGuard reads it later to find the target user.
// Variables not removed here stay in this process, but RunCommand hands its commands PATH alone.
void ResetEnvironment() {
  setenv("PATH", kSearchPath, 1);
  for (const char* name : {"BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "IFS", "LOGGING_INIT_CMD",
                           "LOGGING_POST_INIT_CMD", "KORVANE_SAFE_ASSERT", "KORVANE_SAFE_ASSERT_LOGFILE"})
    unsetenv(name);
  // Exported shell functions; each removal changes environ, so look again
  // from its start (bounded by the number of entries).
  for (bool again = true; again;) {
    again = false;
    for (char** entry = environ; entry && *entry; ++entry) {
      // Bash exports a function ls as "BASH_FUNC_ls%%=() {...", so the name to remove is the part
      // before the first equals sign, here "BASH_FUNC_ls%%".
      if (std::strncmp(*entry, "BASH_FUNC_", 10) != 0) continue;
      const char* equals = std::strchr(*entry, '=');
      const std::string name(*entry, equals ? static_cast<size_t>(equals - *entry) : std::strlen(*entry));
      unsetenv(name.c_str());
      again = true;
      break;
    }
  }
}

// Quoting each value keeps blanks and wildcards literal: "/bin/rm" with "-f" and "/a b" becomes
// '/bin/rm' '-f' '/a b'. A command that could not be run gives -1 and so counts as false too.
bool ExecuteAndWait(const std::string& program, const std::vector<std::string>& args) {
  std::string line = Quote(program);
  for (const std::string& arg : args) line += " " + Quote(arg);
  return RunCommand(line) == 0;
}

bool KillProcess(const std::string& name) {
  std::printf("Killing %s\n", name.c_str());
  std::fflush(stdout);
  const std::string present = Utility::BinaryPresenceCommand(name);
  // The look exits 0 while a process is found, so a false result means it is gone. Looking first
  // spares an absent process any pause, and pausing before killall gives one that is already
  // stopping time to end by itself. With 1 s pauses, both loops together sleep at most 10 s.
  for (int pass = 0; pass < kKillPasses; ++pass) {
    if (!ExecuteAndWait("/bin/bash", {"-c", present})) return true;
    Common::Sleep(g_killPauseMs.load());
    ExecuteAndWait("/usr/bin/killall", {name});
  }
  if (!ExecuteAndWait("/bin/bash", {"-c", present})) return true;
  APP_LOG(4) << "Process '" << name << "' survived " << kKillPasses << " passes";
  ExecuteAndWait("/usr/bin/killall", {"-9", name});
  // SIGKILL takes effect at once, but not before killall returns.
  for (int pass = 0; pass < kKillPasses; ++pass) {
    if (!ExecuteAndWait("/bin/bash", {"-c", present})) return true;
    Common::Sleep(g_killPauseMs.load());
  }
  // The last pass ends with a pause, so one more look decides the result.
  return !ExecuteAndWait("/bin/bash", {"-c", present});
}

void SetKillPauseForTest(unsigned ms) { g_killPauseMs = ms; }

int RunUninstaller(int argc, char** argv) {
  if (!OpenStandardDescriptors()) return 1;  // done by main already; see there
  ResetEnvironment();
  // Started with effective user 0 but another real user, this makes both 0; bash would otherwise
  // drop the effective one in each command. The result needs no check of its own: after a failure
  // the real user is still not 0 and the next line ends the run.
  setuid(0);
  if (getuid() != 0) return 1;
  if (argc < 2 || !TokenIsValid(argv[1])) return 2;

  // Departure: the documented run has no lock, and two runs at once removed
  // each other's preserved copies. One run at a time; a second one ends at
  // once with 3 (rather than wait an unbounded time for the first). Taken
  // before the log is opened: the log is the other run's while it runs.
  const RunLock runLock;
  if (runLock.GetState() == RunLock::State::Busy) {
    std::fprintf(stderr, "%s: another run of the uninstaller holds this lock; this run does nothing\n",
                 runLock.Path().c_str());
    return 3;
  }
  if (runLock.GetState() == RunLock::State::Unavailable)
    std::fprintf(stderr, "%s: cannot be used as the run lock (%s); the run goes on without it\n",
                 runLock.Path().c_str(), runLock.Reason().c_str());

  const Logging::InitConfig config(Home::GetProductLogsPath(LogSubfolder()), false, false,
                                   Logging::InitConfigBase::XmlConfigByName);
  // Declared after runLock and therefore destroyed before it, so the lock is still held while the
  // logging session ends.
  const Logging::Initialize session(config, ChannelName, Logging::DefaultConsoleChannelID);
  // The match is exact and case-sensitive: any other second argument, like none at all, leads to
  // the full uninstall.
  if (argc >= 3 && std::strcmp(argv[2], "DeactivateWardenix") == 0)
    DeactivateWardenix();
  else
    FullUninstall();
  // Failures inside the units appear in the log, not in this status.
  return 0;
}

}  // namespace Halvstone
