#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Text helpers shared by the event log's redaction and the diagnostics archive.
namespace vessa::observability::text {

// The observability identifier rule: 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and
// "_", plus whatever `extra` allows ("@" for scoped log names).
bool valid_identifier(std::string_view value, std::string_view extra = {});

// Decodes the UTF-8 sequence at `pos`; an invalid or cut sequence reads as U+FFFD of length 1.
char32_t decode_at(std::string_view text, size_t pos, size_t* length);
// The code point that ends right before `pos` (pos > 0).
char32_t decode_before(std::string_view text, size_t pos);

// Unicode White_Space.
bool is_unicode_whitespace(char32_t c);
// A word character of a Unicode-aware regular-expression engine: alphabetic, mark, decimal
// digit, connector punctuation or join control.
bool is_word_char(char32_t c);

// The text with each ill-formed UTF-8 sequence, as base's decoder delimits it, replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Replaces every token of the form eyJ<seg>.<seg>.<seg> standing between word boundaries by
// "[REDACTED_JWT]", left to right, without overlap. Each segment is made of ASCII letters, digits,
// "_" and "-"; the first needs at least `min_segment` characters after "eyJ", the others at least
// `min_segment` characters.
std::string replace_jwts(std::string_view text, size_t min_segment);

// Replaces the word after each "bearer " (any ASCII case) by "[REDACTED]". The word ends at white
// space, or at any byte of `terminators` (the archive stops at JSON's quote and escape so that a
// redacted record stays a valid line).
std::string replace_bearer_tokens(std::string text, std::string_view terminators = {});

}  // namespace vessa::observability::text
