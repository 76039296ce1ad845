/*
 * Counts what a listener's connections hold and refuses more once a cap is reached. TakePlace and
 * ReserveBody check and charge the shared counters under one lock, then return a Lease whose
 * destruction takes the same charge off again. Each lease shares ownership of the limits, so the
 * counters outlive the last lease. A separate helper thins out log lines for repeated failures.
 */
#include "http/ConnectionLimits.h"

#include <algorithm>
#include <utility>

#include "http/ServerLog.h"

namespace Korvane::Bax::Http {

ConnectionLimits::ConnectionLimits(std::size_t maxConnections, std::size_t maxPerAddress, std::size_t maxBodyBytes)
    : maxConnections_(maxConnections), maxPerAddress_(maxPerAddress), maxBodyBytes_(maxBodyBytes) {}

ConnectionLimits::Lease::Lease(std::shared_ptr<ConnectionLimits> limits, std::string address, std::size_t bytes)
    : limits_(std::move(limits)), address_(std::move(address)), bytes_(bytes) {}

ConnectionLimits::Lease::~Lease() { Release(); }

// An empty limits_ alone marks a lease as holding nothing, so the bytes_ left in the source does
// no harm.
ConnectionLimits::Lease::Lease(Lease&& other) noexcept
    : limits_(std::move(other.limits_)), address_(std::move(other.address_)), bytes_(other.bytes_) {
    other.limits_.reset();
}

ConnectionLimits::Lease& ConnectionLimits::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // What this lease held must be given back before it is overwritten, or it would stay
        // counted for good.
        Release();
        limits_ = std::move(other.limits_);
        address_ = std::move(other.address_);
        bytes_ = other.bytes_;
        other.limits_.reset();
    }
    return *this;
}

void ConnectionLimits::Lease::Release() {
    if (!limits_) {
        return;
    }
    {
        Korvane::MutexLock lock(limits_->mutex_);
        // bytes_ tells the two kinds of lease apart: a place has 0, and ReserveBody never makes a
        // lease of 0 bytes.
        if (bytes_ > 0) {
            limits_->bodyBytes_ -= bytes_;
        } else {
            --limits_->open_;
            auto it = limits_->perAddress_.find(address_);
            if (it != limits_->perAddress_.end() && --it->second == 0) {
                limits_->perAddress_.erase(it);
            }
        }
    }
    // Done after the lock's scope has ended, because this may be the last owner and would
    // otherwise destroy the mutex while it is locked. It also turns a repeated Release into a
    // no-op.
    limits_.reset();
}

ConnectionLimits::Lease ConnectionLimits::TakePlace(const std::shared_ptr<ConnectionLimits>& limits,
                                                    const std::string& address) {
    Korvane::MutexLock lock(limits->mutex_);
    if (limits->maxConnections_ != 0 && limits->open_ >= limits->maxConnections_) {
        return {};
    }
    // find() rather than operator[], so that a refused address leaves no zero entry behind.
    auto it = limits->perAddress_.find(address);
    if (limits->maxPerAddress_ != 0 && it != limits->perAddress_.end() && it->second >= limits->maxPerAddress_) {
        return {};
    }
    ++limits->open_;
    ++limits->perAddress_[address];
    return Lease(limits, address, 0);
}

ConnectionLimits::Lease ConnectionLimits::ReserveBody(const std::shared_ptr<ConnectionLimits>& limits,
                                                      std::size_t bytes) {
    // The empty lease here looks just like a refusal, so a caller must not take it as one when the
    // body is empty.
    if (bytes == 0) {
        return {};
    }
    Korvane::MutexLock lock(limits->mutex_);
    // Subtracting from the cap avoids the overflow that bodyBytes_ + bytes could have, and min()
    // keeps the difference from wrapping below zero. With a cap of 100 and 70 reserved, 30 bytes
    // fit and 31 are refused.
    if (limits->maxBodyBytes_ != 0 &&
        bytes > limits->maxBodyBytes_ - std::min(limits->bodyBytes_, limits->maxBodyBytes_)) {
        return {};
    }
    limits->bodyBytes_ += bytes;
    return Lease(limits, {}, bytes);
}

std::size_t ConnectionLimits::OpenConnections() const {
    Korvane::MutexLock lock(mutex_);
    return open_;
}

std::size_t ConnectionLimits::ReservedBodyBytes() const {
    Korvane::MutexLock lock(mutex_);
    return bodyBytes_;
}

std::size_t ConnectionCapFor(std::uint64_t openFiles) {
    constexpr std::uint64_t kMin = 16;
    constexpr std::uint64_t kMax = 4096;
    // For example, 1024 files give 256, 40 give 10 and are raised to 16, and 100000 give 25000 and
    // are cut to 4096.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(openFiles / 4, kMin, kMax));
}

RepeatedFailureLog::RepeatedFailureLog(std::string what, std::chrono::milliseconds interval)
    : what_(std::move(what)), interval_(interval) {}

void RepeatedFailureLog::Failed(const std::string& reason) {
    std::string line;
    {
        Korvane::MutexLock lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        ++unlogged_;
        // With a one-second interval, failures at 0, 200, 400 and 1100 ms log the first at once,
        // stay silent for two, then log the last with "3 times". No timer runs, so suppressed
        // failures are reported only when another one arrives after the interval.
        if (logged_ && now - lastLine_ < interval_) {
            return;
        }
        line = what_ + ": " + reason;
        if (unlogged_ > 1) {
            line += " (" + std::to_string(unlogged_) + " times since the last report)";
        }
        logged_ = true;
        lastLine_ = now;
        unlogged_ = 0;
    }
    // Logged after the mutex is released, so a slow log does not hold up other threads that report
    // failures.
    Log(LogLevel::Warning, line);
}

}  // namespace Korvane::Bax::Http
