#include "core/DateTime.h"

#include <sys/time.h>

namespace Common {

namespace {

bool BreakDownIn(DateTimeKind kind, time_t t, struct tm& out) {
  return kind == DateTimeKindUtc ? gmtime_r(&t, &out) != nullptr : localtime_r(&t, &out) != nullptr;
}

}  // namespace

DateTime::DateTime() = default;

DateTime::DateTime(DateTimeKind kind) : kind_(kind) {}

DateTime::DateTime(DateTimeKind kind, int year, int month, int day, int hour, int minute, int second, int millisecond)
    : kind_(kind) {
  FillDateTimes(year, month, day, hour, minute, second, millisecond);
}

void DateTime::FillDateTimes(int year, int month, int day, int hour, int minute, int second, long long millisecond) {
  tm_ = {};
  tm_.tm_sec = second;
  tm_.tm_min = minute;
  tm_.tm_hour = hour;
  tm_.tm_mday = day;
  tm_.tm_mon = month - 1;
  tm_.tm_year = year - 1900;
  tm_.tm_wday = -1;
  tm_.tm_yday = -1;
  milliseconds_ = millisecond;
  FillLinear();
}

// Local fields are read by mktime, which also settles whether daylight
// saving is in force; UTC fields by timegm, so that no local offset (and no
// hour skipped or repeated by a daylight-saving change) enters a UTC value.
void DateTime::FillLinear() {
  struct tm fields = tm_;
  fields.tm_isdst = -1;
  const time_t t = kind_ == DateTimeKindUtc ? timegm(&fields) : mktime(&fields);
  linear_ = t;
  valid_ = t != -1 && BreakDown(t, tm_);
}

bool DateTime::BreakDown(time_t t, struct tm& out) const { return BreakDownIn(kind_, t, out); }

void DateTime::AddMilliseconds(long long ms) {
  if (!valid_) {
    return;
  }
  long long total = static_cast<long long>(linear_) * 1000 + milliseconds_ + ms;
  if (total < 0) {
    valid_ = false;
    return;
  }
  struct tm fields = {};
  time_t t = static_cast<time_t>(total / 1000);
  if (!BreakDown(t, fields)) {
    valid_ = false;
    return;
  }
  tm_ = fields;
  linear_ = t;
  milliseconds_ = total % 1000;
}

DateTime DateTime::FromTimeT(time_t t) {
  DateTime value(DateTimeKindUtc);
  if (gmtime_r(&t, &value.tm_) != nullptr) {
    value.linear_ = t;
    value.valid_ = true;
  }
  return value;
}

time_t DateTime::ToTimeT() const { return valid_ ? linear_ : 0; }

// The moment stays the same: only its breakdown changes. Reading the new
// fields back would pick the wrong one of an hour that a daylight-saving
// change repeats.
DateTime DateTime::Convert(DateTimeKind target) const {
  if (!valid_) {
    return DateTime(target);
  }
  if (kind_ == target) {
    return *this;
  }
  DateTime result(target);
  if (!BreakDownIn(target, linear_, result.tm_)) {
    return DateTime(target);
  }
  result.linear_ = linear_;
  result.milliseconds_ = milliseconds_;
  result.valid_ = true;
  return result;
}

DateTime DateTime::ToLocalTime() const { return Convert(DateTimeKindLocal); }

DateTime DateTime::ToUniversalTime() const { return Convert(DateTimeKindUtc); }

long long DateTime::operator-(const DateTime& other) const {
  return static_cast<long long>(difftime(linear_, other.linear_) * 1000.0) + milliseconds_ - other.milliseconds_;
}

DateTime DateTime::Now() {
  struct timeval now = {};
  time_t t = 0;
  long long ms = 0;
  if (gettimeofday(&now, nullptr) == 0) {
    t = now.tv_sec;
    ms = now.tv_usec / 1000;
  } else {
    t = time(nullptr);
  }
  // The moment is known, so it is not read back from its fields: mktime
  // would re-read the time zone on every call (every log record takes the
  // time) and could pick the other reading of an hour that repeats.
  DateTime result(DateTimeKindLocal);
  if (localtime_r(&t, &result.tm_) == nullptr) {
    return result;
  }
  result.linear_ = t;
  result.milliseconds_ = ms;
  result.valid_ = true;
  return result;
}

}  // namespace Common
