/*
 * Lets a test observe a running process and its traces without its cooperation: its /proc entries,
 * the text it leaves in files, and the loopback port it holds. SignalsCaught builds on
 * ProcStatusValue, and WaitUntilSignalsCaught repeats it, so a test can hold back a signal until
 * the handlers are in place.
 */
#include "service/ProcessProbes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/WaitFor.h"

namespace Korvane::Updater::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ProcStatusValue(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon makes the whole key match, not just its beginning. A process that is gone has
        // no file to read, which gives the same empty result as an unknown key.
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream value(line.substr(key.size() + 1));
            std::string word;
            value >> word;
            return word;
        }
    }
    return {};
}

bool SignalsCaught(pid_t pid) {
    // Signal n is bit n - 1 of the hexadecimal SigCgt mask. On Linux SIGINT (2), SIGTERM (15) and
    // SIGABRT (6) give 0x2 + 0x4000 + 0x20 = 0x4022, and all three bits must be set.
    const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGABRT - 1));
    const std::string caught = ProcStatusValue(pid, "SigCgt");
    return !caught.empty() && (std::stoull(caught, nullptr, 16) & wanted) == wanted;
}

bool WaitUntilSignalsCaught(pid_t pid, std::chrono::milliseconds limit) {
    return Korvane::Test::WaitFor([pid] { return SignalsCaught(pid); }, limit, 20ms);
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto afterName = text.rfind(')');
    if (afterName == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(afterName + 1));
    ProcStat stat;
    fields >> stat.state >> stat.parent >> stat.processGroup >> stat.session;
    if (!fields) {
        return std::nullopt;
    }
    return stat;
}

bool FolderOrTextContains(const fs::path& folder, const std::string& extra, const std::string& text) {
    if (extra.find(text) != std::string::npos) {
        return true;
    }
    std::error_code error;
    // An error while opening or advancing, such as a missing folder, ends the walk and counts as
    // not found.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_regular_file() && ReadFile(it->path()).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

PortHolder::PortHolder(unsigned short port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = socket_ >= 0 && ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

PortHolder::~PortHolder() {
    if (socket_ >= 0) {
        ::close(socket_);
    }
}

// The temporary holder closes its socket before the caller gets the answer, so the port is only
// probed and not reserved.
bool LoopbackPortIsFree(unsigned short port) { return PortHolder(port).bound(); }

}  // namespace Korvane::Updater::test
