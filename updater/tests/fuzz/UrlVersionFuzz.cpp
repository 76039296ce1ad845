/*
 * Passes one text through the URL, path and version helpers in turn, whatever kind of text it is.
 * Only UrlDecode may refuse its input, with a std::runtime_error; an exception from another helper
 * leaves the body as a failure.
 */
#include <stdexcept>

#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "model/TextRules.h"
#include "model/Version.h"
#include "utils/FSHelpers.h"
#include "utils/HTTPHelpers.h"
#include "utils/NetworkUtils.h"

namespace Korvane::Fuzz {

void FuzzUrlVersion(const std::uint8_t* data, std::size_t size) {
    const std::string text = Text(data, size);
    using namespace Korvane::Bax;
    Utils::Network::ParseURI(text);
    Utils::Network::ParseRawHostAddress(text);
    ExtFromUrl(text);
    LeafPath(text);
    PathToUrl(text);
    // "dir/\nfile" becomes "dir/" and "file"; without a newline the second part is empty.
    const auto [a, b] = SplitAt(text, '\n');
    AppendPath(a, b);
    Net::UrlEncode(text);
    try {
        Net::UrlDecode(text);
    } catch (const std::runtime_error&) {
        // A malformed escape.
    }
    const Korvane::Updater::Version version = Korvane::Updater::Version::Parse(text);
    // The printed form of a version must be parseable without an exception too.
    Korvane::Updater::Version::Parse(version.ToString());
    Korvane::Updater::ToLowerAscii(text);
    Korvane::Updater::DotsToDashes(text);
}

Seeds FuzzUrlVersionSeeds() {
    return {
        "http://h:80/api/1/package?a=b",
        "127.0.0.1:18019",
        "http://[2001:db8::1]:8080/index.json",
        "[::]:18018",
        "HTTPS://Host/x/pkg.tar.gz",
        "1.2.3.4",
        "-1.2147483648.3",
        "a%20b+c%zz",
        "dir/\nfile",
    };
}

}  // namespace Korvane::Fuzz
