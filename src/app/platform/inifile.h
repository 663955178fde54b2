#pragma once
// A Windows profile (.ini) file: sections and keys compared without regard to case, values trimmed,
// integers in decimal or $hex, booleans as 1/0. Every call reads the file afresh and every write
// rewrites it at once (atomically), as the platform's profile functions do, so several owners can
// write their own sections of one file without overwriting each other with stale copies.
//
// Text is UTF-8 here. The file is read as UTF-16LE when it starts with that byte-order mark, as
// UTF-8 when it is valid UTF-8, else as Windows-1252; it is written in Windows-1252 (plain ASCII in
// practice) and falls back to UTF-16LE with a byte-order mark only for text Windows-1252 cannot hold.
#include <filesystem>
#include <string>
#include <vector>

class TIniFile {
public:
  explicit TIniFile(std::filesystem::path fileName);

  const std::filesystem::path& FileName() const { return fileName_; }

  std::string ReadString(const std::string& section, const std::string& ident, const std::string& def) const;
  int ReadInteger(const std::string& section, const std::string& ident, int def) const;
  bool ReadBool(const std::string& section, const std::string& ident, bool def) const;

  // Writes return false when the file cannot be written (the old file is then left as it was) or
  // when a name or value would break the file's line structure (line breaks, "=" in a key, "]" in
  // a section name).
  bool WriteString(const std::string& section, const std::string& ident, const std::string& value);
  bool WriteInteger(const std::string& section, const std::string& ident, int value);
  bool WriteBool(const std::string& section, const std::string& ident, bool value);

  // A section "exists" only while it holds at least one key, as with the platform's ini class.
  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& ident) const;
  std::vector<std::string> ReadSection(const std::string& section) const;  // key names
  std::vector<std::string> ReadSections() const;

  bool EraseSection(const std::string& section);
  bool DeleteKey(const std::string& section, const std::string& ident);

private:
  std::filesystem::path fileName_;
};

// Integer text as the platform reads it: optional sign, decimal digits, or hex after "$" or "0x";
// 32-bit range (hex up to FFFFFFFF, taken as signed). Anything else gives def.
int StrToIntDef(const std::string& text, int def);

// Replaces the file with the given bytes without ever leaving a half-written file: the bytes go to
// a temporary file beside it, which is synced and then renamed over the target (the file a link
// leads to, keeping its permissions, owner and group). On failure, or when the file is read-only,
// the old file stays and the temporary file is removed.
bool WriteFileAtomically(const std::filesystem::path& target, const std::string& bytes);
