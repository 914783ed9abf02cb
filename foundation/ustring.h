// uString: the text type of the system. It keeps the text twice, as UTF-8 bytes (narrow side)
// and as one 32-bit wide character per character (wide side); every change edits one side and
// derives the other at once. A plain value: copies are independent, no internal locking.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class uString {
public:
    static constexpr std::size_t npos = std::string::npos;

    uString() = default;
    uString(const uString&) = default;
    uString(uString&&) = default;
    uString& operator=(const uString&) = default;
    uString& operator=(uString&&) = default;
    virtual ~uString() = default;

    // Wide forms: the wide side is taken, the narrow side derived.
    uString(const std::wstring& w);
    uString(const wchar_t* w);
    uString(const wchar_t* w, int n);
    uString(wchar_t c);
    // 16-bit parser text (XMLCh): each unit becomes one wide character; pairs are not joined.
    uString(const char16_t* x);

    // Narrow forms (UTF-8): the narrow side is taken, the wide side derived.
    uString(const std::string& s);
    uString(const char* s);
    uString(const char* s, int n);
    uString(char c);

    const char* c_str() const { return narrow_.c_str(); }
    const char* utf8() const { return narrow_.c_str(); }
    operator const char*() const { return narrow_.c_str(); }
    const wchar_t* wc_str() const { return wide_.c_str(); }
    operator const wchar_t*() const { return wide_.c_str(); }
    const std::string& str() const { return narrow_; }
    const std::wstring& wstr() const { return wide_; }
    // Lengths and positions count bytes of the narrow side.
    std::size_t length() const { return narrow_.size(); }
    bool isEmpty() const { return narrow_.empty(); }
    char operator[](std::size_t i) const { return narrow_[i]; }

    uString& operator+=(const uString& other);
    uString& operator+=(wchar_t c);
    uString& operator+=(char c);
    // erase and replace throw std::out_of_range for a position past the end.
    uString& erase(std::size_t pos, std::size_t count = npos);
    uString& replace(std::size_t pos, std::size_t count, const std::string& bytes);
    // Replaces the first "%1", "%2", ... (not followed by a digit) by the arguments in turn.
    uString& substituteArgs(const std::vector<uString>& args);

    std::size_t find(char c, std::size_t start = 0) const;
    std::size_t find(const std::string& text, std::size_t start = 0) const;
    uString substr(std::size_t pos, std::size_t count = npos) const;
    uString operator+(const uString& other) const;
    uString trimLeft() const;
    uString trimRight() const;
    uString toUpper() const;
    uString toLower() const;
    // "%lu" / "%d", or "0x%08X" (the low 32 bits) when hex is true.
    static uString fromULong(unsigned long value, bool hex);
    static uString fromInt(int value, bool hex);

    // Equality ignores case (wcscasecmp); order is case-sensitive (wcscmp).
    bool operator==(const uString& other) const;
    bool operator==(const wchar_t* other) const { return *this == uString(other); }
    bool operator==(const char* other) const { return *this == uString(other); }
    bool operator!=(const uString& other) const { return !(*this == other); }
    bool operator!=(const wchar_t* other) const { return !(*this == uString(other)); }
    bool operator!=(const char* other) const { return !(*this == uString(other)); }
    bool operator<(const uString& other) const;
    bool operator<(const char* other) const { return *this < uString(other); }
    bool operator<(const wchar_t* other) const { return *this < uString(other); }

private:
    void deriveWide();    // narrow -> wide (UTF-8 decoder)
    void deriveNarrow();  // wide -> narrow (UTF-8 encoder)

    std::string narrow_;
    std::wstring wide_;
};

// A literal on the left compares as text, never as pointers.
inline bool operator==(const char* a, const uString& b) { return b == a; }
inline bool operator!=(const char* a, const uString& b) { return b != a; }
inline bool operator==(const wchar_t* a, const uString& b) { return b == a; }
inline bool operator!=(const wchar_t* a, const uString& b) { return b != a; }

// The left text joined with the right uString, returned as narrow or wide text.
std::string operator+(const std::string& left, const uString& right);
std::wstring operator+(const std::wstring& left, const uString& right);
