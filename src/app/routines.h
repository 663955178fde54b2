#pragma once
// Small text, number and file routines shared by the viewer's windows.
#include <QFontMetrics>
#include <QString>
#include <QStringList>
#include <cstdint>

// Inserts `separator` before every third character from the right, never before the first
// digit; a leading minus sign is kept in front ("-123456" gives "-123,456").
QString InsertThousandSeparators(const QString& digits, QChar separator);
// Decimal text with the locale's thousands separator.
QString FormatIntWithSeparators(int64_t value);
// `value` with `decimals` decimals: kind 0 plain, kind 1 with thousands separators (locale's
// separators).
QString FormatNumber(int decimals, int kind, double value);

// English words of a number, each capitalised: 42 gives "Forty-Two", 1020 "One Thousand Twenty".
QString NumberToWords(uint64_t n);
// The words of a value's integer part (followed by " and " with `amount`), then with `amount`
// and a fraction the thousandths as "n/1000"; otherwise the text in proper case. `lowerCase`
// lower-cases the result. Zero with no fraction gives an empty text.
QString NumberToWords(bool amount, bool lowerCase, double value);
// Lower-cases the text, then upper-cases each letter a-z that starts a word (at the start or
// after a blank, TAB, LF, VT, FF or CR).
QString ProperCase(const QString& text);

// The text fitted into `width` pixels with an ellipsis: in the middle of a path when `path`,
// else at the end. An empty text stays empty.
QString ShortenTextToWidth(bool path, const QString& text, const QFontMetrics& metrics, int width);

// The (optionally trimmed) text reads as a 64-bit integer (optional sign, decimal digits, or
// hex after "$"), or, when allowed, as a number in the locale's format.
bool IsNumeric(const QString& text, bool allowDecimal, bool trim);

// The file name without folders and without the text from its last "." on, when that "."
// follows the last "/".
QString StripExtension(const QString& fileName);

// Appends to `list` every entry of the folder that matches the mask (files and folders alike;
// hidden entries and names beginning with "." excepted) as folder + name; "*.*" matches every
// name, with or without a dot. With `recurse` the search repeats in every sub-folder not
// beginning with ".". `pathWithMask` is a folder followed by a mask ("/x/y/*.jpg"). Returns the
// list's count.
int FindFilesRecursive(bool recurse, const QString& pathWithMask, QStringList& list);

// Height in pixels of the desktop panel at the bottom of the primary screen (0 when none).
int GetTaskbarHeight();
// "release.build" of the program.
QString GetFileVersionText(const QString& fileName);
