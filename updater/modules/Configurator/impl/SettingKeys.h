// The keys of the settings store, one typed record each: the stored name,
// what a getter answers when the key is absent or its text does not convert,
// and the bounds a stored number is read within. ConfiguratorImpl reads and
// writes every key through these records (its Read/Store helpers), so a
// key's rules stand here once.
//
// Bounds apply when a value is read, never when it is stored (setters
// validate nothing): a number below `floor` is refused (a warning names the
// key and the value, and the fallback is used); a number above `ceiling`
// reads as `ceiling`.
#pragma once

#include <cstdint>
#include <limits>

#include "utils/Types.h"

namespace Korvane::Updater::SettingKeys {

template <typename T>
struct Number {
    const char* name;
    T fallback;
    T floor = std::numeric_limits<T>::lowest();
    T ceiling = std::numeric_limits<T>::max();
    const char* unit = "";  // named in the warning of a refused value
};

// A text; also the form of the enumerations stored by name.
struct Text {
    const char* name;
    const char* fallback;
};

// A list of texts; empty when absent.
struct List {
    const char* name;
};

// A "host[:port]" text (an IPv6 host in brackets); a missing part falls
// back on its own, and a value that cannot be read is refused when it is
// set or loaded.
struct Address {
    const char* name;
    const char* host;
    std::uint16_t port;
};

inline constexpr Text kConfigPriority{"ConfigPriority", Types::CONF_PRIORITY_GLOBAL};
// GetDirectiveUpdaterMode falls back on "UpdaterAgent", GetEffectiveUpdaterMode
// on kUnconfiguredMode: an updater nobody configured acts in no mode.
inline constexpr Text kUpdaterMode{"UpdaterMode", Types::MOD_UA};
inline constexpr const char* kUnconfiguredMode = Types::MOD_MIS;
inline constexpr List kUpdaterAgents{"UpdaterAgents"};
inline constexpr std::uint16_t kDefaultAgentPort = 18018;  // of an agent given without a port
inline constexpr List kUpdateIndexes{"UpdateIndexes"};

inline constexpr Number<int> kConnectionTimeout{"ConnectionTimeout", 120, std::numeric_limits<int>::lowest(), 300};
inline constexpr Number<int> kDownloadTimeout{"DownloadTimeout", 3600};
inline constexpr Number<int> kIndexDownloadTimeout{"IndexDownloadTimeout", 600};
inline constexpr Number<unsigned long long> kCacheSize{"CacheSize", 209715200};
inline constexpr Number<unsigned int> kCacheTTL{"CacheTTL", 30};
// 0 would run the index refresh back to back.
inline constexpr Number<unsigned int> kServerRetryInterval{"UpdateServerRetryInterval", 15, 1,
                                                           std::numeric_limits<unsigned int>::max(), "minutes"};

inline constexpr Text kDhtBootstrap{"DhtBootstrap", ""};
inline constexpr Address kDhtListen{"DhtListen", "0.0.0.0", 6888};
inline constexpr Address kUpdaterListen{"UpdaterListen", "127.0.0.1", 18019};
inline constexpr Address kUpdaterAgentListen{"UpdaterAgentListen", "0.0.0.0", 18018};
// Read after the environment variable AGENT_LOCATION.
inline constexpr Address kBrimelAddress{"brimel.http", "127.0.0.1", 9999};
inline constexpr Text kCachePath{"CachePath", ""};

// A key whose reader keeps its own default when it is absent.
struct Key {
    const char* name;
};

// The logger's keys (GetLoggerSettings); an absent one keeps LoggerSettings'
// default.
inline constexpr Key kLogPath{"LogPath"};
inline constexpr Key kLoggerRotationSize{"Logger.RotationSize"};
inline constexpr Key kLoggerMaxFiles{"Logger.MaxFiles"};
inline constexpr Key kLoggerMinFreeSpace{"Logger.MinFreeSpace"};
inline constexpr Key kLoggerMaxSize{"Logger.MaxSize"};
inline constexpr Key kLoggerNamePattern{"Logger.NamePattern"};
inline constexpr Key kLoggerGlobalLogLevel{"Logger.GlobalLogLevel"};
inline constexpr Key kLoggerModuleLogLevels{"Logger.ModuleLogLevels"};
inline constexpr Key kLoggerLogOutputConfig{"Logger.LogOutputConfig"};

}  // namespace Korvane::Updater::SettingKeys
