// Wide strings: length, comparison, bounded copy, the formatter, and UTF conversions.

#include <climits>
#include <cstdarg>
#include <cstdint>

#include "platform/kernel.h"
#include "sim/kernel/wstr_util.h"

namespace sim {
namespace {

// U+FFFD, substituted for lone surrogates and malformed UTF-8.
constexpr char32_t kReplacement = 0xFFFD;

// Null pointers compare as empty strings. Folded units are compared as unsigned 16-bit values up
// to the first difference or a shared terminator. So "ab" vs "abc" gives -1, because 0 < 'c'.
template <typename Fold>
int Compare(const char16_t* a, const char16_t* b, Fold fold) {
    if (a == nullptr) a = u"";
    if (b == nullptr) b = u"";
    for (;; ++a, ++b) {
        const char16_t x = fold(*a);
        const char16_t y = fold(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

// Output of the formatter: counts every character, stores what fits with room left for the
// terminator.
class Output {
  public:
    Output(char16_t* dst, size_t capacity) : dst_(dst), capacity_(capacity) {}

    // Stores only while one slot stays free for the terminator, yet counts every unit, so Finish
    // knows the full length. With capacity 4, "hello" stores "hel" and count_ reaches 5.
    void Put(char16_t c) {
        if (count_ + 1 < capacity_) dst_[count_] = c;
        ++count_;
    }
    void Repeat(char16_t c, size_t n) {
        while (n-- > 0) Put(c);
    }
    // Terminates what was stored; returns the length, or -1 when text and terminator did
    // not fit.
    int Finish() {
        // With capacity 0 there is no slot even for the terminator; Format also maps a null dst to
        // this case.
        if (capacity_ == 0) return -1;
        const bool fits = count_ < capacity_;
        // On truncation the terminator takes the last slot: the example above leaves "hel" and
        // returns -1.
        dst_[fits ? count_ : capacity_ - 1] = 0;
        return fits && count_ <= static_cast<size_t>(INT_MAX) ? static_cast<int>(count_) : -1;
    }

  private:
    char16_t* const dst_;
    const size_t capacity_;
    size_t count_ = 0;
};

struct Spec {
    bool leftAlign = false;
    bool zeroPad = false;
    size_t width = 0;
    int precision = -1;  // -1: none
    // Counted as given, so "%lld" reaches 2, as does "%llu"; SignedArg and UnsignedArg read two or
    // more as long long.
    int longs = 0;       // number of 'l' (or 'z'/'j' as long)
    int shorts = 0;      // number of 'h'
};

void PutPadded(Output& out, const Spec& spec, const char16_t* text, size_t length) {
    // Width counts units, so "%5s" with "ab" pads three spaces before it, or after it with '-'.
    const size_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.leftAlign) out.Repeat(u' ', pad);
    for (size_t i = 0; i < length; ++i) out.Put(text[i]);
    if (spec.leftAlign) out.Repeat(u' ', pad);
}

void PutNumber(Output& out, const Spec& spec, bool negative, uint64_t magnitude, unsigned base,
               bool upper) {
    const char* digitsOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits are collected least-significant first and emitted in reverse. 64 bits need at most 20
    // decimal or 16 hex digits, within the 24 slots.
    char16_t digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char16_t>(digitsOf[magnitude % base]);
        magnitude /= base;
    } while (magnitude != 0);
    // With no precision, or precision 0, at least one digit is kept, so zero prints as "0".
    const size_t minDigits = spec.precision > 0 ? static_cast<size_t>(spec.precision) : 1;
    size_t zeros = minDigits > n ? minDigits - n : 0;
    const size_t signWidth = negative ? 1 : 0;
    size_t used = signWidth + zeros + n;
    // '0' pads with zeros after the sign; precision or '-' turn it off, as in C.
    if (spec.zeroPad && !spec.leftAlign && spec.precision < 0 && spec.width > used) {
        // For "%05d" with -42: n = 2, used = 3, so two zeros are added, giving "-0042".
        zeros += spec.width - used;
        used = spec.width;
    }
    // For "%-6x" with 255 this gives "ff" followed by four spaces.
    const size_t pad = spec.width > used ? spec.width - used : 0;
    if (!spec.leftAlign) out.Repeat(u' ', pad);
    if (negative) out.Put(u'-');
    out.Repeat(u'0', zeros);
    while (n > 0) out.Put(digits[--n]);
    if (spec.leftAlign) out.Repeat(u' ', pad);
}

int64_t SignedArg(const Spec& spec, va_list& args) {
    if (spec.longs >= 2) return va_arg(args, long long);
    if (spec.longs == 1) return va_arg(args, long);
    const int v = va_arg(args, int);
    // Narrower types arrive promoted to int and are cut back: "%hhd" with 200 yields -56.
    if (spec.shorts >= 2) return static_cast<signed char>(v);
    if (spec.shorts == 1) return static_cast<short>(v);
    return v;
}

uint64_t UnsignedArg(const Spec& spec, va_list& args) {
    if (spec.longs >= 2) return va_arg(args, unsigned long long);
    if (spec.longs == 1) return va_arg(args, unsigned long);
    const unsigned v = va_arg(args, unsigned);
    // "%hhu" with -1 yields 255.
    if (spec.shorts >= 2) return static_cast<unsigned char>(v);
    if (spec.shorts == 1) return static_cast<unsigned short>(v);
    return v;
}

size_t ParseDigits(const char16_t*& p) {
    size_t value = 0;
    while (*p >= u'0' && *p <= u'9') value = value * 10 + (*p++ - u'0');
    return value;
}

int Format(char16_t* dst, size_t capacity, const char16_t* format, va_list& args) {
    // A null dst becomes capacity 0: nothing is written and Finish returns -1, not the length.
    Output out(dst, dst == nullptr ? 0 : capacity);
    if (format == nullptr) format = u"";
    for (const char16_t* p = format; *p != 0; ++p) {
        if (*p != u'%') {
            out.Put(*p);
            continue;
        }
        // start keeps the '%' so that an unknown conversion can be copied out verbatim.
        const char16_t* start = p++;
        Spec spec;
        // '-' and '0' may repeat and come in any order.
        for (;; ++p) {
            if (*p == u'-') {
                spec.leftAlign = true;
            } else if (*p == u'0') {
                spec.zeroPad = true;
            } else {
                break;
            }
        }
        if (*p == u'*') {
            // A negative '*' width means left-aligned with its magnitude: -5 sets leftAlign and
            // width 5. Widening first keeps INT_MIN from overflowing.
            const int w = va_arg(args, int);
            spec.leftAlign |= w < 0;
            spec.width = static_cast<size_t>(w < 0 ? -static_cast<int64_t>(w) : w);
            ++p;
        } else {
            spec.width = ParseDigits(p);
        }
        if (*p == u'.') {
            ++p;
            // "%.s" has no digits and so gets precision 0, which prints nothing of the string.
            spec.precision = static_cast<int>(ParseDigits(p));
        }
        for (;; ++p) {
            // 'z' and 'j' count as one 'l', so "%zu" reads an unsigned long.
            if (*p == u'l' || *p == u'z' || *p == u'j') {
                ++spec.longs;
            } else if (*p == u'h') {
                ++spec.shorts;
            } else {
                break;
            }
        }
        switch (*p) {
            case u's': {
                // Arguments are char16_t strings. Precision bounds how many units are read, so an
                // unterminated buffer is read only up to it.
                const char16_t* s = va_arg(args, const char16_t*);
                if (s == nullptr) s = u"(null)";
                size_t length = 0;
                while (s[length] != 0 &&
                       (spec.precision < 0 || length < static_cast<size_t>(spec.precision))) {
                    ++length;
                }
                PutPadded(out, spec, s, length);
                break;
            }
            case u'c': {
                // The character arrives promoted to int and is cut to 16 bits.
                const char16_t c = static_cast<char16_t>(va_arg(args, int));
                PutPadded(out, spec, &c, 1);
                break;
            }
            case u'd':
            case u'i': {
                const int64_t v = SignedArg(spec, args);
                // The negation is done in unsigned arithmetic, so INT64_MIN gives 2^63 without
                // overflow.
                const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : v;
                PutNumber(out, spec, v < 0, magnitude, 10, false);
                break;
            }
            case u'u':
                PutNumber(out, spec, false, UnsignedArg(spec, args), 10, false);
                break;
            case u'x':
            case u'X':
                PutNumber(out, spec, false, UnsignedArg(spec, args), 16, *p == u'X');
                break;
            case u'%':
                out.Put(u'%');
                break;
            default:
                // Not a conversion this formatter knows: copied as it stands, nothing consumed.
                for (const char16_t* q = start; q < p; ++q) out.Put(*q);
                if (*p == 0) return out.Finish();
                out.Put(*p);
                break;
        }
    }
    return out.Finish();
}

// Example: U+00E9 takes the two-byte branch as 0xC0|3 = C3, then 0x80|0x29 = A9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Example: U+1F600 minus 0x10000 is 0xF600; the top ten bits 0x3D give D83D and the low ten bits
// 0x200 give DE00.
void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    }
}

}  // namespace

char16_t FoldAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? c - u'A' + u'a' : c;
}

// Folding maps one unit to one unit, so strings of different lengths can never match.
bool SameIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

bool StartsIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && SameIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. Any other surrogate becomes U+FFFD.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string ToUtf8(const char16_t* text) {
    return text == nullptr ? std::string() : ToUtf8(std::u16string_view(text));
}

std::u16string ToU16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t extra;
        char32_t c;
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            extra = 1;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            extra = 2;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            extra = 3;
            c = lead & 0x07;
        } else {
            extra = 0;
            c = kReplacement;
        }
        // The whole sequence must lie within text: bytes i through i + extra must exist.
        bool valid = extra > 0 && i + extra < text.size();
        for (size_t k = 1; valid && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            valid = (b & 0xC0) == 0x80;
            c = (c << 6) | (b & 0x3F);
        }
        // Indexed by extra, this is the least value each length may encode. E0 80 80 (0 < 0x800),
        // ED A0 80 (a surrogate) and F4 90 80 80 (above 0x10FFFF) are all rejected.
        constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (valid && (c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))) {
            valid = false;
        }
        if (!valid) {
            // One replacement per malformed lead byte; resynchronise on the next byte.
            AppendUtf16(out, kReplacement);
            ++i;
            continue;
        }
        AppendUtf16(out, c);
        i += extra + 1;
    }
    return out;
}

bool WStrEq(const char16_t* actual, std::u16string_view expected) {
    // A null pointer never matches any expected text.
    return actual != nullptr && std::u16string_view(actual) == expected;
}

// Reads at most capacity units, for buffers that may lack a terminator.
size_t WStrNLen(const char16_t* text, size_t capacity) {
    size_t n = 0;
    while (n < capacity && text[n] != 0) ++n;
    return n;
}

}  // namespace sim

namespace plat {

size_t WStrLen(const WChar* s) {
    size_t n = 0;
    if (s != nullptr) {
        while (s[n] != 0) ++n;
    }
    return n;
}

int WStrCmp(const WChar* a, const WChar* b) {
    return sim::Compare(a, b, [](char16_t c) { return c; });
}

int WStrICmp(const WChar* a, const WChar* b) {
    return sim::Compare(a, b, sim::FoldAscii);
}

WChar* WStrCopyN(WChar* dst, const WChar* src, size_t count) {
    // Copies at most count - 1 units and always terminates: count 4 with "hello" gives "hel". A
    // null src gives an empty string.
    if (dst == nullptr || count == 0) return dst;
    size_t n = 0;
    if (src != nullptr) {
        for (; n + 1 < count && src[n] != 0; ++n) dst[n] = src[n];
    }
    dst[n] = 0;
    return dst;
}

int WStrFormat(WChar* dst, const WChar* format, ...) {
    va_list args;
    va_start(args, format);
    // SIZE_MAX means no bound: the caller's buffer must hold the whole output and its terminator.
    const int n = sim::Format(dst, SIZE_MAX, format, args);
    va_end(args);
    return n;
}

int WStrFormatN(WChar* dst, size_t count, const WChar* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = sim::Format(dst, count, format, args);
    va_end(args);
    return n;
}

int WStrFormatV(WChar* dst, size_t count, const WChar* format, va_list args) {
    va_list copy;
    // Format advances the list it is given, so it works on a copy, ended here.
    va_copy(copy, args);
    const int n = sim::Format(dst, count, format, copy);
    va_end(copy);
    return n;
}

}  // namespace plat
