// restamp_test.cpp -- rewriting the top-level time_us of replayed events.
#include <gtest/gtest.h>

#include "restamp.hpp"

using tarnwheel::feed::restamp_time_us;

TEST(Restamp, RewritesOnlyTopLevelTimeUs) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"did":"d","time_us":1,"kind":"commit"})", R"({"did":"d","time_us":42,"kind":"commit"})"},
      // whitespace and any value kind are kept around the replaced value
      {R"( { "time_us" : -17 , "x":[1,{"time_us":3}]} )", R"( { "time_us" : 42 , "x":[1,{"time_us":3}]} )"},
      {R"({"time_us":"5"})", R"({"time_us":42})"},
      {R"({"time_us":{"a":[1,"}"]},"b":2})", R"({"time_us":42,"b":2})"},
      // nested and quoted look-alikes stay as they are
      {R"({"commit":{"time_us":3},"s":"\"time_us\":9"})", R"({"commit":{"time_us":3},"s":"\"time_us\":9"})"},
      // a key spelled with escapes is the same key
      {R"({"time\u005fus":1})", R"({"time\u005fus":42})"},
      // every top-level occurrence, so a duplicate stays a duplicate for the daemon to refuse
      {R"({"time_us":1,"time_us":2})", R"({"time_us":42,"time_us":42})"},
      // no time_us, or not an object the scan understands: unchanged
      {R"({"did":"d"})", R"({"did":"d"})"},
      {R"([{"time_us":1}])", R"([{"time_us":1}])"},
      {R"({"time_us":1,)", R"({"time_us":1,)"},
      {R"({"time_us":{"a":1)", R"({"time_us":{"a":1)"},
      {R"({"time_us":[1})", R"({"time_us":[1})"},
      {R"({"a":"unterminated,"time_us":1})", R"({"a":"unterminated,"time_us":1})"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(restamp_time_us(c.in, 42), c.out) << c.in;
}
