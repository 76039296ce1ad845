#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/log/core.hpp>

#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "localapi/LocalApiTestSupport.h"

namespace Korvane::Fuzz {
namespace {

// The local REST API's test rig: the real Configurator, CurlAdapter,
// BrimelProxy and LocalAPI modules, a stand-in agent core issuing real
// tokens, and a brain of the rig's own.
class HttpRig : public LocalApiTest::LocalApiFixture {
public:
    HttpRig() {
        Boot();
        QuietLogs();
    }
    void TestBody() override {}

    std::uint16_t Port() const { return port_; }
    std::string FreshToken() { return Token(); }
};

HttpRig& Rig() {
    static HttpRig* rig = new HttpRig();  // lives until exit; its threads may still serve then
    return *rig;
}

// Sends `request` on a new connection, closes the sending side and reads
// until the server closes or two seconds pass.
void Exchange(std::uint16_t port, const std::string& request) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{2, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        shutdown(socket, SHUT_WR);
        char buffer[4096];
        while (recv(socket, buffer, sizeof(buffer), 0) > 0) {
        }
    }
    close(socket);
}

}  // namespace

void FuzzHttpRequest(const std::uint8_t* data, std::size_t size) {
    HttpRig& rig = Rig();
    std::string request = Text(data, size);
    // "TOKEN" stands for a token the agent core really issued, so that the
    // routes behind the authorization middleware are reached too.
    for (std::size_t at = request.find("TOKEN"); at != std::string::npos; at = request.find("TOKEN", at + 1)) {
        request.replace(at, 5, rig.FreshToken());
    }
    Exchange(rig.Port(), request);
}

Seeds FuzzHttpRequestSeeds() {
    auto request = [](const std::string& head, const std::string& body) {
        return head +
               "Host: 127.0.0.1\r\nAuthorization: Bearer TOKEN\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    return {
        "GET /healthcheck HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        request("GET /qsm_downloader/api/1/update/AB12/1.0.0.0/mac/x64?version_match=true HTTP/1.1\r\n", ""),
        request("GET /qsm_downloader/api/1/update/AB12/1.0/mac/x64/comp/2.0 HTTP/1.1\r\n", ""),
        request("PUT /qsm_downloader/api/1/settings_pack HTTP/1.1\r\n",
                R"({"UpdaterMode":"Updater","UpdaterAgents":["10.0.0.1:18018"],"CacheTTL":9,"AuthToken":"x"})"),
        request("GET /qsm_downloader/api/1/status HTTP/1.1\r\n", ""),
        request("POST /qsm_downloader/api/1/update_indexes?indexUrl[]=http%3A%2F%2F127.0.0.1%2Fi.json HTTP/1.1\r\n",
                ""),
        request("GET /qsm_downloader/api/1/check_for_update/AB12/1.0/mac/x64/comp/2.0 HTTP/1.1\r\n", ""),
        request("GET /qsm_downloader/version HTTP/1.1\r\n", ""),
        "GET /x HTTP/1.1\r\nAuthorization: Bearer e30.e30.\r\n\r\nGET /healthcheck HTTP/1.1\r\n\r\n",
    };
}

}  // namespace Korvane::Fuzz
