/*
 * Builds the updater's settings at start-up from a YAML user file and a JSON global file, then
 * serves them from one in-memory tree under a single mutex. InitImpl must run first:
 * InitalizePaths fixes the folders, LoadConfigsImpl merges the files found there, and Initialize
 * later moves the cache folder if a loaded file names another one. Getters and setters go through
 * the Read and Store overloads, where the type of the key descriptor selects conversion, bounds or
 * address checks. Helpers that touch the tree without locking expect the caller to hold the mutex.
 * SaveSettings renders the tree under the lock and replaces the global file outside it.
 */
#include "modules/Configurator/impl/ConfiguratorImpl.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>

#include "framework/ModuleDispatcher.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "logger/logger.h"
#include "modules/Configurator/impl/UnitFolders.h"
#include "utils/NetworkUtils.h"

namespace fs = boost::filesystem;

namespace Korvane::Updater {

namespace {

constexpr char kChannel[] = "Configurator";

namespace Keys = SettingKeys;

// Looked up in the config folder, whereas the global file built from the next two names lies in
// the working folder.
constexpr char kUserConfigName[] = "qsm-downloader.yaml";
constexpr char kGlobalConfigStem[] = "qsm-downloader";
constexpr char kGlobalConfigExtension[] = ".json";
constexpr char kCacheFolderName[] = "Cache";

// A cache record of this priority keeps its folder in Initialize, even when the settings hold
// another CachePath.
constexpr std::uint32_t kCommandLinePriority = 2;

// Held until the first SetAuthToken; no valid token looks like it.
constexpr char kAuthTokenPlaceholder[] = "<auth token not set>";

// A configured folder path that names something other than a folder.
class NotADirectoryError : public fs::filesystem_error {
public:
    // Deriving from filesystem_error lets general handlers treat this as any file-system failure,
    // while Initialize can catch this one case by itself and go on with the old cache folder.
    explicit NotADirectoryError(const fs::path& path)
        : fs::filesystem_error("not a directory", path,
                               boost::system::error_code(ENOTDIR, boost::system::system_category())) {}
};

std::string Quoted(const fs::path& path) {
    std::ostringstream out;
    out << path;  // Boost.Filesystem's quoted form
    return out.str();
}

// Makes sure a folder stands at `path`, creating it with its parents.
// Something else standing there is removed first when `replaceNonDirectory`
// is set, and refused with NotADirectoryError otherwise.
void CreateDirectoryIfNeeded(const fs::path& path, bool replaceNonDirectory) {
    // status follows symbolic links, so a link to a folder is accepted as a folder.
    const fs::file_status status = fs::status(path);  // throws on errors other than "not found"
    if (status.type() == fs::directory_file) return;
    if (status.type() != fs::file_not_found) {
        if (!replaceNonDirectory) {
            KLOG(error, kChannel) << "Path " << Quoted(path) << " exists but it is not directory. File type code: "
                                  << static_cast<int>(status.type()) << ". Refusing to use it.";
            throw NotADirectoryError(path);
        }
        KLOG(warning, kChannel) << "Path " << Quoted(path) << " exists but it is not directory. File type code: "
                                << static_cast<int>(status.type()) << ". Removing this path.";
        // Must come before create_directories, which fails while something else occupies the name.
        // For a symbolic link, remove deletes the link and not what it points to.
        fs::remove(path);
    }
    KLOG(debug, kChannel) << "Creating directory " << Quoted(path);
    fs::create_directories(path);
}

// Builds text for the log: the items "a" and "b" give "a; b; ", and an empty list gives an empty
// text.
std::string JoinItems(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += item + "; ";
    return text;
}

HostAddress ToHostAddress(const std::string& text, const std::string& defaultHost, std::uint16_t defaultPort) {
    const auto parsed = Korvane::Bax::Utils::Network::ParseRawHostAddress(text);
    HostAddress address;
    address.host = parsed.host.value_or(defaultHost);
    // A port above 65535 keeps its low 16 bits.
    address.port = parsed.port ? static_cast<std::uint16_t>(*parsed.port) : defaultPort;
    return address;
}

// The text an address key stands for when it is absent: "host:port".
std::string FallbackText(const SettingKeys::Address& key) {
    return Korvane::Bax::Utils::Network::JoinHostPort(key.host, key.port);
}

// Refuses an address value that cannot be read, with an error naming the
// setting and the value: such a value is never replaced by a default.
void CheckAddress(const std::string& setting, const std::string& text) {
    // The problem text serves both the log and the exception, because during start-up the log
    // sinks may be absent and the starter then has just the exception.
    if (const auto problem = Korvane::Bax::Utils::Network::AddressProblem(setting, text)) {
        KLOG(error, kChannel) << *problem;
        throw std::invalid_argument(*problem);
    }
}

// A number key's answer for `value` (the stored value or the fallback): a
// value below the floor is refused with a warning, one above the ceiling
// reads as the ceiling.
template <typename T>
T Bounded(const SettingKeys::Number<T>& key, T value) {
    // The two limits act differently: below the floor the configured number is dropped for the
    // fallback, above the ceiling it is clamped. With the ceiling of 300 for ConnectionTimeout, a
    // stored 500 reads as 300. The stored text itself is not changed, so the warning comes back at
    // each read.
    if (value < key.floor) {
        KLOG(warning, kChannel) << key.name << " " << value << " is invalid, using " << key.fallback
                                << (*key.unit != '\0' ? " " : "") << key.unit;
        return key.fallback;
    }
    return value > key.ceiling ? key.ceiling : value;
}

constexpr char kAgentLocationVariable[] = "AGENT_LOCATION";

// AGENT_LOCATION is read once per process; later changes are not seen.
const std::optional<std::string>& AgentLocationFromEnvironment() {
    // A function-local static is initialised once even when several threads arrive together. The
    // text is copied because the memory getenv points to may change with a later change of the
    // environment. A variable that is set but empty still counts as present.
    static const std::optional<std::string> value = []() -> std::optional<std::string> {
        const char* text = std::getenv(kAgentLocationVariable);
        if (text == nullptr) return std::nullopt;
        return std::string(text);
    }();
    return value;
}

// Writes `text` to `target` through a temporary file in the same folder that
// is renamed into place: readers see the old file or the whole new one.
void WriteFileAtomically(const std::string& target, const std::string& text) {
    // The temporary file must be in the target's folder, since rename cannot replace a file across
    // file systems. mkstemp overwrites the six X in place, so it needs this writable string, which
    // afterwards holds the real name.
    std::string tempName = target + ".XXXXXX";
    const int fd = ::mkstemp(tempName.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file beside '" + target + "': " + std::strerror(errno));
    // Cleans up and throws, so no caller continues after it. errno is saved first because close
    // and unlink may overwrite it.
    auto fail = [&](const char* what) {
        const int error = errno;
        ::close(fd);
        ::unlink(tempName.c_str());
        throw std::runtime_error(std::string(what) + " '" + tempName + "': " + std::strerror(error));
    };
    // mkstemp creates the file with access for its owner alone. The renamed file keeps the mode
    // set here, whatever mode the replaced file had.
    if (::fchmod(fd, 0644) != 0) fail("cannot set the mode of");
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write may accept fewer bytes than asked for, so the loop advances by what was taken:
        // after 4096 of 10000 bytes, 5904 are left for the next round.
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            // A signal arrived before anything was written; the same range is tried again.
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the target's
    // name on a file whose contents were not yet written.
    if (::fsync(fd) != 0) fail("cannot flush");
    // Handled without fail, which would close the descriptor a second time; by then the number
    // could belong to a file opened by another thread.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(tempName.c_str());
        throw std::runtime_error("cannot close '" + tempName + "': " + std::strerror(error));
    }
    // Until this call succeeds the target is untouched, so each earlier failure leaves the old
    // settings file in place.
    if (::rename(tempName.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(tempName.c_str());
        throw std::runtime_error("cannot rename '" + tempName + "' to '" + target + "': " + std::strerror(error));
    }
}

// True for the name mkstemp gives a temporary file of WriteFileAtomically
// for `target`: the target's name, '.', six letters or digits.
bool IsTemporaryNameOf(const std::string& name, const std::string& target) {
    constexpr std::size_t kSuffix = 6;
    // For the target "qsm-downloader.json" (19 characters) a match has 19 + 1 + 6 = 26, as in
    // "qsm-downloader.json.aB3xZ9". The length is tested first, which keeps the index of the dot
    // in range.
    if (name.size() != target.size() + 1 + kSuffix || name.compare(0, target.size(), target) != 0 ||
        name[target.size()] != '.') {
        return false;
    }
    for (std::size_t i = target.size() + 1; i < name.size(); ++i) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes above
        // 127.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c)) return false;
    }
    return true;
}

// Removes what an interrupted WriteFileAtomically left beside `target`: its
// temporary files, which nothing else would ever remove. Only regular files
// of that exact naming are touched.
void RemoveLeftoverTemporaryFiles(const fs::path& target) {
    const std::string name = target.filename().string();
    boost::system::error_code error;
    // The error_code forms keep this clean-up from stopping the start: a folder that cannot be
    // opened gives no rounds, and an error while stepping ends the loop.
    for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (!IsTemporaryNameOf(path.filename().string(), name)) continue;
        boost::system::error_code statusError;
        // symlink_status does not follow links, so a symbolic link with a matching name is left
        // alone. A failed query does not report a regular file and is skipped as well.
        if (fs::symlink_status(path, statusError).type() != fs::regular_file) continue;
        boost::system::error_code removeError;
        fs::remove(path, removeError);
        if (removeError) {
            KLOG(warning, kChannel) << "Can't remove leftover temporary file " << Quoted(path) << ": "
                                    << removeError.message();
        } else {
            KLOG(info, kChannel) << "Removed leftover temporary file " << Quoted(path);
        }
    }
}

}  // namespace

// Folders and settings are filled in later by InitImpl; until SetAuthToken is called, GetAuthToken
// returns this placeholder.
ConfiguratorImpl::ConfiguratorImpl() : authToken_(kAuthTokenPlaceholder) {}

ConfiguratorImpl::~ConfiguratorImpl() = default;

// ---------------------------------------------------------------- module hook

bool ConfiguratorImpl::Initialize(const Korvane::Bax::ModuleDispatcher&) {
    // Expects InitImpl to have run: InitalizePaths put the default cache folder under the
    // CachePath key, and the settings files merged afterwards may have replaced that text. The
    // cache folder is brought into line with it here.
    KLOG(debug, kChannel) << "initializing...";
    try {
        std::optional<std::string> cachePath;
        std::uint32_t cachePriority = 0;
        {
            // Path and priority are copied together, and the lock is released at the end of this
            // block because SetCachePath takes the same mutex.
            Korvane::MutexLock lock(mutex_);
            cachePath = Stored(Keys::kCachePath.name);
            cachePriority = cache_.priority;
        }
        // An empty text (or a non-scalar node) names no folder: using it would
        // put the cache into whatever the current folder is.
        if (cachePath && !cachePath->empty() && cachePriority != kCommandLinePriority) {
            // A path occupied by something other than a folder is tolerated. Other failures, such
            // as missing permission to create the folder, reach the outer handler and make the
            // module report false.
            try {
                SetCachePath(Types::PathSettigs{*cachePath, 0});
            } catch (const NotADirectoryError&) {
                // Already logged; the cache stays where it was.
            }
        }
        dumpLoaded_ = true;

        // A failure to get the host name goes to the outer handler and fails the module, whereas a
        // failure to resolve that name is just logged.
        const std::string host = boost::asio::ip::host_name();
        KLOG(debug, kChannel) << "Host: '" << host << "'";
        try {
            std::string addresses;
            for (const std::string& address : ResolveHostAddresses(host)) addresses += "\n    " + address;
            KLOG(debug, kChannel) << "Network interfaces: " << addresses;
        } catch (const std::exception& e) {
            KLOG(error, kChannel) << "failed to get network interfaces: " << e.what();
        }

        const Types::PathSettigs working = GetWorkingSettings();
        const Types::PathSettigs cache = GetCacheSettings();
        KLOG(debug, kChannel) << "initialized: "
                              << "\n    Working directory: '" << working.path << "'"
                              << "\n    Cache directory: '" << cache.path << "'";
        return true;
    } catch (const std::exception& e) {
        dumpLoaded_ = false;
        KLOG(error, kChannel) << "failed to initialize: " << e.what();
        return false;
    }
}

// Blocks while the system resolver looks up the host name, and throws when the lookup fails. The
// result is what the name resolves to, not a listing of the network interfaces. The empty service
// name is enough because ports are not used.
std::vector<std::string> ConfiguratorImpl::ResolveHostAddresses(const std::string& host) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    std::vector<std::string> addresses;
    for (const auto& entry : resolver.resolve(host, "")) addresses.push_back(entry.endpoint().address().to_string());
    return addresses;
}

// ------------------------------------------------------------------ start-up

void ConfiguratorImpl::InitImpl(logger* log) {
    ScopeTracer tracer(Severity::debug, "InitImpl", kChannel);
    // Paths come first: LoadConfigsImpl takes the names of both settings files from the folders
    // fixed here.
    InitalizePaths();
    LoadConfigsImpl(log);
}

// The order of steps matters: choose the folders, lock the working folder if asked, then create
// folders and delete leftovers. Failing to find or create the unit folders is logged and clears
// dumpLoaded_, but a failure of the lock or of the cache folder is thrown to the caller of Init.
void ConfiguratorImpl::InitalizePaths() {
    ScopeTracer tracer(Severity::debug, "InitalizePaths", kChannel);
    std::string configDefault;
    std::string workingDefault;
    // Stays false when either default cannot be determined; the creation of the unit config folder
    // is then skipped instead of failing again on the same lookup.
    bool defaultsKnown = false;
    try {
        if (standAlone_) {
            configDefault = fs::current_path().string();
            workingDefault = configDefault;
        } else {
            configDefault = Korvane::Bax::GetUnitConfigFolder();
            workingDefault = Korvane::Bax::GetUnitWorkingFolder();
        }
        defaultsKnown = true;
    } catch (const std::exception& e) {
        dumpLoaded_ = false;
        KLOG(error, kChannel) << e.what();
    }

    Types::PathSettigs working;
    {
        Korvane::MutexLock lock(mutex_);
        // A folder set earlier through SetWorkingPath or SetConfigPath wins over the default.
        if (working_.path.empty()) working_.path = workingDefault;
        if (config_.path.empty()) config_.path = configDefault;
        working = working_;
    }
    // Departure: a second updater on the same working folder is kept out by
    // this lock, before it creates or removes anything (the unit config
    // folder is made after it for that reason).
    if (lockWorkingFolder_) LockWorkingFolder(working.path);

    if (defaultsKnown) {
        try {
            CreateDirectoryIfNeeded(Korvane::Bax::GetUnitConfigFolder(), true);
        } catch (const std::exception& e) {
            dumpLoaded_ = false;
            KLOG(error, kChannel) << e.what();
        }
    }

    // The copy also takes over the working folder's priority. If that equals kCommandLinePriority,
    // Initialize later ignores a CachePath from the settings files.
    Types::PathSettigs cache = working;
    if (!standAlone_) cache.path = (fs::path(working.path) / kCacheFolderName).string();
    // Unlike the public setter, this call removes a file that stands where the cache folder
    // belongs. It also stores the CachePath key before the settings files are read, so a value in
    // a file can override it.
    SetCachePathImpl(cache, true);

    // "/" adds a path separator and "+=" adds plain text, so the working folder "/srv/u" gives
    // "/srv/u/qsm-downloader.json".
    fs::path globalFile = fs::path(working.path) / kGlobalConfigStem;
    globalFile += kGlobalConfigExtension;
    {
        Korvane::MutexLock lock(mutex_);
        globalConfigFile_ = globalFile.string();
    }
    // Comes after the working folder has been locked, when that was asked for, so a temporary file
    // another updater is writing there is not deleted.
    RemoveLeftoverTemporaryFiles(globalFile);
    KLOG(debug, kChannel) << "Fihish.";
}

void ConfiguratorImpl::LoadConfigsImpl(logger* log) {
    ScopeTracer tracer(Severity::debug, "LoadConfigsImpl", kChannel);
    std::string userFile;
    std::string globalFile;
    {
        // Both names are copied out in a block of their own because the parse steps below take the
        // same mutex.
        Korvane::MutexLock lock(mutex_);
        userFile = (fs::path(config_.path) / kUserConfigName).string();
        globalFile = globalConfigFile_;
    }

    // A parse that fails part way may have changed the store: what it holds
    // is published either way.
    auto parseUserFile = [&] {
        // Held for the whole parse, since Config does no locking and readers must not meet a
        // half-merged tree.
        Korvane::MutexLock lock(mutex_);
        try {
            settings_.ParseYamlConfig(userFile);
        } catch (const std::exception& e) {
            Publish();
            // The start fails on this; the text names the file for the
            // starter, whose log may not be set up yet.
            const std::string text = "User config " + userFile + " is malformed: " + e.what();
            KLOG(error, kChannel) << text;
            throw std::runtime_error(text);
        }
        Publish();
    };
    // ParseJsonConfig logs an unreadable or malformed file and leaves the tree alone. A damaged
    // global file therefore does not stop the start, while a damaged user file does.
    auto parseGlobalFile = [&] {
        Korvane::MutexLock lock(mutex_);
        try {
            settings_.ParseJsonConfig(globalFile);
        } catch (...) {
            Publish();
            throw;
        }
        Publish();
    };

    // This first pass supplies the logger settings and ConfigPriority, both needed before the
    // merge order can be decided. The global file has not been read yet, so it influences neither.
    parseUserFile();
    // Placed between the passes so that the messages below reach the configured sinks. Invalid
    // logger settings throw here and end the start.
    if (log != nullptr) log->Init(GetLoggerSettings());

    KLOG(info, kChannel) << "User config path: " << userFile;
    KLOG(info, kChannel) << "Global config path: " << globalFile;

    const std::optional<std::string> priorityText = Find(Keys::kConfigPriority.name);
    Types::ConfigPriority priority = Types::ConfigPriority::Global;
    if (!priorityText) {
        KLOG(warning, kChannel) << "Config priority is not set. Using global config as primary.";
    } else {
        // Unknown text falls back to Global here, although GetConfigPriority throws for the same
        // text.
        try {
            priority = Korvane::Bax::Utils::GetConfigPriorityFromString(*priorityText);
        } catch (const std::exception& e) {
            KLOG(warning, kChannel) << "Can't read config priority: " << e.what()
                                    << ". Using global config as primary.";
        }
    }
    KLOG(info, kChannel) << "Config priority: " << Korvane::Bax::Utils::ConfigPriorityToString(priority);

    // The file of the priority is merged last and wins.
    if (priority == Types::ConfigPriority::User) {
        // The user file is read again after the global one so that its values win. With CacheTTL
        // 10 in the user file and 20 in the global file, this branch ends with 10 and the other
        // with 20. Lists are replaced as a whole, not joined.
        parseGlobalFile();
        parseUserFile();
    } else {
        parseUserFile();
        parseGlobalFile();
    }

    std::string rendered;
    {
        // Rendering needs the lock, logging does not. The auth token cannot appear in this text
        // because it is kept outside the tree.
        Korvane::MutexLock lock(mutex_);
        rendered = settings_.ToJson();
    }
    KLOG(info, kChannel) << "Updater config: " << rendered;
    // Runs after both merges, so it judges the values that won: a malformed address overwritten by
    // the other file does not stop the start.
    CheckAddresses();
}

// Absent keys are passed over because their defaults apply. The first unreadable address throws,
// so later ones are not reported in the same run.
void ConfiguratorImpl::CheckAddresses() const {
    for (const Keys::Address* key :
         {&Keys::kDhtListen, &Keys::kUpdaterListen, &Keys::kUpdaterAgentListen, &Keys::kBrimelAddress}) {
        if (const std::optional<std::string> text = Find(key->name)) CheckAddress(key->name, *text);
    }
    for (const std::string& item : Read(Keys::kUpdaterAgents)) CheckAddress(Keys::kUpdaterAgents.name, item);
    if (const std::optional<std::string>& location = AgentLocationFromEnvironment())
        CheckAddress(kAgentLocationVariable, *location);
}

// Writes the merged tree, including what came from the user file and from setters. Under Global
// priority those saved values win over the user file at the next start.
void ConfiguratorImpl::SaveSettings() {
    ScopeTracer tracer(Severity::debug, "SaveSettings", kChannel);
    try {
        std::string rendered;
        std::string target;
        {
            // Text and target are taken together, then the slow disk write runs without holding up
            // other callers.
            Korvane::MutexLock lock(mutex_);
            rendered = settings_.ToJson();
            target = globalConfigFile_;
        }
        KLOG(info, kChannel) << "Save config: " << rendered;
        // The path is empty until InitalizePaths has run.
        if (target.empty()) {
            KLOG(error, kChannel) << "The global config path is not set yet; nothing saved.";
            return;
        }
        WriteFileAtomically(target, rendered);
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << e.what();
    }
}

// ------------------------------------------------------------------- flags

void ConfiguratorImpl::SetStandAloneMode() { standAlone_ = true; }

// InitalizePaths reads this flag once, so setting it later does not lock anything.
void ConfiguratorImpl::RequireWorkingFolderLock() { lockWorkingFolder_ = true; }

void ConfiguratorImpl::LockWorkingFolder(const std::string& folder) {
    // A lock already held is kept when start-up runs again; trying to take it twice could make the
    // process collide with itself.
    if (workingFolderLock_) return;
    // The lock file is inside the folder, so the folder must exist first. An empty name stands for
    // the current folder.
    fs::create_directories(folder.empty() ? fs::path(".") : fs::path(folder));
    workingFolderLock_ = WorkingFolderLock::TryTake(folder);
    if (!workingFolderLock_) throw WorkingFolderInUse("the working folder " + Quoted(folder) + " is in use");
}

bool ConfiguratorImpl::IsDumpLoaded() const { return dumpLoaded_; }

void ConfiguratorImpl::UserSettingsApplied() { SaveSettings(); }

void ConfiguratorImpl::SetConfigPriority(Types::ConfigPriority priority) {
    try {
        // A value without a text form throws here, before Store; the handler logs it and the
        // previous priority stays.
        const std::string text = Korvane::Bax::Utils::ConfigPriorityToString(priority);
        KLOG(debug, kChannel) << text;
        Store(Keys::kConfigPriority, text);
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << e.what();
    }
}

Types::ConfigPriority ConfiguratorImpl::GetConfigPriority() const {
    return Korvane::Bax::Utils::GetConfigPriorityFromString(Read(Keys::kConfigPriority));
}

// -------------------------------------------------------------------- mode

void ConfiguratorImpl::SetUpdaterMode(Types::UpdaterMode mode) {
    const std::string text = Korvane::Bax::Utils::UpdaterModeToString(mode);  // throws before storing
    KLOG(debug, kChannel) << text;
    try {
        Store(Keys::kUpdaterMode, text);
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << e.what();
    }
}

void ConfiguratorImpl::SetUpdaterMode(const std::string& mode) {
    KLOG(debug, kChannel) << mode;
    // Tested before conversion so that text outside these three modes gets the same error as an
    // invalid enumeration value. Nothing has been stored at that point.
    if (mode != Types::MOD_UA && mode != Types::MOD_U && mode != Types::MOD_MIS)
        throw std::runtime_error("unknown UpdaterMode");
    SetUpdaterMode(Korvane::Bax::Utils::GetUpdaterModeFromString(mode));
}

Types::UpdaterMode ConfiguratorImpl::GetDirectiveUpdaterMode() const {
    const std::string text = Read(Keys::kUpdaterMode);
    KLOG(debug, kChannel) << text;
    return Korvane::Bax::Utils::GetUpdaterModeFromString(text);
}

Types::UpdaterMode ConfiguratorImpl::GetEffectiveUpdaterMode() const {
    std::string text;
    bool withoutAgents = false;
    {
        // The mode and the agents as they stand together.
        Korvane::MutexLock lock(mutex_);
        // Uses a different default from GetDirectiveUpdaterMode: with no stored mode, that one
        // answers UpdaterAgent and this one Misconfigured. Stored and Items are used because the
        // lock is already held.
        text = Stored(Keys::kUpdaterMode.name).value_or(Keys::kUnconfiguredMode);
        withoutAgents = Items(Keys::kUpdaterAgents).empty();
    }
    // Runs after the lock is released and throws for stored text that names no mode.
    Types::UpdaterMode mode = Korvane::Bax::Utils::GetUpdaterModeFromString(text);
    if (mode == Types::UpdaterMode::Updater && withoutAgents) {
        // Nothing to fetch from: it fetches from the update servers itself.
        KLOG(debug, kChannel) << text << " without updater agents.";
        mode = Types::UpdaterMode::UpdaterAgent;
    }
    KLOG(debug, kChannel) << Korvane::Bax::Utils::UpdaterModeToString(mode);
    return mode;
}

// ------------------------------------------------------------------- lists

void ConfiguratorImpl::SetUpdaterAgents(const std::vector<std::string>& agents) {
    KLOG(debug, kChannel) << JoinItems(agents);
    // The whole list is checked before the first change, so one unreadable item leaves the
    // previous list complete.
    for (const std::string& item : agents) CheckAddress(Keys::kUpdaterAgents.name, item);
    Store(Keys::kUpdaterAgents, agents);
}

std::vector<HostAddress> ConfiguratorImpl::GetUpdaterAgents() const {
    std::vector<HostAddress> agents;
    for (const std::string& item : Read(Keys::kUpdaterAgents))
        agents.push_back(ToHostAddress(item, "", Keys::kDefaultAgentPort));
    return agents;
}

void ConfiguratorImpl::SetUpdateIndexes(const std::vector<std::string>& indexes) {
    KLOG(debug, kChannel) << JoinItems(indexes);
    Store(Keys::kUpdateIndexes, indexes);
}

std::vector<std::string> ConfiguratorImpl::GetUpdateIndexes() const { return Read(Keys::kUpdateIndexes); }

// ----------------------------------------------------------------- numbers

void ConfiguratorImpl::SetConnectionTimeout(int seconds) {
    KLOG(debug, kChannel) << seconds;
    // The number is stored as given and the limits are applied on reading: after storing 500, the
    // getter answers 300, but a saved file contains 500.
    Store(Keys::kConnectionTimeout, seconds);
}

int ConfiguratorImpl::GetConnectionTimeout() const { return Read(Keys::kConnectionTimeout); }

void ConfiguratorImpl::SetDownloadTimeout(int seconds) {
    KLOG(debug, kChannel) << seconds;
    Store(Keys::kDownloadTimeout, seconds);
}

int ConfiguratorImpl::GetDownloadTimeout() const { return Read(Keys::kDownloadTimeout); }

void ConfiguratorImpl::SetIndexDownloadTimeout(int seconds) {
    KLOG(debug, kChannel) << seconds;
    Store(Keys::kIndexDownloadTimeout, seconds);
}

int ConfiguratorImpl::GetIndexDownloadTimeout() const { return Read(Keys::kIndexDownloadTimeout); }

void ConfiguratorImpl::SetCacheSize(unsigned long long bytes) {
    KLOG(debug, kChannel) << bytes;
    Store(Keys::kCacheSize, bytes);
}

unsigned long long ConfiguratorImpl::GetCacheSize() const {
    // Reads the copy kept by Publish and takes no lock, so it does not wait while a settings file
    // is parsed or a folder is created.
    return Bounded(Keys::kCacheSize, publishedCacheSize_.load(std::memory_order_acquire));
}

void ConfiguratorImpl::SetCacheTTL(unsigned int days) {
    KLOG(debug, kChannel) << days;
    Store(Keys::kCacheTTL, days);
}

unsigned int ConfiguratorImpl::GetCacheTTL() const { return Read(Keys::kCacheTTL); }

unsigned int ConfiguratorImpl::GetServerRetryInterval() const { return Read(Keys::kServerRetryInterval); }

// ------------------------------------------------------------ texts, addresses

std::string ConfiguratorImpl::GetDhtBootstrap() const { return Read(Keys::kDhtBootstrap); }

void ConfiguratorImpl::SetDhtBootstrap(const std::string& nodes) {
    KLOG(debug, kChannel) << nodes;
    Store(Keys::kDhtBootstrap, nodes);
}

HostAddress ConfiguratorImpl::GetDhtListen() const { return Read(Keys::kDhtListen); }

void ConfiguratorImpl::SetDhtListen(const std::string& address) {
    KLOG(debug, kChannel) << address;
    Store(Keys::kDhtListen, address);
}

HostAddress ConfiguratorImpl::GetUpdaterListen() const { return Read(Keys::kUpdaterListen); }

void ConfiguratorImpl::SetUpdaterListen(const std::string& address) {
    KLOG(debug, kChannel) << address;
    Store(Keys::kUpdaterListen, address);
}

HostAddress ConfiguratorImpl::GetUpdaterAgentListen() const { return Read(Keys::kUpdaterAgentListen); }

void ConfiguratorImpl::SetUpdaterAgentListen(const std::string& address) {
    KLOG(debug, kChannel) << address;
    Store(Keys::kUpdaterAgentListen, address);
}

HostAddress ConfiguratorImpl::GetBrimelAddress() const {
    const Keys::Address& key = Keys::kBrimelAddress;
    std::string text;
    const std::optional<std::string>& fromEnvironment = AgentLocationFromEnvironment();
    // The environment outranks the tree, so while AGENT_LOCATION is set, a value given to
    // SetBrimelAddress is stored and saved but not returned here.
    if (fromEnvironment) {
        text = *fromEnvironment;
        KLOG(debug, kChannel) << "got brimel address from env '" << kAgentLocationVariable << "': " << text;
    } else if (auto fromConfig = Find(key.name)) {
        text = *fromConfig;
        KLOG(debug, kChannel) << "got brimel address from config: " << text;
    } else {
        text = FallbackText(key);
        KLOG(debug, kChannel) << "fallback to default brimel address: " << text;
    }
    return ToHostAddress(text, key.host, key.port);
}

void ConfiguratorImpl::SetBrimelAddress(const std::string& address) {
    KLOG(debug, kChannel) << address;
    Store(Keys::kBrimelAddress, address);
}

// ------------------------------------------------- reading and writing keys

std::optional<std::string> ConfiguratorImpl::Stored(const char* name) const {
    // Takes no lock; the caller must hold mutex_. Find is the variant that locks by itself.
    return settings_.GetValue<std::string>(name);
}

// The caller must hold mutex_. A key holding plain text instead of a list has no child nodes and
// reads as an empty list.
std::vector<std::string> ConfiguratorImpl::Items(const Keys::List& key) const {
    return settings_.GetValues<std::string>(key.name).value_or(std::vector<std::string>{});
}

// Refreshes the cache size that GetCacheSize reads without locking. It must be called with mutex_
// held after each change of the tree, or that getter keeps answering the old size. Text that does
// not convert, such as "10 MB", publishes the fallback.
void ConfiguratorImpl::Publish() {
    const Keys::Number<unsigned long long>& key = Keys::kCacheSize;
    publishedCacheSize_.store(settings_.GetValue<unsigned long long>(key.name).value_or(key.fallback),
                              std::memory_order_release);
}

std::optional<std::string> ConfiguratorImpl::Find(const char* name) const {
    Korvane::MutexLock lock(mutex_);
    return Stored(name);
}

template <typename T>
T ConfiguratorImpl::Read(const Keys::Number<T>& key) const {
    std::optional<T> stored;
    {
        Korvane::MutexLock lock(mutex_);
        // Text that does not convert to T gives no value and is treated like an absent key.
        stored = settings_.GetValue<T>(key.name);
    }
    // The lock is released before Bounded, which may write a warning to the log.
    return Bounded(key, stored.value_or(key.fallback));
}

std::string ConfiguratorImpl::Read(const Keys::Text& key) const { return Find(key.name).value_or(key.fallback); }

std::vector<std::string> ConfiguratorImpl::Read(const Keys::List& key) const {
    Korvane::MutexLock lock(mutex_);
    return Items(key);
}

HostAddress ConfiguratorImpl::Read(const Keys::Address& key) const {
    return ToHostAddress(Find(key.name).value_or(FallbackText(key)), key.host, key.port);
}

template <typename T>
void ConfiguratorImpl::Store(const Keys::Number<T>& key, T value) {
    Korvane::MutexLock lock(mutex_);
    settings_.SetValue<T>(key.name, value);
    Publish();
}

void ConfiguratorImpl::Store(const Keys::Text& key, const std::string& value) {
    Korvane::MutexLock lock(mutex_);
    settings_.SetValue<std::string>(key.name, value);
    Publish();
}

void ConfiguratorImpl::Store(const Keys::List& key, const std::vector<std::string>& values) {
    Korvane::MutexLock lock(mutex_);
    // Replaces the earlier list instead of adding to it. An empty vector leaves an empty node,
    // which Items reads as an empty list.
    settings_.SetValues<std::string>(key.name, values);
    Publish();
}

void ConfiguratorImpl::Store(const Keys::Address& key, const std::string& text) {
    // Throws before the lock is taken and before the tree changes, so the previous address stays
    // in force. Setters of address keys get this check by passing an Address descriptor.
    CheckAddress(key.name, text);
    Korvane::MutexLock lock(mutex_);
    settings_.SetValue<std::string>(key.name, text);
    Publish();
}

// -------------------------------------------------------------- auth token

void ConfiguratorImpl::SetAuthToken(const std::string& token) {
    // Logs the event without the token, which must not reach the log.
    KLOG(debug, kChannel) << "auth token replaced";
    Korvane::MutexLock lock(mutex_);
    authToken_ = token;
}

std::string ConfiguratorImpl::GetAuthToken() const {
    Korvane::MutexLock lock(mutex_);
    KLOG(debug, kChannel) << "auth token requested";
    return authToken_;
}

// ----------------------------------------------------------------- folders

void ConfiguratorImpl::SetCachePath(const Types::PathSettigs& settings) { SetCachePathImpl(settings, false); }

void ConfiguratorImpl::SetCachePathImpl(const Types::PathSettigs& settings, bool replaceNonDirectory) {
    KLOG(debug, kChannel) << settings.path;
    // Held from creating the folder to updating the record, so no reader sees the CachePath key
    // and cache_ disagree. Other users of the lock wait during the disk access.
    Korvane::MutexLock lock(mutex_);
    // Goes first because it may throw; the key and the record then still name the old folder.
    CreateDirectoryIfNeeded(settings.path, replaceNonDirectory);
    settings_.SetValue<std::string>(Keys::kCachePath.name, settings.path);
    Publish();
    cache_ = settings;
}

void ConfiguratorImpl::SetConfigPath(const Types::PathSettigs& settings) {
    KLOG(debug, kChannel) << settings.path;
    Korvane::MutexLock lock(mutex_);
    // Something other than a folder at this path is removed, unlike in SetCachePath. The path is
    // kept in the record alone and has no settings key, so saving does not preserve it.
    CreateDirectoryIfNeeded(settings.path, true);
    config_ = settings;
}

void ConfiguratorImpl::SetWorkingPath(const Types::PathSettigs& settings) {
    KLOG(debug, kChannel) << settings.path;
    Korvane::MutexLock lock(mutex_);
    CreateDirectoryIfNeeded(settings.path, true);
    // Changes the record alone: the global file path and the folder lock were derived in
    // InitalizePaths and stay with the earlier folder if this is called afterwards.
    working_ = settings;
}

Types::PathSettigs ConfiguratorImpl::GetCacheSettings() {
    Korvane::MutexLock lock(mutex_);
    return cache_;
}

Types::PathSettigs ConfiguratorImpl::GetConfigSettings() {
    Korvane::MutexLock lock(mutex_);
    return config_;
}

Types::PathSettigs ConfiguratorImpl::GetWorkingSettings() {
    Korvane::MutexLock lock(mutex_);
    return working_;
}

// ------------------------------------------------------------ logger set-up

LoggerSettings ConfiguratorImpl::GetLoggerSettings() const {
    // One lock spans all the reads, so the result reflects a single state of the tree. An absent
    // key, or a number that does not convert, leaves the default of LoggerSettings in place.
    Korvane::MutexLock lock(mutex_);
    LoggerSettings result;
    if (auto v = settings_.GetValue<std::string>(Keys::kLogPath.name)) result.logFolder = *v;
    if (auto v = settings_.GetValue<unsigned long long>(Keys::kLoggerRotationSize.name)) result.rotationSize = *v;
    if (auto v = settings_.GetValue<unsigned long long>(Keys::kLoggerMaxFiles.name)) result.maxFiles = *v;
    if (auto v = settings_.GetValue<unsigned long long>(Keys::kLoggerMinFreeSpace.name)) result.minFreeSpace = *v;
    if (auto v = settings_.GetValue<unsigned long long>(Keys::kLoggerMaxSize.name)) result.maxSize = *v;
    if (auto v = settings_.GetValue<std::string>(Keys::kLoggerNamePattern.name)) result.fileNamePattern = *v;
    if (auto v = settings_.GetValue<std::string>(Keys::kLoggerGlobalLogLevel.name))
        result.globalLogLevel = LoggerSettings::SeverityFromString(*v);
    // Each child's name is a log channel and its text a severity. Channels with an empty text are
    // skipped, while an unknown severity throws and gives up the whole result.
    if (auto levels = settings_.GetPairValues<std::string, std::string>(Keys::kLoggerModuleLogLevels.name)) {
        for (const auto& [channel, level] : *levels)
            result.SetModuleLogLevel(channel, LoggerSettings::SeverityFromString(level));
    }
    if (auto outputs = settings_.GetArrayOfPairValues<std::string, std::string>(Keys::kLoggerLogOutputConfig.name)) {
        for (const auto& output : *outputs) {
            // at throws for a missing member, where operator[] would not compile on this const
            // map.
            result.SetLogOutputDestination(LoggerSettings::DestinationFromString(output.at("destination")),
                                           LoggerSettings::OutputFormatFromString(output.at("format")));
        }
    }
    return result;
}

}  // namespace Korvane::Updater

namespace Korvane::Bax {

// The object is not usable for settings yet: Init has to run on it before Initialize and before
// other modules ask for values.
Module* CreateConfigurator() { return new Korvane::Updater::ConfiguratorImpl(); }

}  // namespace Korvane::Bax
