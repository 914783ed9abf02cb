// Shared text conversions: UTC time texts and their parser, HTTP status texts, number-to-text and
// case functions in the shape of the classic run-time library, case-insensitive comparison, URL
// percent-coding, the one XML escaper and the widening of narrow text for the XML parser.
// Stateless; every function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "foundation/ustring.h"

// Radix 10: decimal; radix 16 or 0: lower-case hexadecimal; any other radix writes nothing and
// gives null. The buffer must hold the text and its terminating zero.
char* itoa(int value, char* buf, int radix);
char* ultoa(unsigned long value, char* buf, int radix);
char* ltoa(long value, char* buf, int radix);

// Change ASCII letters of the text in place and return it; null gives null.
char* strlwr(char* text);
char* strupr(char* text);
// Change every character in place through towlower / towupper; null gives null.
wchar_t* wcslwr(wchar_t* text);
wchar_t* wcsupr(wchar_t* text);

// 'A'-'Z' <-> 'a'-'z'; every other byte, including those above 127, is returned unchanged.
char tolower(char c);
char toupper(char c);

// Case-insensitive comparison with the results of strcasecmp / strncasecmp.
int stricmp(const char* a, const char* b);
int strnicmp(const char* a, const char* b, std::size_t count);

// Converts through wcstombs into a zero-filled buffer whose last byte is always zero. False for
// a null argument, a zero size or a failed conversion.
bool safeWcstombs(const wchar_t* text, char* buf, std::size_t size);

// Each byte zero-extended to a 16-bit character (the parser's XMLCh), zero-terminated; null for
// null. The caller frees the array with delete[].
char16_t* charToXMLCh(const char* text);

namespace OsUtil {

// The value of one hexadecimal digit (either case), -1 for any other character.
int hexDigitValue(char c);

// Time text formats of formatTime and getTimeDifference, all UTC. Formats 0, 1 and 4 count the
// month from 0 for January (stored logs and settings depend on it); format 2 counts from 01.
// The bit kTimeFormatFlag of a format id is ignored.
constexpr int kTimeSeconds = 0;  // "2009-00-09 12:49:19"
constexpr int kTimeMillis = 1;   // "2009-00-09 12:49:19.250"
constexpr int kTimeCompact = 2;  // "20090109T124919Z"
constexpr int kTimeAttributes =
    4;  // year="2009" month="0" day="9" hour="12" minute="49" second="19"
constexpr int kTimeFormatFlag = 0x8000;

// The time text of `when` (milliseconds 0), or of now when null; "" for an unknown format.
uString formatTime(int format, const std::time_t* when = nullptr);
// Seconds from the second time to the first (first minus second), both read as UTC; with
// milliseconds for format 1. 0 for an unknown format.
double getTimeDifference(const uString& first, const uString& second, int format);

// The code in decimal, a space and its RFC 2616 reason phrase ("Unknown status" otherwise).
uString httpStatusText(unsigned int code);

// "%xx" for bytes below 33 or above 126 and, when asked, for the reserved set ";/?:@&=+$,";
// every other byte is copied. Null or "" gives "".
std::string urlEncode(const char* text, bool encodeReserved);
// "%xx" (either case) becomes its byte, '+' a space; a '%' without two hex digits is copied.
std::string urlDecode(const char* text);

// A copy with ASCII 'A'-'Z' lowered; null or "" gives "".
std::string toLowerCase(const char* text);
std::string toLowerCase(const std::string& text);

// Appends the UTF-8 bytes of one code point (below 0x110000).
void appendUtf8(std::string& out, std::uint32_t code);

// The one XML escaper for character data and attribute values (the event log's CDATA sections
// keep a form of their own). '&' and '<' always become references; the form says what else
// changes, so that each caller keeps the bytes it has always written.
struct XmlForm {
    bool greater;            // '>' as "&gt;"
    bool quote;              // '"' as "&quot;"
    bool apostrophe;         // '\'' as "&#39;"
    bool replaceDisallowed;  // characters XML does not allow as '?' (in UTF-8: control bytes)
};
// Character data, and an attribute value between double quotes.
constexpr XmlForm kXmlText{true, false, false, false};
constexpr XmlForm kXmlAttribute{true, true, false, false};

// Whether XML 1.0 allows the character anywhere in a document.
bool isXmlChar(std::uint32_t c);

// Appends the text in the form to out and returns how many of its code units were written: all
// of them, or those before the first character whose form would make the appended part longer
// than `limit` bytes of UTF-8. A UTF-8 character is never split.
std::size_t appendXmlEscaped(std::string& out, std::string_view text, XmlForm form,
                             std::size_t limit = SIZE_MAX);
std::size_t appendXmlEscaped(std::wstring& out, std::wstring_view text, XmlForm form,
                             std::size_t limit = SIZE_MAX);

std::string xmlEscaped(std::string_view text, XmlForm form);
std::wstring xmlEscaped(std::wstring_view text, XmlForm form);
// The text as XML character data ('&', '<' and '>' as references), and '"' too in an
// attribute value.
std::string xmlEscaped(const std::string& text, bool inAttribute = false);

}  // namespace OsUtil
