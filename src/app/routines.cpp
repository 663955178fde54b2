/*
 * Turns numbers into text and words, tests and shortens strings, and searches folders by file
 * mask. Number formatting and the decimal test in IsNumeric follow the default QLocale. The
 * wording of numbers is recursive: NumberToWords picks the largest fitting unit and Scaled calls
 * it again for the count and for the rest, while the overload for a double adds fraction and
 * letter case. The file search recurses too, with FindIn calling itself for sub-folders.
 */
#include "app/routines.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QRegularExpression>
#include <QScreen>
#include <cmath>

#ifndef BRIMOVA_VERSION_TEXT
#define BRIMOVA_VERSION_TEXT "1.0"
#endif

QString InsertThousandSeparators(const QString& digits, QChar separator) {
  QString s = digits;
  // A sign is not a digit: "-123456" must not become "-,123,456".
  const int first = (!s.isEmpty() && (s[0] == QLatin1Char('-') || s[0] == QLatin1Char('+'))) ? 1 : 0;
  // Working from the right keeps the positions still to come valid while the text grows. For
  // "-123456" a separator goes in at 4, and the loop stops at 1, right after the sign.
  for (int i = s.size() - 3; i > first; i -= 3) s.insert(i, separator);
  return s;
}

QString FormatIntWithSeparators(int64_t value) {
  const QString sep = QLocale().groupSeparator();
  // A locale without a group separator falls back to a comma; of a longer separator only the first
  // character is used.
  return InsertThousandSeparators(QString::number(value), sep.isEmpty() ? QChar(',') : sep[0]);
}

QString FormatNumber(int decimals, int kind, double value) {
  QLocale loc;
  if (kind == 0) loc.setNumberOptions(QLocale::OmitGroupSeparator);
  else loc.setNumberOptions(QLocale::DefaultNumberOptions);
  return loc.toString(value, 'f', std::max(0, decimals));
}

namespace {
const char* const kUnits[] = {"Zero",    "One",     "Two",       "Three",    "Four",     "Five",    "Six",
                              "Seven",   "Eight",   "Nine",      "Ten",      "Eleven",   "Twelve",  "Thirteen",
                              "Fourteen", "Fifteen", "Sixteen", "Seventeen", "Eighteen", "Nineteen"};

QString Tens(unsigned t) {  // t = 2..9
  switch (t) {
    case 2: return QStringLiteral("Twenty");
    case 3: return QStringLiteral("Thirty");
    case 4: return QStringLiteral("Forty");
    case 5: return QStringLiteral("Fifty");
    case 8: return QStringLiteral("Eighty");
    default: return QString::fromLatin1(kUnits[t]) + QStringLiteral("ty");  // Sixty, Seventy, Ninety
  }
}

// For 1020 and unit 1000 the count 1 gives "One Thousand" and the rest 20 adds "Twenty". A rest of
// 0 is left out, or 1000 would end in "Zero".
QString Scaled(uint64_t n, uint64_t unit, const char* word) {
  const uint64_t rest = n % unit;
  QString s = NumberToWords(n / unit) + QLatin1Char(' ') + QLatin1String(word);
  if (rest) s += QLatin1Char(' ') + NumberToWords(rest);
  return s;
}
}  // namespace

QString NumberToWords(uint64_t n) {
  if (n < 20) return QString::fromLatin1(kUnits[n]);
  if (n < 100) {
    const QString tens = Tens(unsigned(n / 10));
    return n % 10 ? tens + QLatin1Char('-') + QString::fromLatin1(kUnits[n % 10]) : tens;
  }
  if (n < 1000) return Scaled(n, 100, "Hundred");
  if (n < 1000000) return Scaled(n, 1000, "Thousand");
  if (n < 1000000000) return Scaled(n, 1000000, "Million");
  // The largest unit, so its count can pass 999: 2000000000000 reads "Two Thousand Billion".
  return Scaled(n, 1000000000, "Billion");
}

QString NumberToWords(bool amount, bool lowerCase, double value) {
  if (!std::isfinite(value) || value < 0) return QString();
  const double whole = std::floor(value);
  // Stays below the top of uint64_t, about 1.845e19, beyond which the cast is undefined.
  if (whole >= 1.8e19) return QString();
  const uint64_t n = uint64_t(whole);
  const int f = int(std::lround((value - whole) * 1000.0));
  QString s;
  if (n > 0) {
    s = NumberToWords(n);
    if (amount) s += QStringLiteral(" and ");
  }
  // With amount, 12.5 gives "Twelve and 500/1000" and 0.5 just "500/1000". In the other branch
  // ProperCase starts no word after a hyphen, so "Forty-Two" becomes "Forty-two".
  if (amount && f > 0)
    s += QString::number(f) + QStringLiteral("/1000");
  else
    s = ProperCase(s);
  if (lowerCase) s = s.toLower();
  return s;
}

QString ProperCase(const QString& text) {
  QString s = text.toLower();
  bool start = true;
  for (QChar& c : s) {
    const char16_t u = c.unicode();
    // Only a-z is raised, by the ASCII distance of 32; an accented first letter stays lower-case.
    if (start && u >= u'a' && u <= u'z') c = QChar(char16_t(u - 32));
    start = u == u' ' || u == u'\t' || u == u'\n' || u == u'\v' || u == u'\f' || u == u'\r';
  }
  return s;
}

QString ShortenTextToWidth(bool path, const QString& text, const QFontMetrics& metrics, int width) {
  if (text.isEmpty()) return text;
  return metrics.elidedText(text, path ? Qt::ElideMiddle : Qt::ElideRight, std::max(0, width));
}

bool IsNumeric(const QString& text, bool allowDecimal, bool trim) {
  const QString s = trim ? text.trimmed() : text;
  if (s.isEmpty()) return false;
  static const QRegularExpression dec(QStringLiteral("^[+-]?[0-9]+$"));
  static const QRegularExpression hex(QStringLiteral("^\\$[0-9A-Fa-f]{1,16}$"));
  if (dec.match(s).hasMatch()) {
    bool ok = false;
    s.toLongLong(&ok);
    // Digits too large for 64 bits, such as 9223372036854775808, fall through and count only as a
    // decimal number, when allowed.
    if (ok) return true;
  } else if (hex.match(s).hasMatch()) {
    return true;
  }
  if (!allowDecimal) return false;
  bool ok = false;
  QLocale().toDouble(s, &ok);
  return ok;
}

QString StripExtension(const QString& fileName) {
  const int slash = int(fileName.lastIndexOf(QLatin1Char('/')));
  // Cutting off the folders first keeps their dots from counting: "/a.b/file" gives "file". Only
  // the last extension goes, so "x.tar.gz" gives "x.tar".
  QString name = fileName.mid(slash + 1);
  const int dot = int(name.lastIndexOf(QLatin1Char('.')));
  if (dot >= 0) name.truncate(dot);
  return name;
}

namespace {
void FindIn(bool recurse, const QString& folder, const QRegularExpression& mask, QStringList& list) {
  QDir dir(folder);
  const QFileInfoList entries =
      dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
  for (const QFileInfo& e : entries)
    if (!e.fileName().startsWith(QLatin1Char('.')) && mask.match(e.fileName()).hasMatch())
      list << QDir(folder).filePath(e.fileName());
  if (!recurse) return;
  // The mask does not limit which sub-folders are entered, so "*.jpg" also finds pictures below
  // "holiday". Linked folders can be listed but are not entered, since a link to a parent folder
  // would recurse without end.
  for (const QFileInfo& e : entries)
    if (e.isDir() && !e.isSymLink() && !e.fileName().startsWith(QLatin1Char('.')))
      FindIn(true, e.filePath(), mask, list);
}
}  // namespace

int FindFilesRecursive(bool recurse, const QString& pathWithMask, QStringList& list) {
  const int slash = int(pathWithMask.lastIndexOf(QLatin1Char('/')));
  const QString folder = slash >= 0 ? pathWithMask.left(slash + 1) : QStringLiteral("./");
  QString mask = pathWithMask.mid(slash + 1);
  // The platform's "*.*" also matches names without a dot.
  if (mask.isEmpty() || mask == QLatin1String("*.*")) mask = QStringLiteral("*");
  const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(mask, QRegularExpression::UnanchoredWildcardConversion),
                              QRegularExpression::CaseInsensitiveOption);
  // The mask has to cover the whole name: "*.jpg" does not match "a.jpg.txt".
  const QRegularExpression anchored(QRegularExpression::anchoredPattern(re.pattern()), QRegularExpression::CaseInsensitiveOption);
  FindIn(recurse, folder, anchored, list);
  return int(list.size());
}

int GetTaskbarHeight() {
  const QScreen* s = QGuiApplication::primaryScreen();
  if (!s) return 0;
  // Compares bottom edges only, so a panel at the top or side gives 0. Bottoms of 1079 and 1039
  // give 40.
  return std::max(0, s->geometry().bottom() - s->availableGeometry().bottom());
}

QString GetFileVersionText(const QString&) {
  // The build's version stands in for the program file's version resource.
  return QStringLiteral(BRIMOVA_VERSION_TEXT);
}
