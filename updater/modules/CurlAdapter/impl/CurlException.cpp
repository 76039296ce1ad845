/*
 * Turns a failed libcurl call into one exception that carries a finished message and the numeric
 * code.
 */
#include "modules/CurlAdapter/CurlAdapterInterface.h"

namespace Korvane::Updater {
namespace {

std::string BuildText(CURLcode code, const std::string& function, const std::string& errorBuffer) {
    // With code 28 and function "perform" the text is "perform failed: <libcurl's text>(28)".
    std::string text = function + " failed: " + curl_easy_strerror(code) + "(" + std::to_string(code) + ")";
    if (!errorBuffer.empty()) {
        text += ". Error buffer content: " + errorBuffer;
    }
    return text;
}

}  // namespace

CurlException::CurlException(CURLcode code, const std::string& function, const std::string& errorBuffer)
    : std::runtime_error(BuildText(code, function, errorBuffer)), code_(code) {}

}  // namespace Korvane::Updater
