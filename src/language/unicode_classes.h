// Unicode character classes of the rule language, written out from Unicode
// properties so that the patterns and the C++ character tests agree exactly:
//   word:      Alphabetic, or general category M, Nd or Pc, or Join_Control
//   digit:     general category Nd
//   space:     White_Space
//   uppercase: the Uppercase property (Lu and Other_Uppercase)
//   alphanumeric: Alphabetic, or general category Nd, Nl or No
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavix {

// PCRE2 bracket-class bodies (without the surrounding brackets).
extern const std::string_view kWordClass;
extern const std::string_view kDigitClass;
extern const std::string_view kSpaceClass;

// One decoded character: its scalar value and its length in bytes. A byte
// that does not start a valid UTF-8 sequence decodes as itself with length 1
// and `valid` false.
struct Utf8Char {
  char32_t code_point;
  size_t length;
  bool valid;
};

// Decodes the character starting at `position` (< text.size()).
Utf8Char decode_utf8(std::string_view text, size_t position);

// Whether every byte of the text belongs to a valid UTF-8 sequence.
bool is_valid_utf8(std::string_view text);

bool is_white_space(char32_t c);
bool is_uppercase(char32_t c);
bool is_alphanumeric(char32_t c);

// The text without Unicode White_Space at both ends.
std::string_view trim_white_space(std::string_view text);

// Whether the text begins with an uppercase character.
bool starts_uppercase(std::string_view text);

}  // namespace tavix
