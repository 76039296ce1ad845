// The uninstall units: one per service of the product, each taking down its
// job, processes and files. A unit logs what fails and goes on.
#pragma once

#include <string>

namespace Halvstone {
namespace Brimel {
void Uninstall();
}
namespace Shieldrun {
void Uninstall();
}
namespace AlertManager {
void Uninstall();
}
namespace Wardenix {
void Uninstall();
}
namespace FrameworkSupport {
void Uninstall();
}
namespace KernelExtensions {
void Uninstall();
}
namespace Tabrin {
void Uninstall();
}
namespace Tessellon {
void Uninstall();
}
namespace ReportSender {
void Uninstall();
}
namespace Scheduler {
void Uninstall();
}
namespace CommonFiles {
void Uninstall();
std::string GetFrameworkSupportIdentifier();
std::string GetFrameworkSupportBinaryName();
}  // namespace CommonFiles
}  // namespace Halvstone
