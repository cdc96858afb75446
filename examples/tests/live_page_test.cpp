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

class LivePage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    ASSERT_TRUE(daemon_.ready()) << daemon_.log();
  }

  // Chromium on the page with a fresh profile; `output` is --dump-dom or --screenshot=...
  Finished browse(const std::string& output) {
    static int profile = 0;
    return run({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + scratch_.path + "/profile" + std::to_string(++profile),
                "--window-size=1280,900", "--hide-scrollbars", "--virtual-time-budget=4000", output,
                "file://" + kPage + "?url=" + daemon_.url() + "/subscribe"},
               scratch_.path, 60000ms);
  }

  Daemon daemon_{100, 200};
  TempDir scratch_;
};

TEST_F(LivePage, ShowsConnectionRatesAndLatestEvents) {
  Finished r = browse("--dump-dom");
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  const std::string& dom = r.out;
  EXPECT_NE(dom.find(R"(class="state open")"), std::string::npos) << dom;

  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex(R"re(data-received="(\d+)")re"))) << dom;
  EXPECT_GT(std::stoi(m[1]), 0);
  // Rows of the latest events: time, kind and did of real events from the feed.
  EXPECT_TRUE(std::regex_search(
      dom, std::regex(R"re(<li><span class="time">\d\d:\d\d:\d\d\.\d\d\d</span><span class="kind kind-(commit|identity|account)">)re")))
      << dom;
  EXPECT_NE(dom.find(R"(<span class="did">did:plc:)"), std::string::npos);
  // The rate tables name the kinds and the feed's collections.
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"(<td class="name" title="commit">commit</td>)")));
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"(<td class="name" title="com\.example\.[a-z.]+">)")));
}

TEST_F(LivePage, ScreenshotIsARealPicture) {
  const std::string shot = scratch_.path + "/live.png";
  Finished r = browse("--screenshot=" + shot);
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  const std::string png = read_file(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(png[at])) << 24 | std::uint32_t(std::uint8_t(png[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(png[at + 2])) << 8 | std::uint8_t(png[at + 3]);
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 900u);
  // The page's frame with no events in it compresses to about 30 KB; rows of event text
  // make it several times larger.
  EXPECT_GT(png.size(), 80000u) << "the screenshot shows next to nothing: " << shot;
}

}  // namespace
