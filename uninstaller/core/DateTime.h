// Calendar time with milliseconds: a broken-down time kept together with its
// linear time (seconds since 1970-01-01 00:00:00 UTC) and a kind that says
// whether the fields are local time or UTC.
//
// A plain value: copies share nothing. Every conversion goes through the C
// library's mktime, timegm, localtime_r and gmtime_r, so local time follows
// the process's time zone (TZ); UTC values never depend on it. A conversion
// keeps the linear time and only breaks it down in the other kind, so a
// daylight-saving change never moves a moment. A failed conversion gives an
// invalid value; nothing is thrown. Not synchronised: one value must not be
// changed on one thread while another reads it.
#pragma once

#include <ctime>

namespace Common {

enum DateTimeKind {
  DateTimeKindLocal = 1,
  DateTimeKindUtc = 2,
};

class DateTime {
 public:
  // Kind local (or the given kind), invalid.
  DateTime();
  explicit DateTime(DateTimeKind kind);
  // The given moment read in the given kind; month 1 to 12. Fields out of
  // range are normalised (30 February reads as 2 March).
  DateTime(DateTimeKind kind, int year, int month, int day, int hour, int minute, int second, int millisecond);

  // Sets the fields (month 1 to 12) and recomputes the linear time and the
  // validity in this value's kind.
  void FillDateTimes(int year, int month, int day, int hour, int minute, int second, long long millisecond);

  // Moves the value by ms milliseconds (negative allowed). An invalid value
  // stays as it is; a moment before the epoch makes the value invalid.
  void AddMilliseconds(long long ms);

  // The fields as stored; no validity check.
  int GetYear() const { return tm_.tm_year + 1900; }
  int GetMonth() const { return tm_.tm_mon + 1; }
  int GetDay() const { return tm_.tm_mday; }
  int GetHour() const { return tm_.tm_hour; }
  int GetMinute() const { return tm_.tm_min; }
  int GetSecond() const { return tm_.tm_sec; }
  int GetMillisecond() const { return static_cast<int>(milliseconds_); }

  DateTimeKind GetKind() const { return kind_; }
  bool IsValid() const { return valid_; }

  // The moment t as a UTC value with 0 ms; invalid when gmtime_r fails.
  static DateTime FromTimeT(time_t t);
  // The linear time, 0 when invalid.
  time_t ToTimeT() const;
  // The same moment in the other kind; a copy when already of that kind;
  // invalid (of the target kind) when this value is invalid.
  DateTime ToLocalTime() const;
  DateTime ToUniversalTime() const;

  // this minus other in milliseconds; no validity check.
  long long operator-(const DateTime& other) const;

  // The current local time with milliseconds (wall clock).
  static DateTime Now();

 private:
  void FillLinear();
  bool BreakDown(time_t t, struct tm& out) const;
  DateTime Convert(DateTimeKind target) const;

  struct tm tm_ = {};
  time_t linear_ = 0;
  long long milliseconds_ = 0;
  DateTimeKind kind_ = DateTimeKindLocal;
  bool valid_ = false;
};

}  // namespace Common
