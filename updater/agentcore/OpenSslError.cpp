/*
 * Takes the oldest error before clearing the queue, so later failures on this thread do not report
 * its leftovers.
 */
#include "agentcore/OpenSslError.h"

#include <openssl/err.h>

namespace Quorix::Internals {

std::string TakeOpenSslError(const std::string& fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

}  // namespace Quorix::Internals
