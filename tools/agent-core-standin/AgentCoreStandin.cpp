/*
 * Runs a small HTTP server on a unix socket and, if asked, on a TCP port, and answers from state
 * held in memory. One thread runs the io_context: Accept makes a Session for each connection, the
 * Session collects bytes until a request is complete, and Impl::Handle records it and picks the
 * reply. Server methods read or change the same state from other threads, so both sides take
 * mutex_, while lifecycleMutex_ serialises starting and stopping. Secrets handed out at
 * /idp/clients are spent at /idp/token, and the tokens signed here are the ones the TCP side
 * accepts.
 */
#include "AgentCoreStandin.h"

#include <utility>  // before Boost.Asio: Boost 1.74 needs std::exchange declared

#include <array>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>

namespace AgentCoreStandin {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

// Two digits per byte, high half first: 0xAF gives "af", and RandomHex(4) gives eight characters.
// The generator is per thread, so it needs no lock.
std::string RandomHex(std::size_t bytes) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        auto value = static_cast<unsigned>(generator() & 0xFF);
        text += kDigits[value >> 4];
        text += kDigits[value & 0xF];
    }
    return text;
}

// Returns an empty string for text that does not decode, which Token then treats as missing
// credentials. For "YTo=" the decoder reports three bytes and one is dropped for the padding,
// leaving "a:".
std::string DecodeBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (size < 0) {
        return {};
    }
    out.resize(static_cast<std::size_t>(size));
    // EVP_DecodeBlock counts padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        out.pop_back();
    }
    return out;
}

// A name without '=' gets an empty value, and emplace keeps the first of repeated names:
// "a=1&b&a=2" gives a="1" and b="".
std::map<std::string, std::string> ParseForm(const std::string& body) {
    std::map<std::string, std::string> form;
    std::size_t start = 0;
    // A body that is empty or ends in '&' gets a round with start equal to the size, where substr
    // is still valid and yields an empty name.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        std::string pair = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::size_t equals = pair.find('=');
        form.emplace(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return form;
}

CannedReply Json(int status, const nlohmann::json& body) {
    return CannedReply{status, "application/json", body.dump()};
}

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

class Server::Impl {
public:
    explicit Impl(Options options) : options_(std::move(options)) {
        // keys_ is never empty from here on, which IssueTokenLocked and SigningKey rely on when
        // they call back().
        keys_.push_back(RsaKey::Generate(options_.keyBits));
        published_ = keys_;
    }

    ~Impl() { Stop(); }

    // Drops one trailing slash, so "/tmp/a/" and "/tmp/a" give the same path. Needs no lock
    // because options_ does not change after construction.
    std::string SocketPath() const {
        std::string home = options_.home;
        if (!home.empty() && home.back() == '/') {
            home.pop_back();
        }
        return home + "/var/run/brimel/brimel.sock";
    }

    void Start() {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        if (io_) {
            return;
        }
        const std::string path = SocketPath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::error_code ignored;
        // A socket file left behind would make the bind below fail.
        std::filesystem::remove(path, ignored);
        auto io = std::make_unique<asio::io_context>();
        try {
            unixAcceptor_.emplace(*io, asio::local::stream_protocol::endpoint(path));
            if (options_.serveHttp) {
                tcpAcceptor_.emplace(*io);
                // After the first start port_ holds the bound port, so a restart asks for the same
                // one even when httpPort is 0.
                asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options_.httpHost),
                                                 port_ ? port_ : options_.httpPort);
                tcpAcceptor_->open(endpoint.protocol());
                // Has to precede bind; it lets a restart take the port again while connections of
                // the last run linger in TIME_WAIT.
                tcpAcceptor_->set_option(asio::socket_base::reuse_address(true));
                tcpAcceptor_->bind(endpoint);
                tcpAcceptor_->listen();
                port_ = tcpAcceptor_->local_endpoint().port();
                Accept(*tcpAcceptor_, false);
            }
            // The accepts are queued before the thread starts, since run() returns at once when it
            // has no work.
            Accept(*unixAcceptor_, true);
        } catch (...) {
            // The acceptors must go before the context they were made on.
            unixAcceptor_.reset();
            tcpAcceptor_.reset();
            throw;
        }
        // Set only once everything is bound, so after a failed Start Running() is false and Start
        // can be tried again.
        io_ = std::move(io);
        thread_ = std::thread([io = io_.get()] { io->run(); });
    }

    void Stop() {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        if (!io_) {
            return;
        }
        // Order matters: the thread must have left run() before the acceptors and the context it
        // uses are destroyed.
        io_->stop();
        thread_.join();
        unixAcceptor_.reset();
        tcpAcceptor_.reset();
        io_.reset();  // destroys the pending handlers and with them every open connection
        std::error_code ignored;
        std::filesystem::remove(SocketPath(), ignored);
    }

    bool Running() const {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        return io_ != nullptr;
    }

    std::uint16_t HttpPort() const {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        return options_.serveHttp ? port_ : 0;
    }

    // Records the request and decides how to answer it. Returns nothing when
    // the behaviour says not to answer.
    std::optional<CannedReply> Handle(const Request& request, std::string raw, bool unixSocket, Behaviour& behaviour) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the behaviour is looked at, so unanswered requests show up in Requests()
        // as well.
        RecordedRequest record{
            unixSocket, std::move(raw), std::string(request.method_string()), std::string(request.target()),
            {},         request.body()};
        for (const auto& field : request) {
            record.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        requests_.push_back(std::move(record));
        // Copied out under the same lock, so the Session acts on the behaviour this decision was
        // based on even if another thread changes it meanwhile.
        behaviour = behaviour_;
        if (behaviour_ != Behaviour::Normal) {
            return std::nullopt;
        }
        // Matches the whole target, query string included, and comes before routing, so it
        // overrides known paths on both transports.
        if (auto canned = canned_.find(std::string(request.target())); canned != canned_.end()) {
            return canned->second;
        }
        return unixSocket ? Identity(request) : UnitRecord(request);
    }

    // State below is guarded by mutex_.
    mutable std::mutex mutex_;
    Options options_;
    Behaviour behaviour_ = Behaviour::Normal;
    std::map<std::string, CannedReply> canned_;
    enum class Expiry { Lifetime, Absolute, None } expiry_ = Expiry::Lifetime;
    std::chrono::seconds lifetime_{3600};
    std::int64_t absoluteExp_ = 0;
    std::vector<std::shared_ptr<RsaKey>> keys_;       // every key made; the last one signs
    std::vector<std::shared_ptr<RsaKey>> published_;  // served at /idp/keys
    std::map<std::string, std::string> clients_;      // client id -> secret
    // Filled by IssueTokenLocked; UnitRecord accepts a bearer token by looking it up here, not by
    // its signature or exp.
    std::set<std::string> issued_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, std::string> units_;

    // REQUIRES: mutex_ held.
    std::string IssueTokenLocked(const std::string& subject) {
        const std::int64_t now = NowSeconds();
        nlohmann::json payload = {{"iss", options_.issuer}, {"sub", subject}, {"iat", now}};
        if (expiry_ == Expiry::Lifetime) {
            // A negative lifetime gives a token that has already expired: -60 at second 1000 gives
            // exp 940.
            payload["exp"] = now + lifetime_.count();
        } else if (expiry_ == Expiry::Absolute) {
            payload["exp"] = absoluteExp_;
        }
        const auto& key = keys_.back();
        // The kid is the key's one-based place in keys_; KeySetLocked must number the same way for
        // a verifier to find the key.
        nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "key-" + std::to_string(keys_.size())}};
        std::string token = SignJwt(header, payload, *key);
        issued_.insert(token);
        return token;
    }

    // REQUIRES: mutex_ held.
    nlohmann::json KeySetLocked() const {
        nlohmann::json keys = nlohmann::json::array();
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            for (const auto& published : published_) {
                if (published == keys_[i]) {
                    keys.push_back(keys_[i]->Jwk("key-" + std::to_string(i + 1)));
                }
            }
        }
        return {{"keys", keys}};
    }

private:
    // REQUIRES: mutex_ held.
    CannedReply Identity(const Request& request) {
        const std::string target(request.target());
        if (target == "/idp/clients" && request.method() == http::verb::post) {
            std::string unit(request[http::field::user_agent]);
            if (unit.empty()) {
                return Json(400, {{"error", "invalid_request"}});
            }
            std::string id = unit + "-" + RandomHex(4);
            std::string secret = RandomHex(16);
            clients_[id] = secret;
            return Json(200, {{"client_id", id}, {"client_secret", secret}});
        }
        if (target == "/idp/token" && request.method() == http::verb::post) {
            return Token(request);
        }
        if (target == "/idp/keys" && request.method() == http::verb::get) {
            return Json(200, KeySetLocked());
        }
        return Json(404, {{"error", "not_found"}});
    }

    // REQUIRES: mutex_ held.
    CannedReply Token(const Request& request) {
        auto form = ParseForm(request.body());
        std::string subject;
        if (form["grant_type"] == "client_credentials") {
            std::string authorization(request[http::field::authorization]);
            // "Basic YTpi" decodes to "a:b", that is client "a" with secret "b". A missing header,
            // another scheme or undecodable text leaves pair without a colon and ends in the 401
            // below.
            std::string pair = authorization.rfind("Basic ", 0) == 0 ? DecodeBase64(authorization.substr(6)) : "";
            std::size_t colon = pair.find(':');
            auto client = colon == std::string::npos ? clients_.end() : clients_.find(pair.substr(0, colon));
            if (client == clients_.end() || client->second != pair.substr(colon + 1)) {
                return Json(401, {{"error", "invalid_client"}});
            }
            subject = client->first;
        } else if (form["grant_type"] == "urn:ietf:params:oauth:grant-type:jwt-bearer" && !form["assertion"].empty()) {
            // The assertion only has to be present; its content is not looked at.
            subject = "upstream";
        } else {
            return Json(400, {{"error", "unsupported_grant_type"}});
        }
        return Json(200, {{"access_token", IssueTokenLocked(subject)}, {"token_type", "bearer"}});
    }

    // REQUIRES: mutex_ held.
    CannedReply UnitRecord(const Request& request) {
        static const std::string prefix = "/api/agent/v1/units/";
        const std::string target(request.target());
        if (request.method() != http::verb::put || target.rfind(prefix, 0) != 0 || target.size() == prefix.size()) {
            return Json(404, {{"error", "not_found"}});
        }
        std::string authorization(request[http::field::authorization]);
        std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : "";
        if (issued_.count(token) == 0) {
            return Json(401, {{"error", "invalid_token"}});
        }
        // With exceptions off, malformed JSON comes back as a discarded value, which fails
        // is_object() and gets a 400.
        auto body = nlohmann::json::parse(request.body(), nullptr, false);
        if (!body.is_object() || !body.contains("location") || !body["location"].is_string()) {
            return Json(400, {{"error", "invalid_request"}});
        }
        units_[target.substr(prefix.size())] = body["location"].get<std::string>();
        return Json(200, {{"result", "ok"}});
    }

    // Defined after Session, which it creates and which in turn needs the complete Impl.
    template <class Acceptor>
    void Accept(Acceptor& acceptor, bool unixSocket);

    // The server thread must not take this one: Stop holds it while joining that thread, so the
    // two would wait for each other for good.
    mutable std::mutex lifecycleMutex_;  // taken before mutex_, never inside it
    std::unique_ptr<asio::io_context> io_;
    std::optional<asio::local::stream_protocol::acceptor> unixAcceptor_;
    std::optional<asio::ip::tcp::acceptor> tcpAcceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

namespace {

// One connection: reads one request, answers it (or not) and closes.
template <class Socket>
class Session : public std::enable_shared_from_this<Session<Socket>> {
public:
    Session(Socket socket, Server::Impl& server, bool unixSocket)
        : socket_(std::move(socket)), server_(server), unixSocket_(unixSocket) {}

    // Each pending operation holds a shared_ptr to the session; once none is pending, the session
    // dies and its socket closes. A shared_ptr must therefore own the session before the first
    // call.
    void Read() {
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                    if (ec) {
                                        return;
                                    }
                                    self->raw_.append(self->chunk_.data(), n);
                                    self->Parse();
                                });
    }

private:
    // Starts over from the first byte of raw_ after each read, so no parser state has to survive
    // between reads and raw_ stays complete for the record. Bytes behind the first request stay in
    // raw_ but are not answered.
    void Parse() {
        http::request_parser<http::string_body> parser;
        // Without eager the parser would stop after the header instead of going on to the body.
        parser.eager(true);
        boost::beast::error_code ec;
        std::size_t offset = 0;
        while (!parser.is_done() && offset < raw_.size()) {
            std::size_t used = parser.put(asio::buffer(raw_.data() + offset, raw_.size() - offset), ec);
            offset += used;
            if (ec == http::error::need_more) {
                // Running out of input is no error in the request, so it is cleared and the code
                // below reads on instead of sending 400. No progress means the rest must come from
                // the network.
                ec = {};
                if (used == 0) {
                    break;
                }
            } else if (ec) {
                break;
            }
        }
        if (ec) {
            // Goes out without passing through Handle, so malformed requests do not appear in
            // Requests().
            Write(Json(400, {{"error", "bad_request"}}));
        } else if (!parser.is_done()) {
            Read();
        } else {
            Behaviour behaviour = Behaviour::Normal;
            auto reply = server_.Handle(parser.get(), raw_, unixSocket_, behaviour);
            if (behaviour == Behaviour::Silent) {
                Drain();
            } else if (reply) {
                Write(*reply);
            }
            // CloseAfterRequest: the socket closes when the session goes away.
        }
    }

    // Keeps a read pending, and with it the session and the open socket, until the client closes
    // or Stop destroys the context. What arrives is thrown away.
    void Drain() {
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                    if (!ec) {
                                        self->Drain();
                                    }
                                });
    }

    // Copies the reply into a member because the asynchronous write still uses it after this
    // method returns, when the caller's reply may be gone.
    void Write(const CannedReply& reply) {
        response_.result(static_cast<unsigned>(reply.status));
        response_.version(11);
        if (reply.contentType) {
            response_.set(http::field::content_type, *reply.contentType);
        }
        response_.body() = reply.body;
        response_.prepare_payload();
        http::async_write(socket_, response_,
                          [self = this->shared_from_this()](const boost::system::error_code&, std::size_t) {
                              boost::system::error_code ignored;
                              self->socket_.shutdown(Socket::shutdown_send, ignored);
                          });
    }

    Socket socket_;
    Server::Impl& server_;
    bool unixSocket_;
    std::array<char, 4096> chunk_{};
    std::string raw_;
    http::response<http::string_body> response_;
};

}  // namespace

template <class Acceptor>
void Server::Impl::Accept(Acceptor& acceptor, bool unixSocket) {
    // The acceptor is captured by reference; it outlives the running handler because Stop joins
    // the thread before resetting it.
    acceptor.async_accept([this, &acceptor, unixSocket](const boost::system::error_code& ec,
                                                        typename Acceptor::protocol_type::socket socket) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        // A failed accept other than a cancelled one is skipped, and the next accept is queued
        // either way, so one stays outstanding per acceptor.
        if (!ec) {
            using Socket = typename Acceptor::protocol_type::socket;
            std::make_shared<Session<Socket>>(std::move(socket), *this, unixSocket)->Read();
        }
        Accept(acceptor, unixSocket);
    });
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is complete, because unique_ptr has to delete it; Impl's destructor
// calls Stop.
Server::~Server() = default;

void Server::Start() { impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
bool Server::Running() const { return impl_->Running(); }
std::string Server::SocketPath() const { return impl_->SocketPath(); }
std::uint16_t Server::HttpPort() const { return impl_->HttpPort(); }

void Server::SetBehaviour(Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->behaviour_ = behaviour;
}

void Server::SetCannedReply(const std::string& target, CannedReply reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->canned_[target] = std::move(reply);
}

void Server::ClearCannedReplies() {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->canned_.clear();
}

void Server::SetTokenLifetime(std::chrono::seconds lifetime) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->expiry_ = Impl::Expiry::Lifetime;
    impl_->lifetime_ = lifetime;
}

void Server::SetTokenExpiresAt(std::int64_t exp) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->expiry_ = Impl::Expiry::Absolute;
    impl_->absoluteExp_ = exp;
}

void Server::SetTokenWithoutExpiry() {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->expiry_ = Impl::Expiry::None;
}

// Generates the key outside the lock so that requests are not held up meanwhile. keys_ keeps every
// key, so the numbering goes on: from key-1, RotateKeys(true) publishes key-1 and key-2, and a
// following RotateKeys(false) publishes key-3 alone.
void Server::RotateKeys(bool keepOld) {
    auto key = RsaKey::Generate(impl_->options_.keyBits);
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->keys_.push_back(key);
    if (!keepOld) {
        impl_->published_.clear();
    }
    impl_->published_.push_back(key);
}

std::shared_ptr<const RsaKey> Server::SigningKey() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->keys_.back();
}

nlohmann::json Server::KeySet() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->KeySetLocked();
}

// The token joins issued_, so the unit record endpoint accepts it like one from /idp/token.
std::string Server::IssueToken(const std::string& subject) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->IssueTokenLocked(subject);
}

std::vector<RecordedRequest> Server::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->requests_;
}

void Server::ClearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->requests_.clear();
}

// Counts both transports together; the target must match exactly, query string included.
int Server::Count(const std::string& method, const std::string& target) const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    int count = 0;
    for (const auto& request : impl_->requests_) {
        count += request.method == method && request.target == target ? 1 : 0;
    }
    return count;
}

std::map<std::string, std::string> Server::UnitLocations() const {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->units_;
}

}  // namespace AgentCoreStandin
