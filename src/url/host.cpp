// The host parser: IPv6 in brackets, opaque hosts of non-special schemes, and domains through
// IDNA (UTS #46, non-transitional) to ASCII, ending in IPv4 when the last label is a number.

#include <idn2.h>
#include <unictype.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "url/parts.hpp"
#include "url/unicode.hpp"
#include "url/url.hpp"

namespace vessa::url {

namespace {

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
unsigned hex_value(unsigned char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

constexpr std::array<bool, 128> make_forbidden(bool domain) {
  std::array<bool, 128> t{};
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17))
    t[static_cast<unsigned char>(c)] = true;
  if (domain) {
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['%'] = true;
    t[0x7F] = true;
  }
  return t;
}
constexpr auto kForbiddenHost = make_forbidden(false);
constexpr auto kForbiddenDomain = make_forbidden(true);

// Bit 1: "%" or above ASCII (the slow path decides); bit 2: forbidden in a domain.
constexpr std::array<uint8_t, 256> kDomainClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 128; ++c) t[c] = kForbiddenDomain[c] ? 2 : 0;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['%'] = 1;
  return t;
}();

bool contains_forbidden(std::string_view s, const std::array<bool, 128>& table) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && table[c]) return true;
  }
  return false;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// --- IPv4 ---------------------------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x"); values beyond 32 bits
// saturate, since any such value fails the range checks anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (c < '0' || c > '9') return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    value = value * radix + d;
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && c >= '0' && c <= '9';
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4_strict(std::string_view s) {
  std::array<uint64_t, 4> numbers{};
  size_t count = 0;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // one trailing dot is allowed
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 4) return fail(std::string(kInvalidIpv4));
    auto n = parse_ipv4_number(part);
    if (!n) return fail(std::string(kInvalidIpv4));
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return fail(std::string(kInvalidIpv4));
  }
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count))))
    return fail(std::string(kInvalidIpv4));
  uint64_t address = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t a) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.append(std::to_string((a >> shift) & 0xFF));
    if (shift) out.push_back('.');
  }
  return out;
}

// --- IPv6 ---------------------------------------------------------------------------------------

Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto c = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  auto bad = [] { return fail(std::string(kInvalidIpv6)); };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (c(p) != -1) {
    if (piece == 8) return bad();
    if (c(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && c(p) != -1 && is_hex(static_cast<unsigned char>(c(p)))) {
      value = value * 16 + hex_value(static_cast<unsigned char>(c(p)));
      ++p, ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (c(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (c(p) < '0' || c(p) > '9') return bad();
        while (c(p) >= '0' && c(p) <= '9') {
          int number = c(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return bad();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (c(p) == ':') {
      ++p;
      if (c(p) == -1) return bad();
    } else if (c(p) != -1) {
      return bad();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) best = j - i, compress = i;
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && a[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out.append(i == 0 ? "::" : ":");
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (a[i] >> shift) & 15;
      if (d == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kDigits[d]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// --- Domains ------------------------------------------------------------------------------------

struct FreeDeleter {
  void operator()(void* p) const { idn2_free(p); }
};

// ß, final sigma, ZWNJ and ZWJ: the characters transitional and non-transitional processing map
// differently.
bool has_deviation_character(std::string_view label) {
  return label.find("\xC3\x9F") != std::string_view::npos ||
         label.find("\xCF\x82") != std::string_view::npos ||
         label.find("\xE2\x80\x8C") != std::string_view::npos ||
         label.find("\xE2\x80\x8D") != std::string_view::npos;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// libidn2 mapping and checking one piece of a label: the mapped text, an A-label when it holds
// code points above ASCII. `rc` is libidn2's result.
std::optional<std::string> idn2_map(const std::string& piece, int& rc) {
  uint8_t* raw = nullptr;
  // libidn2's non-transitional mode adds the IDNA2008 table on top of UTS #46 and so refuses
  // labels a page accepts (emoji, for one). Its transitional mode checks UTS #46 alone and maps
  // the same way as non-transitional processing except for the four deviation characters, so it
  // serves every label without them. Its A-label round trip refuses ASCII punctuation that
  // UTS #46 without the STD3 rules allows, so it is off.
  int flags = has_deviation_character(piece) ? IDN2_NONTRANSITIONAL : IDN2_TRANSITIONAL;
  rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(piece.c_str()), &raw,
                      flags | IDN2_NFC_INPUT | IDN2_NO_ALABEL_ROUNDTRIP);
  std::unique_ptr<uint8_t, FreeDeleter> owned(raw);
  if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(raw));
}

std::optional<std::u32string> to_points(const std::string& mapped) {
  if (mapped.size() >= 4 && mapped.compare(0, 4, "xn--") == 0)
    return unicode::punycode_decode(std::string_view(mapped).substr(4));
  return unicode::decode_utf8(mapped);
}

// A code point before which a label can be cut without changing how UTS #46 sees either side:
// a letter or digit of a script without combining or joining behaviour, so no normalisation,
// joining, combining-mark or bidi rule looks across the cut.
bool safe_to_cut_before(char32_t c) {
  return (c < 0x80 && is_ascii_alnum(static_cast<char>(c))) ||
         (c >= 0xC0 && c <= 0x17F && c != 0xD7 && c != 0xF7) || (c >= 0x3041 && c <= 0x3096) ||
         (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7A3);
}

// A label whose A-label would pass 63 bytes, which libidn2 always refuses and UTS #46 without
// the DNS length check allows: mapped in pieces, cut only where nothing looks across the cut.
std::optional<std::u32string> map_long_label(const std::string& core) {
  std::u32string input = unicode::decode_utf8(core);
  std::u32string points;
  size_t start = 0;
  for (size_t i = 1; i <= input.size(); ++i) {
    bool cut = i == input.size() ||
               (i - start >= 16 && safe_to_cut_before(input[i]) && input[i - 1] != 0x200C &&
                input[i - 1] != 0x200D && safe_to_cut_before(input[i - 1]));
    if (!cut) continue;
    std::string piece;
    for (size_t k = start; k < i; ++k) unicode::append_utf8(piece, input[k]);
    int rc = 0;
    auto mapped = idn2_map(piece, rc);
    if (!mapped || mapped->find('.') != std::string::npos) return std::nullopt;
    auto piece_points = to_points(*mapped);
    if (!piece_points) return std::nullopt;
    points.append(*piece_points);
    start = i;
  }
  return points;
}

bool starts_with_xn(std::string_view label);
bool valid_a_label(const std::string& lowered);

// The code points of a run of a label (no hyphens, no deviation characters) mapped by UTS #46.
std::optional<std::u32string> map_run(const std::u32string& run, bool starts_label) {
  bool ascii = true;
  for (char32_t c : run) ascii = ascii && c < 0x80;
  if (ascii) {
    std::u32string out = run;
    for (char32_t& c : out) {
      if (c >= 'A' && c <= 'Z') c |= 0x20;
    }
    return out;
  }
  // libidn2 refuses a label that starts with a mark (also one left after ignored characters);
  // a run inside the label starts nothing, so a digit (which composes with nothing) leads it
  // and is taken off again.
  bool lead_mark = !starts_label;
  std::string piece = lead_mark ? "1" : "";
  for (char32_t c : run) unicode::append_utf8(piece, c);
  int rc = 0;
  auto mapped = idn2_map(piece, rc);
  std::optional<std::u32string> points;
  if (mapped) {
    if (mapped->find('.') != std::string::npos) return std::nullopt;
    points = to_points(*mapped);
  } else if (rc == IDN2_TOO_BIG_LABEL || rc == IDN2_PUNYCODE_BIG_OUTPUT ||
             rc == IDN2_TOO_BIG_DOMAIN) {
    points = map_long_label(piece);
  }
  if (!points) return std::nullopt;
  if (lead_mark) {
    if (points->empty() || points->front() != U'1') return std::nullopt;
    points->erase(0, 1);
  }
  return points;
}

// One label with code points above ASCII (or an A-label to check) to its ASCII form.
//
// libidn2 applies rules the URL standard turns off (hyphen placement, DNS lengths) and maps the
// deviation characters ß and ς away in the mode that checks UTS #46 alone, so the label is cut at
// hyphens and at ß and ς, which compose with nothing and map to themselves, and libidn2 maps the
// runs between them. Labels with ZWNJ or ZWJ, whose joining rules look at their neighbours, go to
// libidn2 whole in non-transitional mode.
Result<std::string> label_to_ascii(std::string_view label) {
  if (label.find("\xE2\x80\x8C") != std::string_view::npos ||
      label.find("\xE2\x80\x8D") != std::string_view::npos) {
    int rc = 0;
    auto mapped = idn2_map(std::string(label), rc);
    if (!mapped) return fail(std::string(kInvalidDomainName));
    return *mapped;
  }
  std::u32string input = unicode::decode_utf8(label);
  std::u32string points, run;
  auto flush = [&]() -> bool {
    if (run.empty()) return true;
    auto mapped = map_run(run, points.empty());
    run.clear();
    if (!mapped) return false;
    points.append(*mapped);
    return true;
  };
  for (char32_t c : input) {
    if (c == U'-' || c == 0xDF || c == 0x3C2) {
      if (!flush()) return fail(std::string(kInvalidDomainName));
      points.push_back(c);
    } else {
      run.push_back(c);
    }
  }
  if (!flush()) return fail(std::string(kInvalidDomainName));
  if (points.empty()) return std::string();  // everything in it maps to nothing
  if (uc_is_property_combining(points.front())) return fail(std::string(kInvalidDomainName));
  bool ascii = true;
  for (char32_t c : points) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(points.begin(), points.end());
    if (starts_with_xn(out) && !valid_a_label(out)) return fail(std::string(kInvalidDomainName));
    return out;
  }
  auto encoded = unicode::punycode_encode(points);
  if (!encoded) return fail(std::string(kInvalidDomainName));
  return "xn--" + *encoded;
}

// An A-label (lowercase) must decode, and a decoding above ASCII must map and encode back to the
// same label.
bool valid_a_label(const std::string& lowered) {
  auto decoded = unicode::punycode_decode(std::string_view(lowered).substr(4));
  if (!decoded || decoded->empty()) return false;
  bool all_ascii = true;
  for (char32_t c : *decoded) all_ascii = all_ascii && c < 0x80;
  if (all_ascii) return true;
  std::string utf8;
  for (char32_t c : *decoded) unicode::append_utf8(utf8, c);
  auto again = label_to_ascii(utf8);
  return again && *again == lowered;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Length of a label separator at s[i]: "." or one of the ideographic and full-width full stops,
// which UTS #46 maps to ".".
size_t separator_at(std::string_view s, size_t i) {
  if (s[i] == '.') return 1;
  if (i + 3 <= s.size()) {
    std::string_view t = s.substr(i, 3);
    if (t == "\xE3\x80\x82" || t == "\xEF\xBC\x8E" || t == "\xEF\xBD\xA1") return 3;
  }
  return 0;
}

// The bidi rule as Node 20 applies it, label by label on the mapped labels: a label holding a
// right-to-left character or an Arabic digit must end, before any non-spacing marks, in R, AL, EN
// or AN, and must not mix European and Arabic digits; one that starts right-to-left may hold
// only the classes of a right-to-left label.
bool passes_bidi_rule(const std::u32string& label) {
  bool rtl = false, en = false, an = false;
  for (char32_t c : label) {
    int k = uc_bidi_class(c);
    rtl = rtl || k == UC_BIDI_R || k == UC_BIDI_AL || k == UC_BIDI_AN;
    en = en || k == UC_BIDI_EN;
    an = an || k == UC_BIDI_AN;
  }
  if (!rtl) return true;
  if (en && an) return false;
  int first = uc_bidi_class(label.front());
  if (first == UC_BIDI_R || first == UC_BIDI_AL) {
    for (char32_t c : label) {
      switch (uc_bidi_class(c)) {
        case UC_BIDI_R:
        case UC_BIDI_AL:
        case UC_BIDI_AN:
        case UC_BIDI_EN:
        case UC_BIDI_ES:
        case UC_BIDI_CS:
        case UC_BIDI_ET:
        case UC_BIDI_ON:
        case UC_BIDI_BN:
        case UC_BIDI_NSM:
          break;
        default:
          return false;
      }
    }
  }
  for (auto it = label.rbegin(); it != label.rend(); ++it) {
    int k = uc_bidi_class(*it);
    if (k == UC_BIDI_NSM) continue;
    return k == UC_BIDI_R || k == UC_BIDI_AL || k == UC_BIDI_EN || k == UC_BIDI_AN;
  }
  return false;
}

// Every A-label of an ASCII domain passes the bidi rule.
bool domain_passes_bidi_rule(std::string_view ascii) {
  size_t start = 0;
  while (start <= ascii.size()) {
    size_t dot = ascii.find('.', start);
    std::string_view label =
        ascii.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (starts_with_xn(label)) {
      auto points = unicode::punycode_decode(label.substr(4));
      if (points && !points->empty() && !passes_bidi_rule(*points)) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true, has_xn = false;
  for (size_t i = 0; i < domain.size(); ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) ascii = false;
    if ((i == 0 || domain[i - 1] == '.') && starts_with_xn(domain.substr(i))) has_xn = true;
  }
  std::string out;
  out.reserve(domain.size());
  if (ascii && !has_xn) {
    for (char c : domain) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c);
    return out;
  }
  size_t start = 0;
  for (size_t i = 0;; ++i) {
    size_t sep = i < domain.size() ? separator_at(domain, i) : 0;
    if (i < domain.size() && sep == 0) continue;
    std::string_view label = domain.substr(start, i - start);
    bool label_ascii = true;
    for (char c : label) label_ascii = label_ascii && static_cast<unsigned char>(c) < 0x80;
    if (label_ascii) {
      std::string lowered;
      for (char c : label)
        lowered.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c);
      if (starts_with_xn(lowered) && !valid_a_label(lowered))
        return fail(std::string(kInvalidDomainName));
      out.append(lowered);
    } else {
      auto converted = label_to_ascii(label);
      if (!converted) return converted;
      // A label that maps to one starting with "xn--" must already be an A-label, which a label
      // holding code points above ASCII is not.
      if (converted->size() >= 4 && converted->compare(0, 4, "xn--") == 0) {
        auto decoded = unicode::punycode_decode(std::string_view(*converted).substr(4));
        if (decoded && decoded->size() >= 4 && (*decoded)[0] == U'x' && (*decoded)[1] == U'n' &&
            (*decoded)[2] == U'-' && (*decoded)[3] == U'-') {
          return fail(std::string(kInvalidDomainName));
        }
      }
      out.append(*converted);
    }
    if (i >= domain.size()) break;
    out.push_back('.');
    i += sep - 1;
    start = i + 1;
  }
  if (!domain_passes_bidi_rule(out)) return fail(std::string(kInvalidDomainName));
  return out;
}

}  // namespace

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  if (!ends_in_number(text)) return std::nullopt;
  auto v = parse_ipv4_strict(text);
  if (!v) return std::nullopt;
  return *v;
}

Status detail::parse_host_into(std::string_view input, bool opaque, HostKind& k, std::string& out) {
  out.clear();
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(std::string(kInvalidIpv6));
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(std::move(address.error()));
    k = HostKind::ipv6;
    out = serialize_ipv6(*address);
    return ok();
  }
  if (opaque) {
    if (contains_forbidden(input, kForbiddenHost))
      return fail(std::string(kInvalidDomainCharacter));
    detail::append_encoded(out, input, detail::kC0Control);
    k = out.empty() ? HostKind::empty : HostKind::opaque;
    return ok();
  }
  if (input.empty()) return fail(std::string(kEmptyHost));
  // The common case, a plain ASCII domain, in one pass.
  out.resize(input.size());
  unsigned seen = 0;
  bool xn = false;
  for (size_t i = 0; i < input.size(); ++i) {
    auto c = static_cast<unsigned char>(input[i]);
    seen |= kDomainClass[c];
    out[i] = static_cast<char>((c >= 'A' && c <= 'Z') ? (c | 0x20) : c);
    if ((i == 0 || input[i - 1] == '.') && starts_with_xn(input.substr(i))) xn = true;
  }
  if (seen == 2) return fail(std::string(kInvalidDomainCharacter));
  if (seen != 0 || xn) {
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
      decoded = percent_decode(input);
      domain = decoded;
    }
    // Bytes that are not UTF-8 would decode to U+FFFD, which no domain may hold.
    if (!unicode::is_valid_utf8(domain)) return fail(std::string(kInvalidDomainName));
    if (contains_forbidden(domain, kForbiddenDomain))
      return fail(std::string(kInvalidDomainCharacter));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return fail(std::move(ascii.error()));
    if (ascii->empty()) return fail(std::string(kEmptyHost));
    if (contains_forbidden(*ascii, kForbiddenDomain))
      return fail(std::string(kInvalidDomainCharacter));
    out = std::move(*ascii);
  }
  if (ends_in_number(out)) {
    auto v = parse_ipv4_strict(out);
    if (!v) return fail(std::move(v.error()));
    k = HostKind::ipv4;
    out = serialize_ipv4(*v);
    return ok();
  }
  k = HostKind::domain;
  return ok();
}

Result<std::string> parse_host(std::string_view input, bool opaque, HostKind* kind) {
  HostKind scratch;
  std::string out;
  if (auto status = detail::parse_host_into(input, opaque, kind != nullptr ? *kind : scratch, out);
      !status) {
    return fail(std::move(status.error()));
  }
  return out;
}

}  // namespace vessa::url
