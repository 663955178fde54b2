#pragma once
// tEXt chunks hold Latin-1; the record holds UTF-8.
#include <string>

#include "platform/textutil.h"

std::string PngLatin1ToUtf8(const std::string& latin1);
// UTF-8 (or, when not valid UTF-8, Windows-1252 bytes) to Latin-1; other characters become '?'.
std::string PngToLatin1(const std::string& text);
// A keyword libpng accepts: 1 to 79 printable Latin-1 characters, no leading, trailing or
// doubled spaces. Empty when nothing usable is left.
std::string PngKeyword(const std::string& key);
// True when every character of the text (UTF-8, or Windows-1252 bytes) fits Latin-1, so that
// tEXt can hold it; otherwise the text goes into iTXt as UTF-8.
bool PngFitsLatin1(const std::string& text);

// The iTXt keyword that carries the XMP packet.
inline constexpr const char* kPngXmpKey = "XML:com.adobe.xmp";

