// What the connections of one listener may hold together: how many are open
// (in all, and from one remote address) and how many bytes their request
// bodies take. A listener open to anyone must not let a flood of idle
// connections or of large bodies take every descriptor or all memory.
//
// Thread-safe: places and reservations are taken and released on any
// worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "utils/Mutex.h"

namespace Korvane::Bax::Http {

class ConnectionLimits {
public:
    // 0 for a cap means none.
    ConnectionLimits(std::size_t maxConnections, std::size_t maxPerAddress, std::size_t maxBodyBytes);

    // Held by one connection (a place) or one body (a reservation); gives
    // back what it holds when destroyed. Movable, not copyable.
    class Lease {
    public:
        Lease() = default;
        ~Lease();
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        explicit operator bool() const { return limits_ != nullptr; }

    private:
        friend class ConnectionLimits;
        Lease(std::shared_ptr<ConnectionLimits> limits, std::string address, std::size_t bytes);
        void Release();

        std::shared_ptr<ConnectionLimits> limits_;  // empty: holds nothing
        std::string address_;                       // a place's remote address
        std::size_t bytes_ = 0;                     // a reservation's size
    };

    // A place for a new connection from `address`; an empty lease when
    // either cap is reached.
    static Lease TakePlace(const std::shared_ptr<ConnectionLimits>& limits, const std::string& address);
    // `bytes` of body memory; an empty lease when they do not fit.
    static Lease ReserveBody(const std::shared_ptr<ConnectionLimits>& limits, std::size_t bytes);

    std::size_t OpenConnections() const;
    std::size_t ReservedBodyBytes() const;

private:
    const std::size_t maxConnections_;
    const std::size_t maxPerAddress_;
    const std::size_t maxBodyBytes_;
    mutable Korvane::Mutex mutex_;
    std::size_t open_ GUARDED_BY(mutex_) = 0;
    std::map<std::string, std::size_t> perAddress_ GUARDED_BY(mutex_);  // no zero counts
    std::size_t bodyBytes_ GUARDED_BY(mutex_) = 0;
};

// The connection cap of a listener where the process may open `openFiles`
// descriptors: a quarter of them, within [16, 4096], so that two listeners
// leave at least half for downloads, the database and the agent core.
std::size_t ConnectionCapFor(std::uint64_t openFiles);

// Logs a failure that may repeat many times a second (a failing accept)
// at most once per interval: the first at once, later ones as one line
// with their count. Thread-safe.
class RepeatedFailureLog {
public:
    explicit RepeatedFailureLog(std::string what, std::chrono::milliseconds interval = std::chrono::seconds(1));
    void Failed(const std::string& reason);

private:
    const std::string what_;
    const std::chrono::milliseconds interval_;
    Korvane::Mutex mutex_;
    std::chrono::steady_clock::time_point lastLine_ GUARDED_BY(mutex_){};
    bool logged_ GUARDED_BY(mutex_) = false;
    std::size_t unlogged_ GUARDED_BY(mutex_) = 0;  // failures since the last line
};

}  // namespace Korvane::Bax::Http
