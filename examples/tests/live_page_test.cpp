// live_page_test.cpp -- the live page in a real browser (headless Chromium) against a live
// daemon fed by tarnwheel-feed: events must show up in the page, and its screenshot must be
// a real picture of them.
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "live_daemon.hpp"

namespace {

using namespace tarnwheel::live;

const std::string kPage = TARNWHEEL_SOURCE_DIR "/examples/live/index.html";

const std::string kProbe = TARNWHEEL_SOURCE_DIR "/examples/tests/live_page_probe.py";

// One browser session: the probe waits in real time until the page has shown 20 events,
// then hands over the page's DOM and a screenshot.
TEST(LivePage, ShowsTheStreamInABrowser) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  Daemon daemon(100, 200);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  TempDir scratch;
  const std::string shot = scratch.path + "/live.png";
  Finished r = run({"python3", kProbe, "file://" + kPage + "?url=" + daemon.url() + "/subscribe", shot,
                    scratch.path + "/profile"},
                   scratch.path, 90000ms);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string& dom = r.out;
  EXPECT_NE(dom.find(R"(class="state open")"), std::string::npos) << dom;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex(R"re(data-received="(\d+)")re"))) << dom;
  EXPECT_GE(std::stoi(m[1]), 20);
  // Rows of the latest events: time, kind and did of real events from the feed.
  EXPECT_TRUE(std::regex_search(
      dom, std::regex(R"re(<li><span class="time">\d\d:\d\d:\d\d\.\d\d\d</span><span class="kind kind-(commit|identity|account)">)re")))
      << dom;
  EXPECT_NE(dom.find(R"(<span class="did">did:plc:)"), std::string::npos);
  // The rate tables name the kinds and the feed's collections, with a rate above zero.
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"re(<td class="name" title="commit">commit</td>.*?<td class="value">[1-9])re")))
      << dom;
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"re(<td class="name" title="com\.example\.[a-z.]+">)re")));

  const std::string png = read_file(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint8_t(png[at + 3]);
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_GT(be32(20), 600u);
  // The page's frame with no events in it compresses to about 30 KB; rows of event text
  // make it several times larger.
  EXPECT_GT(png.size(), 80000u) << "the screenshot shows next to nothing";
}

}  // namespace
