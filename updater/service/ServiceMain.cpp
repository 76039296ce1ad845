#include "service/ServiceMain.h"

#include "logger/Log.h"
#include "logger/LogFormattingCallbacks.h"
#include "modules/Configurator/Configurator.h"
#include "service/ApplicationHost.h"
#include "service/ServiceWiring.h"
#include "service/SingleInstance.h"
#include "service/UpdaterService.h"
#include "utils/ProcessResources.h"

#include <boost/filesystem/path.hpp>
#include <boost/program_options.hpp>

#include <cerrno>
#include <codecvt>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <locale>
#include <string>
#include <system_error>

namespace Korvane::Updater {
namespace {

namespace po = boost::program_options;

constexpr unsigned kLineLength = 80;
constexpr unsigned kMinDescriptionLength = 40;

// Wide path texts convert to and from UTF-8 whatever the process locale is.
void UseUtf8ForPaths() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    boost::filesystem::path::imbue(std::locale(std::locale(), new std::codecvt_utf8<wchar_t, 0x10FFFF>()));
#pragma GCC diagnostic pop
}

// The program file's name without up to two extensions ("updater").
std::string DefaultServiceName(const char* argv0) {
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        program = argv0 != nullptr ? argv0 : "";
    }
    return program.stem().stem().string();
}

po::options_description MakeOptions(const std::string& defaultName) {
    po::options_description options("Service options", kLineLength, kMinDescriptionLength);
    options.add_options()("help", "produce a help message")("version", "print the Updater version number")(
        "standalone", "run without brimel")(",i", "install service")(",e", "execute as application")(
        ",u", "unistall service")("name", po::value<std::string>()->default_value(defaultName), "service name")(
        "display", po::value<std::string>()->default_value(""), "service display name (optional, installation only)")(
        "description", po::value<std::string>()->default_value(""),
        "service description (optional, installation only)")("working-directory", po::value<std::string>(),
                                                             "user-defined path for a working directory")(
        "config-directory", po::value<std::string>(), "user-defined path for a configuration directory");
    return options;
}

// The system's text for error number 0: -i and -u install nothing here.
void WriteNoInstallText() {
    const char* text = std::strerror(0);
    std::cout << (text != nullptr ? text : "Unknown error") << std::flush;
}

// Folders named relative to the starting folder must name the same folders
// after the daemon has moved to "/": they are made absolute once, before
// anything reads them and before the detachment.
std::string Absolute(const std::string& folder) {
    return folder.empty() ? folder : std::filesystem::absolute(folder).string();
}

// BRIMEL_HOME is read wherever a folder below the agent home is needed; an
// empty value is left as it is.
void MakeAgentHomeAbsolute() {
    const char* home = std::getenv("BRIMEL_HOME");
    if (home == nullptr || home[0] == '\0' || home[0] == '/') {
        return;
    }
    const std::string absolute = Absolute(home);
    if (::setenv("BRIMEL_HOME", absolute.c_str(), 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set BRIMEL_HOME");
    }
}

StartupOptions ReadStartupOptions(const po::variables_map& values) {
    StartupOptions startup;
    startup.standalone = values.count("standalone") != 0;
    if (values.count("working-directory") != 0) {
        startup.workingDirectory = Absolute(values["working-directory"].as<std::string>());
    }
    if (values.count("config-directory") != 0) {
        startup.configDirectory = Absolute(values["config-directory"].as<std::string>());
    }
    return startup;
}

constexpr char kAlreadyRunning[] = "application process is already running";

int RunService(UpdaterService& service, const po::variables_map& values) {
    // Departure: the guard port is still bound, but another program holding
    // it no longer stops the start (any local user could keep the service
    // down that way); the working folder's lock, taken while the Configurator
    // is set up below, is what keeps a second updater out.
    const bool guardPortTaken = IsProcessAlreadyRunning();
    MakeAgentHomeAbsolute();
    // Before any thread or listener exists.
    Korvane::Bax::RaiseOpenFilesLimit();
    Korvane::Bax::ReturnLargeAllocationsToTheSystem();
    try {
        ConfigureService(service, ReadStartupOptions(values));
    } catch (const WorkingFolderInUse&) {
        std::cerr << kAlreadyRunning << std::endl;
        return 1;
    }
    if (guardPortTaken) {
        KLOG(warning, "UpdaterService") << "127.0.0.1:" << kSingleInstancePort
                                        << " is held by another program; starting anyway, as no other updater "
                                           "runs on this working folder";
    }

    const auto mode = values.count("-e") != 0 ? host::RunMode::console : host::RunMode::daemon;
    const host::RunResult result = host::Run(
        mode, [&service] { return service(); }, [&service] { return service.stop(); });
    if (result.error) {
        std::cerr << "[E] " << result.error.message() << " <" << result.error.value() << "> " << std::endl;
    }
    // A host failure before the body ran is a failure, not a clean exit.
    return result.bodyRan ? result.exitStatus : 1;
}

int Main(int argc, char** argv) {
    UseUtf8ForPaths();
    UpdaterService service;

    const po::options_description options = MakeOptions(DefaultServiceName(argc > 0 ? argv[0] : nullptr));
    po::variables_map values;
    po::store(po::command_line_parser(argc, argv).options(options).allow_unregistered().run(), values);
    po::notify(values);

    if (values.count("help") != 0) {
        std::cout << options << std::endl;
        return 0;
    }
    if (values.count("version") != 0) {
        std::cout << "QSM Agent " << detail::GetVersion() << std::endl;
        return 0;
    }
    if (values.count("-i") != 0 || values.count("-u") != 0) {
        WriteNoInstallText();
        return 0;
    }
    return RunService(service, values);
}

}  // namespace

int UpdaterMain(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "[E] " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace Korvane::Updater
