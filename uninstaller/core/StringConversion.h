// Conversions between UTF-16 (Common::String), UTF-8 and numbers.
//
// Stateless; any thread may call them. Lengths count units (UTF-16) or bytes
// (UTF-8); kWholeText (all bits set) reads up to the terminating zero, and a
// zero unit or byte always ends the input whatever the length says.
#pragma once

#include <cstddef>
#include <string>

#include "core/String.h"

namespace Common {

inline constexpr size_t kWholeText = static_cast<size_t>(-1);

// out becomes the UTF-8 form of text. Lone surrogates are written as three
// bytes like any other unit; nothing is rejected. Always true.
bool ConvertToUtf8(std::string& out, const unsigned short* text, size_t length = kWholeText);

// out becomes the UTF-16 form of text. A malformed, overlong or cut sequence
// gives false; out is filled all the same (U+FFFD for bytes that make no
// sequence, the decoded value for an overlong one).
bool ConvertFromUtf8(String& out, const char* text, size_t length = kWholeText);

// Upper-cases s by Unicode rules in the root locale, so that the result is
// the same for every user whatever their language (full case mapping: "ß"
// gives "SS"). False, with s unchanged, when the result cannot be made.
bool ConvertToUpperCase(String& s);

// Decimal text of a number: "%lli" for the signed types, "%llu" for the
// unsigned ones, "%g" for double, "1" or "0" for bool. Defined for int, long,
// long long, unsigned long, unsigned long long, double and bool.
template <class T>
String ToString(const T& value);

template <>
String ToString<int>(const int& value);
template <>
String ToString<long>(const long& value);
template <>
String ToString<long long>(const long long& value);
template <>
String ToString<unsigned long>(const unsigned long& value);
template <>
String ToString<unsigned long long>(const unsigned long long& value);
template <>
String ToString<double>(const double& value);
template <>
String ToString<bool>(const bool& value);

}  // namespace Common
