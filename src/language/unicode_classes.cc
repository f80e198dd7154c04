/*
 * Decodes UTF-8 by hand and answers the character-class questions of the rule language, matching
 * the class bodies exported for the patterns. ASCII characters are decided by plain comparisons.
 * Other characters of the uppercase and alphanumeric classes go through a CharClass: a
 * one-character PCRE2 bracket pattern, compiled on first use and kept in a function-local static.
 * decode_utf8 underlies validation, trimming and the leading-uppercase test. Every one of those
 * callers stops at a byte that begins no valid sequence.
 */
#include "language/unicode_classes.h"

// PCRE2 needs the code unit width defined before its header is included; 8 selects the
// byte-oriented API that every call below uses.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

#include "support/fatal_error.h"

namespace tavix {

// PCRE2's own \w (UCP) differs from the language's word characters: it takes
// No characters such as "²" and misses marks, Pc other than "_" and
// Join_Control. So every class is spelled out from Unicode properties.
const std::string_view kWordClass = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";
const std::string_view kDigitClass = "\\p{Nd}";
// The White_Space property, listed in full.
const std::string_view kSpaceClass =
    "\\x{09}-\\x{0D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

namespace {

// These two are used only through CharClass, for non-ASCII input; is_uppercase and ascii_alnum
// decide ASCII directly.
constexpr std::string_view kUppercaseClass = "\\p{Uppercase}";
constexpr std::string_view kAlphanumericClass = "\\p{Alphabetic}\\p{N}";

// Tests one character against a bracket class through PCRE2's Unicode tables,
// so that the C++ tests and the patterns read the same tables.
class CharClass {
 public:
  // Wraps the body in brackets and compiles it anchored, so a match must begin at the first byte
  // of the subject. With PCRE2_UTF, the pattern and each subject are read as UTF-8. A body that
  // fails to compile is fatal, with PCRE2's message.
  explicit CharClass(std::string_view body) {
    std::string pattern = "[" + std::string(body) + "]";
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_ANCHORED, &error, &offset, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      fatal("character class does not compile: " +
            std::string(reinterpret_cast<const char*>(message)));
    }
  }
  ~CharClass() { pcre2_code_free(code_); }
  CharClass(const CharClass&) = delete;
  CharClass& operator=(const CharClass&) = delete;

  // Surrogates and values above 0x10FFFF are answered false before encoding, because such a
  // subject would be invalid UTF-8 and pcre2_match would fail fatally. The match data is made per
  // call, so calls share only the compiled code.
  bool contains(char32_t c) const {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    char buffer[4];
    size_t length = encode(c, buffer);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) fatal("out of memory for PCRE2 match data");
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(buffer), length, 0, 0,
                         data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) fatal("PCRE2 character test failed with error " + std::to_string(rc));
    return true;
  }

 private:
  // Standard UTF-8 encoding into 1 to 4 bytes. For example, U+00E9 is below 0x800, so it gives
  // 0xC0|0x03 = 0xC3 and then 0x80|0x29 = 0xA9.
  static size_t encode(char32_t c, char* out) {
    if (c < 0x80) {
      out[0] = static_cast<char>(c);
      return 1;
    }
    if (c < 0x800) {
      out[0] = static_cast<char>(0xC0 | (c >> 6));
      out[1] = static_cast<char>(0x80 | (c & 0x3F));
      return 2;
    }
    if (c < 0x10000) {
      out[0] = static_cast<char>(0xE0 | (c >> 12));
      out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (c & 0x3F));
      return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
  }

  pcre2_code* code_ = nullptr;
};

bool ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// The lead byte picks the length and its payload bits, and each continuation byte adds six more.
// Leads 0xC0, 0xC1, 0xF5 and above, and stray continuation bytes, fall to the invalid branch.
// `position` must be inside the text.
Utf8Char decode_utf8(std::string_view text, size_t position) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(position);
  Utf8Char invalid{lead, 1, false};
  if (lead < 0x80) return {lead, 1, true};
  size_t length;
  char32_t value;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  if (position + length > text.size()) return invalid;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(position + i);
    if ((next & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms are invalid: E0 80 80 decodes to 0, which is under the 0x800 minimum for three
  // bytes. Values above 0x10FFFF and surrogates are invalid as well.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return invalid;
  }
  return {value, length, true};
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8(text, i);
    if (!ch.valid) return false;
    i += ch.length;
  }
  return true;
}

// The same set as kSpaceClass, written as comparisons so that no PCRE2 call is needed.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The CharClass is built on the first non-ASCII call and kept for the life of the process.
bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  static const CharClass uppercase(kUppercaseClass);
  return uppercase.contains(c);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return ascii_alnum(c);
  static const CharClass alphanumeric(kAlphanumericClass);
  return alphanumeric.contains(c);
}

// Trims forward from the front and backward from the back, each side stopping at the first invalid
// or non-space character. An invalid byte at either end is therefore kept. All-space text gives an
// empty view.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Utf8Char ch = decode_utf8(text, begin);
    if (!ch.valid || !is_white_space(ch.code_point)) break;
    begin += ch.length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three
    // continuation bytes precede it.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    Utf8Char ch = decode_utf8(text, start);
    // A start that does not decode to exactly one character ending at `end` stops the trim there.
    if (!ch.valid || start + ch.length != end) {
      break;  // an invalid byte is never white space
    }
    if (!is_white_space(ch.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool starts_uppercase(std::string_view text) {
  if (text.empty()) return false;
  Utf8Char ch = decode_utf8(text, 0);
  return ch.valid && is_uppercase(ch.code_point);
}

}  // namespace tavix
