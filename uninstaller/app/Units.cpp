#include "app/Units.h"

#include <unistd.h>

#include <vector>

#include "app/AppLog.h"
#include "app/LaunchdJobs.h"
#include "app/SystemPaths.h"
#include "app/Utils.h"
#include "core/StringConversion.h"

namespace Halvstone {
namespace {

using Utility::PlistParams;

const std::string kSupport = "/Library/Application Support/Korvane/";

std::string DaemonPlist(const std::string& label) { return "/Library/LaunchDaemons/" + label + ".plist"; }

// Kind 1 (the agent of USER_ID) when not running as root, else kind 0.
PlistParams::JobType KindByEffectiveUser() { return geteuid() != 0 ? PlistParams::UserAgent : PlistParams::Daemon; }

// "rm -f <plist>" and "killall -9 <binary>" as one two-line command.
void RemovePlistAndKill(const std::string& label, const std::string& binary) {
  RunCommand("rm -f " + Quote(SystemPath(DaemonPlist(label))) + "\nkillall -9 " + Quote(binary) + "\n");
}

void RemoveDaemonPlist(const std::string& label) { RunCommand("rm -f " + Quote(SystemPath(DaemonPlist(label)))); }

}  // namespace

namespace Brimel {
void Uninstall() {
  const std::string label = "com.korvane.brimel";
  const std::string agent = kSupport + "Agent";
  if (!Utility::StopPlist(label, "brimel", PlistParams::Daemon))
    APP_LOG(4) << "Brimel uninstallation failed: cannot stop the service";
  Utility::RemoveLaunchPlist(label);
  Utils::DeleteFile(DaemonPlist(label));
  if (!Utils::PreserveFile(agent + "/etc/qsm-agent")) APP_LOG(4) << "Unable to save qsm-agent's configurations";
  if (!Utils::PreserveFile(agent + "/var/brimel/reg.yml"))
    APP_LOG(4) << "Unable to save brimel registration configuration";
  Utils::DeleteFile(kSupport + "QsmAgent/");
  static const std::vector<std::string> InstallationPaths = {"/brimel", "/brimel.plist", "/bin",     "/etc",
                                                             "/lib",    "/var/brimel",   "/var/run"};
  for (const std::string& path : InstallationPaths) Utils::DeleteFile(agent + path);
  APP_LOG(1) << "Brimel uninstallation succeeded";
}
}  // namespace Brimel

namespace Shieldrun {
namespace {
// The unit's body, run with the self-defence lifted.
void UninstallWithoutSelfDefense() {
  const std::string label = "com.korvane.shieldrun";
  const std::string binary = "shieldrun";
  const std::string folder = kSupport + "Shieldrun/";
  APP_LOG(2) << "Stopping '" << label << "'";
  Utility::StopPlist(label, binary, PlistParams::Daemon);
  APP_LOG(2) << "Removing '" << label << "'";
  Utility::RemoveLaunchPlist(label);
  APP_LOG(2) << "Killing '" << binary << "'";
  RemovePlistAndKill(label, binary);
  RunCommand("rm " + Quote(SystemPath("/private/var/db/")) + "qsmstatdb*");
  for (const char* name : {"shieldrun", "shieldrun.dat", "shieldrun.config", "magic.mgc", "liblibmagic.so", "helper"})
    Utils::DeleteFile(folder + name);
}
}  // namespace

void Uninstall() { Utils::RunWithoutSelfDefense(&UninstallWithoutSelfDefense); }
}  // namespace Shieldrun

namespace AlertManager {
void Uninstall() {
  const std::string label = "com.korvane.alert-manager";
  if (!Utility::IsPlistLoaded(label)) return;
  if (!Utility::StopPlist(label, "wunsel", PlistParams::Daemon))
    APP_LOG(4) << "Alert Manager uninstallation failed: cannot stop the service";
  Utils::DeleteFile(DaemonPlist(label));
  Utils::DeleteFile(kSupport + "AlertManager");
}
}  // namespace AlertManager

namespace CommonFiles {
void Uninstall() {
  Utils::DeleteFile(kSupport + "Libraries/");
  Utils::DeleteFile(kSupport + "ServiceLauncher/");
}
std::string GetFrameworkSupportIdentifier() { return "com.korvane.framework_support"; }
std::string GetFrameworkSupportBinaryName() { return "frameworksupport"; }
}  // namespace CommonFiles

namespace Wardenix {
namespace {
// The unit's body, run with the self-defence lifted.
void UninstallWithoutSelfDefense() {
  const std::string label = "com.korvane.wardenix-service";
  const std::string binary = "wardenix-service";
  if (!Utility::StopPlist(label, binary, PlistParams::Daemon))
    APP_LOG(4) << "Wardenix Service uninstallation failed: cannot stop the service";
  RunCommand("killall -9 " + Quote(binary));
  Utils::DeleteFile(DaemonPlist(label));
  Utils::DeleteFile(kSupport + "WardenixService");
  if (!Utils::PreserveFile(kSupport + "ZELM" + "/userdata/avc" + "/" + "avc_user_config.yaml"))
    APP_LOG(4) << "Unable to backup AVC user config";
}
}  // namespace

void Uninstall() { Utils::RunWithoutSelfDefense(&UninstallWithoutSelfDefense); }
}  // namespace Wardenix

namespace FrameworkSupport {
namespace {
// The unit's body, run with the self-defence lifted.
void UninstallWithoutSelfDefense() {
  const std::string label = CommonFiles::GetFrameworkSupportIdentifier();
  const std::string binary = CommonFiles::GetFrameworkSupportBinaryName();
  APP_LOG(2) << "Stopping '" << label << "'";
  Utility::StopPlist(label, binary, PlistParams::Daemon);
  APP_LOG(2) << "Removing '" << label << "'";
  Utility::RemoveLaunchPlist(label);
  APP_LOG(2) << "Killing '" << binary << "'";
  RemovePlistAndKill(label, binary);
  Utils::DeleteFile(kSupport + "FrameworkSupport/");
}
}  // namespace

void Uninstall() { Utils::RunWithoutSelfDefense(&UninstallWithoutSelfDefense); }
}  // namespace FrameworkSupport

namespace KernelExtensions {
namespace {
// The extensions below the bundle's executable folder. This system is not
// macOS 10.16 or later, so the fourth entry is the older one; only the file
// name matters for the installed copy.
std::vector<std::string> GetKernelExtensionList() {
  const std::string app = Utils::GetAppPath();
  return {app + "shieldrun/quenlo.kext", app + "wardenix/Extensions/plosk.kext",
          app + "wardenix/Extensions/dervant.kext", app + "wardenix/Extensions/marrowby.kext"};
}
}  // namespace

void Uninstall() {
  FrameworkSupport::Uninstall();
  for (const std::string& entry : GetKernelExtensionList()) Utils::UninstallKext(entry);
}
}  // namespace KernelExtensions

namespace Tabrin {
void Uninstall() {
  const std::string label = "com.korvane.tabrin";
  Utility::StopPlist(label, "tabrin", KindByEffectiveUser());
  Utility::RemoveLaunchPlist(label);
  RemoveDaemonPlist(label);
  Utils::DeleteFile(kSupport + "Tabrin");
}
}  // namespace Tabrin

namespace Tessellon {
namespace {
void RemoveServiceByName(const std::string& label, const std::u16string& binary) {
  std::string name;
  Common::ConvertToUtf8(name, reinterpret_cast<const unsigned short*>(binary.c_str()), binary.size());
  Utility::StopPlist(label, name, KindByEffectiveUser());
  Utility::RemoveLaunchPlist(label);
  RemoveDaemonPlist(label);
}
}  // namespace

void Uninstall() {
  RemoveServiceByName("com.korvane.tessellon_server", u"tessellon_server");
  RemoveServiceByName("com.korvane.tessellon_status_server", u"tessellon_status_server");
  Utils::DeleteFile(kSupport + "TessellonServer/" + "tessellon_server");
  Utils::DeleteFile(kSupport + "TessellonServer/" + "tessellon_status_server");
}
}  // namespace Tessellon

namespace ReportSender {
void Uninstall() {
  const std::string label = "com.korvane.yorl";
  Utility::StopPlist(label, "hespel", KindByEffectiveUser());
  Utility::RemoveLaunchPlist(label);
  Utils::DeleteFile(kSupport + "Halvstone/Ombrith/");
}
}  // namespace ReportSender

namespace Scheduler {
void Uninstall() {
  const std::string label = "com.korvane.scheduler";
  Utility::StopPlist(label, "vantry2", KindByEffectiveUser());
  Utility::RemoveLaunchPlist(label);
  RemoveDaemonPlist(label);
  Utils::DeleteFile(kSupport + "Scheduler/" + "vantry2");
  Utils::DeleteFile(kSupport + "Scheduler/" + "vantry2.dat");
}
}  // namespace Scheduler

}  // namespace Halvstone
