/*
 * Covers the small base helpers: UTF-8 repair and checking, ASCII string functions, hex, secure
 * random bytes, the executable's path and the thread-role check. The UTF-8 cases combine a shared
 * JSON table with sequences placed at many offsets, because the code under test treats ASCII in
 * word-sized steps. The random case swaps a global source for a scripted one and must put it back
 * before it can return.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "base/executable.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "base/thread_annotations.hpp"
#include "base/utf8.hpp"
#include "support/paths.hpp"

namespace {

using namespace vessa::base;

// Turns words such as "e2 82" into the two bytes 0xE2 0x82; empty text gives an empty string. A
// word that does not start as a hex number makes stoi throw, which fails the test.
std::string from_hex_words(const std::string& words) {
  std::string out;
  std::istringstream in(words);
  std::string word;
  while (in >> word) out.push_back(static_cast<char>(std::stoi(word, nullptr, 16)));
  return out;
}

// The table is shared with utf8_cases_node.js, which holds it against Node's TextDecoder.
TEST(Utf8, ReplacesEachMaximalIllFormedSubsequenceLikeTextDecoder) {
  std::ifstream file(vessa::test::source_dir() + "/tests/base/utf8_cases.json");
  ASSERT_TRUE(file) << "the UTF-8 table is missing";
  auto rows = nlohmann::json::parse(file);
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    std::string bytes = from_hex_words(row.at("bytes").get<std::string>());
    // nlohmann reads the table's \u escapes into UTF-8, surrogate pairs joined.
    std::string expected = row.at("decoded").get<std::string>();
    std::string note = row.at("note").get<std::string>();
    EXPECT_EQ(utf8::to_valid(bytes), expected) << note;
    // Input is valid exactly when repair changes nothing. A U+FFFD properly encoded in the input
    // therefore still counts as valid.
    EXPECT_EQ(utf8::is_valid(bytes), bytes == expected) << note;
    // Walking with decode() takes the same steps: valid runs are copied, the rest is U+FFFD.
    std::string walked;
    for (std::size_t i = 0; i < bytes.size();) {
      auto d = utf8::decode(bytes, i);
      // The loop advances only by this length, so a zero would keep it here for ever; ASSERT
      // leaves the test instead.
      ASSERT_GE(d.length, 1u) << note;
      if (d.valid) {
        utf8::append(walked, d.code_point);
      } else {
        EXPECT_EQ(d.code_point, utf8::kReplacement) << note;
        walked += "\xEF\xBF\xBD";
      }
      i += d.length;
    }
    EXPECT_EQ(walked, expected) << note;
  }
}

// The check skips plain ASCII a word at a time: each row of the table, wherever it falls after an
// ASCII run and with ASCII after it, keeps its verdict.
TEST(Utf8, ValidityDoesNotDependOnWhereTheSequenceStands) {
  std::ifstream file(vessa::test::source_dir() + "/tests/base/utf8_cases.json");
  ASSERT_TRUE(file) << "the UTF-8 table is missing";
  auto rows = nlohmann::json::parse(file);
  for (const auto& row : rows) {
    std::string bytes = from_hex_words(row.at("bytes").get<std::string>());
    bool valid = bytes == row.at("decoded").get<std::string>();
    // 0 to 17 puts the start of the sequence at every offset of an 8-byte word, in the first word,
    // the second and just past it.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        std::string text = std::string(before, 'a') + bytes + std::string(after, 'z');
        EXPECT_EQ(utf8::is_valid(text), valid) << row.at("note").get<std::string>() << ", "
                                               << before << " before, " << after << " after";
      }
    }
  }
}

// The rows sit on the edges of the encoding lengths: 0x7FF is the last two-byte value, 0x800 the
// first with three, 0x10000 the first with four. The surrogate 0xD800 and 0x110000, one past the
// last code point, are not scalar values and become U+FFFD.
TEST(Utf8, AppendWritesScalarValuesAndReplacesTheRest) {
  struct Case {
    char32_t cp;
    const char* bytes;
  } cases[] = {{0x41, "A"},
               {0x7FF, "\xDF\xBF"},
               {0x800, "\xE0\xA0\x80"},
               {0xFFFF, "\xEF\xBF\xBF"},
               {0x10000, "\xF0\x90\x80\x80"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"},
               {0xD800, "\xEF\xBF\xBD"},
               {0x110000, "\xEF\xBF\xBD"}};
  for (const auto& c : cases) {
    std::string out;
    utf8::append(out, c.cp);
    EXPECT_EQ(out, c.bytes) << std::hex << static_cast<unsigned>(c.cp);
  }
}

TEST(Utf8, ControlCharactersAreTheC0AndC1Ranges) {
  struct Row {
    std::string text;
    bool control;
  };
  // C1 controls are U+0080 to U+009F, encoded C2 80 to C2 9F, so the no-break space at C2 A0 is
  // just outside. In E2 80 A8 the byte 80 is only a continuation, and a lone C2 is no character at
  // all. The embedded null needs an explicit length, or the string would end at "a".
  const Row rows[] = {
      {"plain text", false},   {std::string("a\0b", 3), true},
      {"tab\there", true},     {"\x1f", true},
      {" ~", false},           {"\x7f", true},
      {"\xc2\x80", true},      {"\xc2\x9f", true},
      {"\xc2\xa0", false},     {"\xc2", false},
      {"\xe2\x80\xa8", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(utf8::has_control_character(row.text), row.control) << row.text;
  }
}

// Long ASCII runs are skipped a word at a time: the first byte that is not ASCII is found at every
// offset of a word, across a word's end, and in the short tail after the last whole word.
TEST(Utf8, AByteThatIsNotAsciiIsFoundWhereverItSits) {
  struct Case {
    const char* what;
    std::string bytes, expected;
  } cases[] = {{"a stray continuation byte", "\x80", "\xEF\xBF\xBD"},
               {"a whole two-byte sequence", "\xC3\xA9", "\xC3\xA9"},
               {"a sequence cut short by ASCII", "\xE2\x82", "\xEF\xBF\xBD"}};
  for (const auto& c : cases) {
    // Lengths on both sides of one and two 8-byte words, and one that leaves a 7-byte tail.
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u}) {
      // At `at == length` nothing follows, so the cut-short sequence is ended by the end of the
      // text, not by ASCII. Either way its two bytes become one U+FFFD.
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'a'), after(length - at, 'z');
        std::string bytes = before, expected = before;
        bytes.append(c.bytes).append(after);
        expected.append(c.expected).append(after);
        EXPECT_EQ(utf8::to_valid(bytes), expected)
            << c.what << " after " << at << " bytes, " << after.size() << " after it";
      }
    }
    EXPECT_EQ(utf8::to_valid(std::string(40, 'q')), std::string(40, 'q'));
  }
}

// "[" and "{" (0x5B, 0x7B) differ only in bit 0x20, as do "@" and "`" and the last bytes of É and
// é. A compare that merely ignored that bit would call them equal.
TEST(Strings, CaseInsensitiveCompareFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {{"Staging", "staging", true},    {"PROD", "prod", true},  {"", "", true},
               {"prod", "produ", false},        {"[", "{", false},       {"@", "`", false},
               {"\xC3\x89", "\xC3\xA9", false}, {"a-b_c", "A-B_C", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(ascii_lower("MiXeD-\xC3\x89Z"), "mixed-\xC3\x89z");
}

TEST(Strings, TrimRemovesAsciiWhitespaceOnBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"  a b \t", "a b"},
               {"\n\r\f\vx\v", "x"},
               {"   ", ""},
               {"", ""},
               {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
               {"x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << "[" << c.in << "]";
  // A given set replaces the default whitespace, so the line ending stays.
  EXPECT_EQ(trim(" \tvalue\r\n", " \t"), "value\r\n");
}

TEST(Strings, HexSpellsEveryByteAndReadsBothCases) {
  // The length is spelled out because the first byte is null and would otherwise end the text at
  // once.
  EXPECT_EQ(to_hex(std::string_view("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(to_hex(std::string_view()), "");
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hex_value("0123456789abcdef"[v]), v);
    EXPECT_EQ(hex_value("0123456789ABCDEF"[v]), v);
  }
  // Mostly the direct neighbours of the digit and letter ranges, such as "/" and ":" around 0 to
  // 9, plus a byte above ASCII and a null. The length of 9 keeps that null in the loop.
  for (char c : std::string_view("gG/:@`\x80 \0", 9)) EXPECT_EQ(hex_value(c), -1) << int(c);
}

// 16 bytes give 32 hex digits. A repeat among true random values is possible but far too unlikely
// to make this test flaky.
TEST(Random, BytesDifferBetweenCallsAndHexHasTheAskedLength) {
  auto a = secure_random_hex(16);
  auto b = secure_random_hex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 8; ++i) seen.insert(secure_random_u64().value());
  EXPECT_EQ(seen.size(), 8u);
}

// A failing source is reported with the system's text, not retried for ever; an interrupted call
// is retried, and a short read is continued.
TEST(Random, FailingSourceIsReportedInterruptedAndShortReadsContinue) {
  // Static, so that the replacement lambda can use them without a capture.
  static int calls;
  static int script;  // 0: fail with EPERM; 1: EINTR, then one byte at a time
  auto saved = detail::random_source;
  detail::random_source = [](void* buffer, std::size_t size, unsigned) -> ssize_t {
    ++calls;
    if (script == 0) {
      errno = EPERM;
      return -1;
    }
    // `calls` must be reset before each script, since the interruption is tied to the first call.
    if (calls == 1) {
      errno = EINTR;
      return -1;
    }
    if (size == 0) return 0;
    *static_cast<unsigned char*>(buffer) = 0xAB;
    return 1;
  };
  calls = 0, script = 0;
  auto failed = secure_random_u64();
  calls = 0, script = 1;
  auto hex = secure_random_hex(3);
  int hex_calls = calls;
  // Restored before the assertions: a failing ASSERT returns from the test and would leave the
  // scripted source in place for later tests.
  detail::random_source = saved;

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Operation not permitted (os error 1)");
  ASSERT_TRUE(hex) << hex.error();
  EXPECT_EQ(*hex, "ababab");
  // One interrupted call and three that bring a byte each.
  EXPECT_EQ(hex_calls, 4);
}

TEST(Executable, PathIsTheRunningTestProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->is_absolute());
  // Ties the test to the name of its binary: renaming the build target breaks this line.
  EXPECT_EQ(path->filename(), "base_test");
  EXPECT_EQ(::access(path->c_str(), X_OK), 0);
}

}  // namespace

namespace {

TEST(ThreadRoleDeathTest, CodeOfARoleRunOnAnotherThreadStopsTheProgram) {
  // The threadsafe style starts the program afresh for the child instead of only forking it, which
  // matters because the statement creates a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vessa::base::ThreadRole role("loop thread");
  // The child runs this test again from its start, so the role is bound to the child's own main
  // thread before the check fails.
  role.bind_to_current();
  role.check();  // the bound thread passes
  EXPECT_DEATH(
      {
        std::thread other([&] { role.check(); });
        other.join();
      },
      "code of the loop thread ran on another thread");
}

}  // namespace
