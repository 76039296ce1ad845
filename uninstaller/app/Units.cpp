#include "app/Units.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "app/AppLog.h"
#include "app/LaunchdJobs.h"
#include "app/SystemPaths.h"
#include "app/Uninstaller.h"
#include "app/Utils.h"

namespace Halvstone {
namespace {

using Utility::PlistParams;

const std::string kSupport = "/Library/Application Support/Korvane/";

std::string DaemonPlist(const std::string& label) { return "/Library/LaunchDaemons/" + label + ".plist"; }

// A launchd job of a unit. AgentUnlessRoot: stopped as the agent of USER_ID
// when the run's effective user is not root, else as a daemon.
struct Job {
  enum Kind { Daemon, AgentUnlessRoot };
  std::string label;
  std::string binary;
  Kind kind = Daemon;
};

struct Step;
// A step's action on the unit's job it names; false ends the unit.
using Action = bool (*)(const Job& job, const Step& step);

struct Step {
  Action act;
  std::size_t job = 0;               // index into the unit's jobs
  std::vector<std::string> paths{};  // Delete: in this order; Preserve: the one file
  const char* message = nullptr;     // logged (level 4) when the step fails; Report's line (level 1)
  bool announced = false;            // logs (level 2) what it does to which label or binary first
};

enum class UnitName {
  Brimel,
  Shieldrun,
  AlertManager,
  CommonFiles,
  Wardenix,
  FrameworkSupport,
  KernelExtensions,
  Tabrin,
  Tessellon,
  ReportSender,
  Scheduler
};

struct Unit {
  UnitName name;
  bool withoutSelfDefense;  // the steps run with the self-defence lifted
  std::vector<Job> jobs;
  std::vector<Step> steps;  // in this order
};

// The common steps.

// Ends the unit when the job is not in "launchctl list".
bool OnlyIfLoaded(const Job& job, const Step&) { return Utility::IsPlistLoaded(job.label); }

bool Stop(const Job& job, const Step& step) {
  if (step.announced) APP_LOG(2) << "Stopping '" << job.label << "'";
  const PlistParams::JobType kind =
      job.kind == Job::AgentUnlessRoot && geteuid() != 0 ? PlistParams::UserAgent : PlistParams::Daemon;
  Utility::StopPlist(job.label, job.binary, kind);  // what still runs is for EndProcesses
  return true;
}

// After the job's launchd steps: its program's processes that still run
// from the product's folders (a process whose job was removed before the
// run, a second copy loaded from another property list) are ended as
// KillProcess ends them; the step's message is logged only when one
// survives that. Departure: the documented units log the message as soon
// as the stop fails and leave such a process running from the folders they
// then delete.
bool EndProcesses(const Job& job, const Step& step) {
  if (!Utility::IsBinaryExecuted(job.binary)) return true;
  if (!KillProcess(job.binary) && step.message) APP_LOG(4) << step.message;
  return true;
}

// "launchctl remove".
bool Forget(const Job& job, const Step& step) {
  if (step.announced) APP_LOG(2) << "Removing '" << job.label << "'";
  Utility::RemoveLaunchPlist(job.label);
  return true;
}

// The daemon's property list through DeleteFile.
bool DeletePlist(const Job& job, const Step&) {
  Utils::DeleteFile(DaemonPlist(job.label));
  return true;
}

// "rm -f <plist>".
bool RemovePlist(const Job& job, const Step&) {
  RunCommand("rm -f " + Quote(SystemPath(DaemonPlist(job.label))));
  return true;
}

// "rm -f <plist>" and "killall -9 <binary>" as one two-line command.
bool RemovePlistAndKill(const Job& job, const Step& step) {
  if (step.announced) APP_LOG(2) << "Killing '" << job.binary << "'";
  RunCommand("rm -f " + Quote(SystemPath(DaemonPlist(job.label))) + "\nkillall -9 " + Quote(job.binary) + "\n");
  return true;
}

bool Kill(const Job& job, const Step&) {
  RunCommand("killall -9 " + Quote(job.binary));
  return true;
}

bool Delete(const Job&, const Step& step) {
  for (const std::string& path : step.paths) Utils::DeleteFile(path);
  return true;
}

bool Preserve(const Job&, const Step& step) {
  if (!Utils::PreserveFile(step.paths.at(0)) && step.message) APP_LOG(4) << step.message;
  return true;
}

bool Report(const Job&, const Step& step) {
  APP_LOG(1) << step.message;
  return true;
}

// The special steps.

// Shieldrun's statistics databases (a shell pattern).
bool RemoveStatDatabases(const Job&, const Step&) {
  RunCommand("rm " + Quote(SystemPath("/private/var/db/")) + "qsmstatdb*");
  return true;
}

// The kernel extensions rely on the framework support: it goes first, as a
// unit of its own.
bool UninstallFrameworkSupport(const Job&, const Step&) {
  FrameworkSupport::Uninstall();
  return true;
}

// The extensions below the bundle's executable folder. This system is not
// macOS 10.16 or later, so the fourth entry is the older one; only the file
// name matters for the installed copy.
bool UninstallKernelExtensions(const Job&, const Step&) {
  const std::string app = Utils::GetAppPath();
  for (const char* entry : {"shieldrun/quenlo.kext", "wardenix/Extensions/plosk.kext",
                            "wardenix/Extensions/dervant.kext", "wardenix/Extensions/marrowby.kext"})
    Utils::UninstallKext(app + entry);
  return true;
}

// Every unit: its jobs and its steps.
const std::vector<Unit>& Units() {
  static const std::string agent = kSupport + "Agent";
  static const std::string shieldrun = kSupport + "Shieldrun/";
  static const std::vector<Unit> units = {
      {UnitName::Brimel,
       false,
       {{"com.korvane.brimel", "brimel"}},
       {{.act = Stop},
        {.act = Forget},
        {.act = DeletePlist},
        {.act = EndProcesses, .message = "Brimel uninstallation failed: cannot stop the service"},
        {.act = Preserve, .paths = {agent + "/etc/qsm-agent"}, .message = "Unable to save qsm-agent's configurations"},
        {.act = Preserve,
         .paths = {agent + "/var/brimel/reg.yml"},
         .message = "Unable to save brimel registration configuration"},
        {.act = Delete, .paths = {kSupport + "QsmAgent/"}},
        {.act = Delete,
         .paths = {agent + "/brimel", agent + "/brimel.plist", agent + "/bin", agent + "/etc", agent + "/lib",
                   agent + "/var/brimel", agent + "/var/run"}},
        {.act = Report, .message = "Brimel uninstallation succeeded"}}},
      {UnitName::Shieldrun,
       true,
       {{"com.korvane.shieldrun", "shieldrun"}},
       {{.act = Stop, .announced = true},
        {.act = Forget, .announced = true},
        {.act = RemovePlistAndKill, .announced = true},
        {.act = EndProcesses},
        {.act = RemoveStatDatabases},
        {.act = Delete,
         .paths = {shieldrun + "shieldrun", shieldrun + "shieldrun.dat", shieldrun + "shieldrun.config",
                   shieldrun + "magic.mgc", shieldrun + "liblibmagic.so", shieldrun + "helper"}}}},
      {UnitName::AlertManager,
       false,
       {{"com.korvane.alert-manager", "wunsel"}},
       {{.act = OnlyIfLoaded},
        {.act = Stop},
        {.act = DeletePlist},
        {.act = EndProcesses, .message = "Alert Manager uninstallation failed: cannot stop the service"},
        {.act = Delete, .paths = {kSupport + "AlertManager"}}}},
      {UnitName::CommonFiles,
       false,
       {},
       {{.act = Delete, .paths = {kSupport + "Libraries/", kSupport + "ServiceLauncher/"}}}},
      {UnitName::Wardenix,
       true,
       {{"com.korvane.wardenix-service", "wardenix-service"}},
       {{.act = Stop},
        {.act = Kill},
        {.act = DeletePlist},
        {.act = EndProcesses, .message = "Wardenix Service uninstallation failed: cannot stop the service"},
        {.act = Delete, .paths = {kSupport + "WardenixService"}},
        {.act = Preserve,
         .paths = {kSupport + "ZELM/userdata/avc/avc_user_config.yaml"},
         .message = "Unable to backup AVC user config"}}},
      {UnitName::FrameworkSupport,
       true,
       {{CommonFiles::GetFrameworkSupportIdentifier(), CommonFiles::GetFrameworkSupportBinaryName()}},
       {{.act = Stop, .announced = true},
        {.act = Forget, .announced = true},
        {.act = RemovePlistAndKill, .announced = true},
        {.act = EndProcesses},
        {.act = Delete, .paths = {kSupport + "FrameworkSupport/"}}}},
      {UnitName::KernelExtensions, false, {}, {{.act = UninstallFrameworkSupport}, {.act = UninstallKernelExtensions}}},
      {UnitName::Tabrin,
       false,
       {{"com.korvane.tabrin", "tabrin", Job::AgentUnlessRoot}},
       {{.act = Stop},
        {.act = Forget},
        {.act = RemovePlist},
        {.act = EndProcesses},
        {.act = Delete, .paths = {kSupport + "Tabrin"}}}},
      {UnitName::Tessellon,
       false,
       {{"com.korvane.tessellon_server", "tessellon_server", Job::AgentUnlessRoot},
        {"com.korvane.tessellon_status_server", "tessellon_status_server", Job::AgentUnlessRoot}},
       {{.act = Stop, .job = 0},
        {.act = Forget, .job = 0},
        {.act = RemovePlist, .job = 0},
        {.act = Stop, .job = 1},
        {.act = Forget, .job = 1},
        {.act = RemovePlist, .job = 1},
        {.act = EndProcesses, .job = 0},
        {.act = EndProcesses, .job = 1},
        {.act = Delete,
         .paths = {kSupport + "TessellonServer/tessellon_server",
                   kSupport + "TessellonServer/tessellon_status_server"}}}},
      {UnitName::ReportSender,
       false,
       {{"com.korvane.yorl", "hespel", Job::AgentUnlessRoot}},
       {{.act = Stop},
        {.act = Forget},
        {.act = EndProcesses},
        {.act = Delete, .paths = {kSupport + "Halvstone/Ombrith/"}}}},
      {UnitName::Scheduler,
       false,
       {{"com.korvane.scheduler", "vantry2", Job::AgentUnlessRoot}},
       {{.act = Stop},
        {.act = Forget},
        {.act = RemovePlist},
        {.act = EndProcesses},
        {.act = Delete, .paths = {kSupport + "Scheduler/vantry2", kSupport + "Scheduler/vantry2.dat"}}}},
  };
  return units;
}

void RunSteps(const Unit& unit) {
  static const Job kNoJob;
  for (const Step& step : unit.steps) {
    const Job& job = unit.jobs.empty() ? kNoJob : unit.jobs.at(step.job);
    if (!step.act(job, step)) return;
  }
}

// Runs the unit's steps in order, with the self-defence lifted where the
// unit asks for it.
void Run(UnitName name) {
  const std::vector<Unit>& units = Units();
  const auto unit = std::find_if(units.begin(), units.end(), [name](const Unit& u) { return u.name == name; });
  if (unit == units.end()) return;
  if (unit->withoutSelfDefense)
    Utils::RunWithoutSelfDefense([&unit] { RunSteps(*unit); });
  else
    RunSteps(*unit);
}

}  // namespace

namespace Brimel {
void Uninstall() { Run(UnitName::Brimel); }
}  // namespace Brimel
namespace Shieldrun {
void Uninstall() { Run(UnitName::Shieldrun); }
}  // namespace Shieldrun
namespace AlertManager {
void Uninstall() { Run(UnitName::AlertManager); }
}  // namespace AlertManager
namespace Wardenix {
void Uninstall() { Run(UnitName::Wardenix); }
}  // namespace Wardenix
namespace FrameworkSupport {
void Uninstall() { Run(UnitName::FrameworkSupport); }
}  // namespace FrameworkSupport
namespace KernelExtensions {
void Uninstall() { Run(UnitName::KernelExtensions); }
}  // namespace KernelExtensions
namespace Tabrin {
void Uninstall() { Run(UnitName::Tabrin); }
}  // namespace Tabrin
namespace Tessellon {
void Uninstall() { Run(UnitName::Tessellon); }
}  // namespace Tessellon
namespace ReportSender {
void Uninstall() { Run(UnitName::ReportSender); }
}  // namespace ReportSender
namespace Scheduler {
void Uninstall() { Run(UnitName::Scheduler); }
}  // namespace Scheduler

namespace CommonFiles {
void Uninstall() { Run(UnitName::CommonFiles); }
std::string GetFrameworkSupportIdentifier() { return "com.korvane.framework_support"; }
std::string GetFrameworkSupportBinaryName() { return "frameworksupport"; }
}  // namespace CommonFiles

}  // namespace Halvstone
