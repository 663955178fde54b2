#pragma once
// Text at the edges: UTF-8 inside, Windows-1252 where bytes are not valid UTF-8, UTF-16 where a
// format stores it. And the TDateTime day-number helpers.
#include <cstdint>
#include <string>

#include "platform/ie_types.h"

bool IsValidUtf8(const std::string& s);
// Bytes from a file as UTF-8: valid UTF-8 stays, anything else is read as Windows-1252.
std::string BytesToUtf8(const std::string& bytes);
std::string Cp1252ToUtf8(const std::string& bytes);
// UTF-8 to Windows-1252 bytes; characters it cannot hold become '?'.
std::string Utf8ToCp1252(const std::string& utf8);
// UTF-8 <-> UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const std::u16string& utf16);
// UTF-16 little-endian bytes (as stored in files) <-> UTF-16 text; an odd trailing byte is dropped.
std::u16string Utf16LEBytesToString(const void* data, size_t byteCount);
std::string Utf16ToLEBytes(const std::u16string& s);

std::string TrimRight(const std::string& s);
std::string UpperCase(const std::string& s);
std::string LowerCase(const std::string& s);
// Decimal text with a dot whatever the locale.
std::string FloatToDotStr(double v);

// Day numbers: days since 1899-12-30, fraction = time of day.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0);
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms, TDateTime& out);
void DecodeDateTime(TDateTime t, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms);
TDateTime NowDateTime();
