// A stand-in for the local agent core, for tests and the demo.
//
// It serves the identity protocol over HTTP/1.1 on the unix socket below its
// home folder ("<home>/var/run/brimel/brimel.sock"):
//   POST /idp/clients  (User-Agent: unit name)   -> {"client_id","client_secret"}
//   POST /idp/token    (client-credentials grant with HTTP Basic, or the
//                       jwt-bearer grant)         -> {"access_token",...}
//   GET  /idp/keys                                -> {"keys":[...]}
// and the unit address record over HTTP on 127.0.0.1:
//   PUT /api/agent/v1/units/<unit> (Authorization: Bearer <issued token>,
//                                   body {"location": ...})
// Tokens are RS256 JWTs signed with a key it generates, with the claims
// iss, sub, iat and (unless switched off) exp.
//
// It can be told to fail the ways tests need: no socket (Stop), close the
// connection after the request, stay silent, answer with any status, content
// type or body, rotate its keys, issue expired tokens or tokens without
// expiry. Every request is recorded byte for byte.
//
// All members are safe to call from any thread while the server runs.
#pragma once

#include "RsaKey.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace AgentCoreStandin {

struct Options {
    std::string home;                    // folder below which the socket lives
    bool serveHttp = true;               // listen for the unit address record
    std::string httpHost = "127.0.0.1";  // numeric, IPv4 or IPv6
    std::uint16_t httpPort = 0;          // 0: any free port
    std::string issuer = "brimel";
    unsigned keyBits = 2048;
};

// How the next requests are answered.
enum class Behaviour {
    Normal,
    CloseAfterRequest,  // read the request, then close without answering
    Silent,             // read the request, never answer (until Stop)
};

// An answer given in place of the normal one.
struct CannedReply {
    int status = 200;
    std::optional<std::string> contentType = "application/json";
    std::string body;
};

struct RecordedRequest {
    bool unixSocket = true;  // false: over TCP
    std::string raw;         // bytes as received
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;  // in wire order
    std::string body;
};

class Server {
public:
    explicit Server(Options options);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the socket's folders, binds the unix socket (replacing a stale
    // file) and, when asked, the TCP listener, and serves on a thread of its
    // own. Throws std::exception when binding fails. May be called again
    // after Stop; keys, clients and records are kept.
    void Start();
    // Closes every connection, removes the socket file, joins the thread.
    void Stop();
    bool Running() const;

    std::string SocketPath() const;
    std::uint16_t HttpPort() const;  // the bound port, 0 when not serving HTTP

    void SetBehaviour(Behaviour behaviour);
    // Answer every request for `target` (any method) with `reply`.
    void SetCannedReply(const std::string& target, CannedReply reply);
    void ClearCannedReplies();

    // Token expiry: now + lifetime (default 1 hour), an absolute "exp", or none.
    void SetTokenLifetime(std::chrono::seconds lifetime);
    void SetTokenExpiresAt(std::int64_t exp);
    void SetTokenWithoutExpiry();

    // A new signing key; the old keys stay in the published set when
    // `keepOld`, else the set holds only the new key.
    void RotateKeys(bool keepOld);
    std::shared_ptr<const RsaKey> SigningKey() const;
    // The published key set as served at /idp/keys.
    nlohmann::json KeySet() const;

    // A token as /idp/token would issue it now, for `subject`.
    std::string IssueToken(const std::string& subject);

    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();
    int Count(const std::string& method, const std::string& target) const;
    // Unit name -> location recorded by the address PUT.
    std::map<std::string, std::string> UnitLocations() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace AgentCoreStandin
