// metrics_test.cpp -- the text exposition: layout, ordering, escaping, and promtool's
// verdict on the daemon's full metric set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "metrics.hpp"
#include "temp_dir.hpp"

using namespace tarnwheel::metrics;

// Checks the text exposition encoder two ways: against a hand-built, unsorted list of family
// snapshots whose expected text is spelled out byte for byte, and by running the external promtool
// checker on the output for every process metric after each has been given a value. promtool_check
// writes the text into a temporary directory, runs promtool through the shell with its input and
// output redirected to files, and returns the exit status together with the captured output.
TEST(Exposition, GoldenTextSortedEscapedAndWithoutEmptyFamilies) {
  // Families arrive unsorted, and one family has no series.
  std::vector<FamilySnapshot> families = {
      {"zz_last_total", "Counts \"things\"", "counter", "reason", {{"b\\c", std::uint64_t{2}}, {"a\"\nz", std::uint64_t{1}}}},
      {"empty_total", "Never selected", "counter", "compressed", {}},
      {"aa_gauge", "Line one\nback\\slash", "gauge", "", {{"", std::int64_t{-3}}}},
      {"mm_total", "Plain", "counter", "", {{"", std::uint64_t{18446744073709551615u}}}},
  };
  // Families come out sorted by name (aa, mm, zz) and empty_total is left out entirely, HELP and
  // TYPE included. Series sort by label value, so "a\"\nz" precedes "b\\c". HELP text escapes
  // backslash and newline but keeps quotes; label values also escape quotes. The largest uint64
  // and a negative gauge print in full.
  EXPECT_EQ(encode_exposition(families),
            "# HELP aa_gauge Line one\\nback\\\\slash\n"
            "# TYPE aa_gauge gauge\n"
            "aa_gauge -3\n"
            "# HELP mm_total Plain\n"
            "# TYPE mm_total counter\n"
            "mm_total 18446744073709551615\n"
            "# HELP zz_last_total Counts \"things\"\n"
            "# TYPE zz_last_total counter\n"
            "zz_last_total{reason=\"a\\\"\\nz\"} 1\n"
            "zz_last_total{reason=\"b\\\\c\"} 2\n");
  // No families give empty text, without even a newline.
  EXPECT_EQ(encode_exposition({}), "");
}

// Runs `promtool check metrics` on `text`; returns its exit status (-1: not runnable).
static int promtool_check(const std::string& text, std::string& output) {
  const tarnwheel::testing::TempDir dir("tarnwheel-metrics");
  const std::string in = dir.write("exposition.txt", text), out = dir.file("promtool.out");
  // The paths are wrapped in single quotes for the shell; stderr goes into the same output file.
  const std::string cmd = "promtool check metrics < '" + in + "' > '" + out + "' 2>&1";
  const int status = std::system(cmd.c_str());
  output = tarnwheel::testing::read_file(out);
  // system returns -1 when no shell could be run; otherwise WEXITSTATUS extracts the exit code.
  return status == -1 ? -1 : WEXITSTATUS(status);
}

TEST(Exposition, FullMetricSetPassesPromtool) {
  // Skipped rather than failed when promtool is not on PATH.
  if (std::system("command -v promtool > /dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  // Each metric gets a value, and each labelled one a selected series, so every family appears in
  // the text promtool checks.
  subscribers_connected().inc();
  subscribers_total().with("opened").inc();
  subscribers_total().with("rejected_capacity").inc();
  events_sent_total().with("true").add(3);
  events_sent_total().with("false").inc();
  subscriber_dropouts_total().with("send_error").inc();
  subscriber_dropouts_total().with("upstream_closed").inc();
  subscriber_events_lagged_total().add(1976);
  translator_connected().set(1);
  bytes_sent_total().with("true").add(1200);
  bytes_sent_total().with("false").add(430);

  const std::string text = encode_exposition();
  std::string output;
  const int status = promtool_check(text, output);
  EXPECT_EQ(status, 0) << output << "\n--- exposition ---\n" << text;
  // The lagged counter has no labels, so its line is the bare name and value.
  EXPECT_NE(text.find("tarnwheel_server_subscriber_events_lagged_total 1976\n"), std::string::npos);
}
