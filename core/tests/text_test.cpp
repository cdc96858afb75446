// text_test.cpp -- the shared text helpers, with the cases where the copies they replaced
// disagreed: a cut multi-byte sequence, C1 controls, exponents, non-ASCII letters.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tarnwheel/text.hpp"

using namespace tarnwheel;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Text, Utf8CheckingAndLossyDecoding) {
  const struct {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain ascii, longer than eight bytes", true, "plain ascii, longer than eight bytes"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\x80\x80", false, R + R},                         // stray continuation bytes
      {"\xC0\xAF", false, R + R},                         // overlong 2-byte form
      {"\xE0\x80\xAF", false, R + R + R},                 // overlong 3-byte form
      {"\xED\xA0\x80x", false, R + R + R + "x"},          // an encoded surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},         // above U+10FFFF
      {"\xF0\x9F\x98", false, R},                         // cut 4-byte sequence: one maximal subpart
      {"\xF0\x9F\x98" "ab", false, R + "ab"},
      {"\xE2\x82" "\xC3\xA9", false, R + "\xC3\xA9"},     // the breaking byte starts the next sequence
      {"12345678\xC3", false, "12345678" + R},            // after an ASCII run read eight at a time
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
  EXPECT_EQ(count_code_points("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);

  std::string encoded;
  for (char32_t cp : {U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) append_utf8(encoded, cp);
  EXPECT_EQ(encoded, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
}

// Every cut of text with 1- to 4-byte sequences, and ill-formed text, which is cut where
// it is rather than searched backwards without bound.
TEST(Text, Utf8PrefixNeverCutsASequence) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  const std::size_t whole[] = {0, 1, 3, 6, 10, 11};  // the code point boundaries
  for (std::size_t max = 0; max <= text.size() + 1; ++max) {
    std::size_t expected = 0;
    for (const std::size_t b : whole)
      if (b <= max) expected = b;
    EXPECT_EQ(utf8_prefix(text, max), text.substr(0, expected)) << "max " << max;
  }
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } odd[] = {
      {std::string(10, '\x80'), 6, std::string(6, '\x80')},  // no lead byte at all
      {"ab\x80\x80\x80\x80", 5, "ab\x80\x80\x80"},            // stray bytes after ASCII
      {"\xC3\xA9\x80\x80", 3, "\xC3\xA9\x80"},                  // a stray byte after a whole é
      {"\xF0\x9F\x98\x80\x80\x80", 5, "\xF0\x9F\x98\x80\x80"}, // more than three back: as it is
      {"\xE2\x82", 1, ""},                                      // a cut sequence cut again
      {"\xC3\xA9", 0, ""},
  };
  for (const auto& c : odd) EXPECT_EQ(utf8_prefix(c.in, c.max), c.out) << c.max;
}

TEST(Text, JsonEscapingAndDebugQuoting) {
  const struct {
    std::string in;
    std::string json;
    std::string debug;
  } cases[] = {
      {"say \"hi\" \\ /", R"(say \"hi\" \\ /)", R"("say \"hi\" \\ /")"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)", R"("\u{8}\t\n\u{c}\r")"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)", R"("\0\u{1}\u{1f}")"},
      {"\x7f", "\x7f", R"("\u{7f}")"},
      // C1 controls: kept in JSON, escaped in the debug form (as decode errors now show them too).
      {"\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0", "\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0", "\"\\u{80}\\u{85}\\u{9f}\xC2\xA0\""},
      {"\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF\n\xF0\x9F\x98", "a" + R + "\\n" + R, "\"a" + R + "\\n" + R + "\""},
  };
  for (const auto& c : cases) {
    std::string json, debug;
    append_json_escaped(json, c.in);
    append_debug_quoted(debug, c.in);
    EXPECT_EQ(json, c.json) << c.in;
    EXPECT_EQ(debug, c.debug) << c.in;
    if (valid_utf8(c.in)) {
      std::string body;
      append_json_body(body, c.in);
      EXPECT_EQ(body, c.json);
    }
  }
}

// One layout for every double the system writes or describes; TOML floats used to be
// described as "1e+20" and "1e-05".
TEST(Text, ShortestDoubleLayout) {
  const struct {
    double in;
    std::string_view want;
  } cases[] = {
      {1.0, "1.0"},         {100.0, "100.0"},   {1.5, "1.5"},
      {0.1, "0.1"},         {0.00001, "0.00001"}, {0.00001234, "0.00001234"},
      {0.000001234, "1.234e-6"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1e20, "1e20"},       {-1.5e300, "-1.5e300"}, {123456789012345678901.0, "1.2345678901234568e20"},
      {-0.0, "-0.0"},       {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.in), c.want) << c.want;
}

// ASCII only, whatever the locale: bytes of other letters compare exactly.
TEST(Text, AsciiCaseAndHexDigits) {
  EXPECT_TRUE(equals_ignoring_ascii_case("WebSocket", "websocket"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("websocket", "websockets"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC9", "\xE9"));  // Latin-1 E acute in two cases
  EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));         // 0x40 and 0x60 are no letters
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('['), '[');

  for (char c : std::string_view("0123456789")) EXPECT_EQ(hex_value(c), c - '0');
  for (int i = 10; i < 16; ++i) {
    EXPECT_EQ(hex_value(HEX_LOWER[i]), i);
    EXPECT_EQ(hex_value(HEX_UPPER[i]), i);
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(hex_value(c), -1) << c;
}

}  // namespace
