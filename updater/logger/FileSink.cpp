/*
 * Builds the rotating log file sink from the settings and the optional callbacks. The backend gets
 * its file collector, folder scan and handlers first and is then wrapped in a synchronous
 * frontend, which takes the formatter.
 */
#include "logger/FileSink.h"

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include "utils/UnixUtils.h"

namespace Korvane::Updater {
namespace {

namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

std::string LogFolder(const LoggerSettings& settings) {
    if (!settings.logFolder.empty()) {
        return settings.logFolder;
    }
    // Based on the executable's location, so the default folder does not depend on the working
    // directory.
    return (boost::filesystem::path(Bax::GetExecutablePath()).parent_path() / "logs").string();
}

}  // namespace

boost::shared_ptr<FileSink> CreateFileSink(const LoggerSettings& settings, const LogFormattingCallbacks& callbacks) {
    const std::string folder = LogFolder(settings);
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = folder + "/" + settings.fileNamePattern, keywords::rotation_size = settings.rotationSize);
    // The collector must be set before scan_for_files, which hands the files it finds to it. Its
    // target is the folder being written to, so rotated files stay there.
    backend->set_file_collector(sinks::file::make_collector(
        keywords::target = folder, keywords::max_size = settings.maxSize,
        keywords::min_free_space = settings.minFreeSpace, keywords::max_files = settings.maxFiles));
    // Only files named like the log files count: the folder may hold other
    // files (it may be the working or the cache folder), which the
    // collector must never delete.
    backend->scan_for_files(sinks::file::scan_matching, true);
    // Flushing after each record costs speed but keeps the latest lines out of the stream buffer
    // if the process crashes.
    backend->auto_flush(true);
    if (callbacks.openHandler) {
        backend->set_open_handler(callbacks.openHandler);
    }
    if (callbacks.closeHandler) {
        backend->set_close_handler(callbacks.closeHandler);
    }
    auto sink = boost::make_shared<FileSink>(backend);
    if (callbacks.formatter) {
        sink->set_formatter(callbacks.formatter);
    }
    return sink;
}

}  // namespace Korvane::Updater
