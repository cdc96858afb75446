// live_page_test.cpp -- the live page in a real browser (headless Chromium) against a live
// daemon fed by tarnwheel-feed: events must show up in the page, its screenshot must be a
// real picture of them, and its controls (pause, filters) must do what they say.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "live_daemon.hpp"

namespace {

using namespace tarnwheel::live;

const std::string kPage = TARNWHEEL_SOURCE_DIR "/examples/live/index.html";

const std::string kProbe = TARNWHEEL_SOURCE_DIR "/examples/tests/live_page_probe.py";

// The value the probe printed as "`name`: value" on a line of `seen`; "?" when absent.
std::string probe_value(const std::string& seen, const std::string& name) {
  std::smatch m;
  return std::regex_search(seen, m, std::regex("(^|\n)" + name + ": ([^\n]*)")) ? m[2].str() : std::string("?");
}

// A daemon fed 200 events/s for the page to show, when the browser and Python are there.
class LivePage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    daemon_.emplace(100, 200, false, false, messages_);
    ASSERT_TRUE(daemon_->ready()) << daemon_->log();
  }
  std::string page_url() const { return "file://" + kPage + "?url=" + daemon_->url() + "/subscribe"; }

  std::optional<Daemon> daemon_;
  TempDir scratch_;
  bool messages_ = false;  // the daemon reads what subscribers send
};

class LivePageWithMessages : public LivePage {
 protected:
  LivePageWithMessages() { messages_ = true; }
};

// One browser session: the probe waits in real time until the page has shown 20 events,
// then hands over the page's DOM and a screenshot.
TEST_F(LivePage, ShowsTheStreamInABrowser) {
  const std::string shot = scratch_.path + "/live.png";
  Finished r = run({"python3", kProbe, page_url(), shot, scratch_.path + "/profile"}, scratch_.path, 90000ms);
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

// At a phone's width (400 px) the page fits: nothing sticks out sideways, the tiles and
// panels stay inside the viewport, every collection name in the rate tables is shown whole
// (cut, names that share a prefix all look alike), every row of the latest events shows
// its operation and collection whole, and the scrolling list has the dark theme's
// scrollbar.
TEST_F(LivePage, UsableAtAPhonesWidth) {
  const std::string shot = scratch_.path + "/narrow.png";
  Finished r = run({"python3", kProbe, "--narrow", page_url(), shot, scratch_.path + "/profile", "400"}, scratch_.path,
                   90000ms);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string& seen = r.out;
  const auto value = [&](const std::string& name) { return probe_value(seen, name); };
  EXPECT_EQ(value("viewport"), "400") << seen;
  EXPECT_EQ(value("page_width"), "400") << seen;
  EXPECT_EQ(value("outside"), "") << seen;
  EXPECT_GE(std::stoi(value("collections")), 3) << seen;
  EXPECT_EQ(value("cut_names"), "") << seen;
  EXPECT_GE(std::stoi(value("commit_rows")), 50) << seen;
  EXPECT_EQ(value("collection_hidden"), "0") << seen;
  EXPECT_EQ(value("list_color_scheme"), "dark") << seen;

  const std::string png = read_file(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(std::uint32_t(std::uint8_t(png[18])) << 8 | std::uint8_t(png[19]), 400u) << "screenshot width";
}

// The accounts the generated stream names most often (tarnwheel-feed runs the corpus
// generator with seed 1), so that a DID filter sees events within seconds.
std::string frequent_dids(const std::string& scratch) {
  Finished corpus = run({TARNWHEEL_BINARY_DIR "/tools/tarnwheel-corpus", "--seed", "1", "--count", "20000"}, scratch,
                        60000ms);
  std::map<std::string, int> counts;
  const std::regex did(R"re(^\{"did":"([^"]+)")re");
  for (const auto& line : lines(corpus.out)) {
    std::smatch m;
    if (std::regex_search(line, m, did)) ++counts[m[1]];
  }
  std::vector<std::pair<int, std::string>> by_count;
  for (const auto& [d, n] : counts) by_count.emplace_back(n, d);
  std::sort(by_count.rbegin(), by_count.rend());
  return by_count.size() < 2 ? "" : by_count[0].second + ", " + by_count[1].second;
}

// The page's controls, used in one browser session: Pause freezes the list while events
// keep arriving, the filter fields reconnect with wantedCollections and wantedDids and show
// only matching events, and compress=true gets a message instead of a silent connection.
TEST_F(LivePage, PauseFiltersAndCompressMessage) {
  const std::string dids = frequent_dids(scratch_.path);
  ASSERT_FALSE(dids.empty());
  Finished r =
      run({"python3", kProbe, "--controls", page_url(), scratch_.path + "/profile", dids}, scratch_.path, 150000ms);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string& seen = r.out;
  const auto value = [&](const std::string& name) { return probe_value(seen, name); };
  EXPECT_EQ(value("paused_list_unchanged"), "True") << seen;
  EXPECT_EQ(value("pause_button"), "Resume");
  EXPECT_TRUE(std::regex_match(value("paused_note"), std::regex(R"(paused; [0-9,]+ newer events not shown)")))
      << value("paused_note");
  EXPECT_EQ(value("resumed_button"), "Pause");

  EXPECT_NE(value("collection_state").find("/subscribe?wantedCollections=com.example.feed.post"), std::string::npos)
      << seen;
  EXPECT_NE(value("collection_page_url").find("collections=com.example.feed.post"), std::string::npos) << seen;
  EXPECT_GE(std::stoi(value("collection_rows")), 20);
  EXPECT_EQ(value("collection_rows_other"), "0");

  EXPECT_NE(value("did_state").find("wantedDids=did%3Aplc%3A"), std::string::npos) << seen;
  EXPECT_EQ(value("did_state").find("wantedCollections"), std::string::npos) << seen;
  EXPECT_GE(std::stoi(value("did_rows")), 2);
  EXPECT_EQ(value("did_rows_other"), "0");

  EXPECT_EQ(value("compress_state_class"), "state closed");
  EXPECT_NE(value("compress_state").find("cannot read"), std::string::npos) << seen;
}

// With ?messages=1 and a daemon that reads subscribers' messages, the filter fields change
// the subscription on the open connection: no second connection, the counts go on, the
// page says the filter was sent and then that the events since match it, and the newest
// rows are all of the new filter.
TEST_F(LivePageWithMessages, FilterFieldsChangeTheOpenSubscription) {
  Finished r = run({"python3", kProbe, "--messages", page_url(), scratch_.path + "/profile"}, scratch_.path, 90000ms);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string& seen = r.out;
  const auto value = [&](const std::string& name) { return probe_value(seen, name); };
  EXPECT_TRUE(value("state").starts_with("filter sent on ")) << seen;
  EXPECT_TRUE(value("verdict_state").ends_with("; the events since match it")) << seen;
  EXPECT_EQ(value("verdict_class"), "state open") << seen;
  EXPECT_NE(value("state").find("wantedCollections=com.example.feed.post"), std::string::npos) << seen;
  EXPECT_EQ(value("counts_kept"), "True") << seen;
  EXPECT_EQ(value("newest_other"), "0") << seen;
  EXPECT_NE(value("page_url").find("messages=1"), std::string::npos) << seen;
  const std::string metrics = http_get(daemon_->port(), "/metrics");
  EXPECT_NE(metrics.find("tarnwheel_server_subscribers_total{outcome=\"opened\"} 1\n"), std::string::npos)
      << metrics;
}

// With ?messages=1 against a daemon that does not read messages (the switch off), the page
// cannot claim the filter changed: it says the filter was sent, then, as events outside it
// keep coming, that the daemon seems to ignore messages.
TEST_F(LivePage, FilterMessageToADaemonThatIgnoresIt) {
  Finished r = run({"python3", kProbe, "--messages", page_url(), scratch_.path + "/profile"}, scratch_.path, 90000ms);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string& seen = r.out;
  const auto value = [&](const std::string& name) { return probe_value(seen, name); };
  EXPECT_TRUE(value("state").starts_with("filter sent on ")) << seen;
  EXPECT_NE(value("verdict_state").find("events outside it keep coming: the daemon seems to ignore messages"),
            std::string::npos)
      << seen;
  EXPECT_EQ(value("verdict_class"), "state ignored") << seen;
  EXPECT_NE(value("newest_other"), "0") << seen;
}

}  // namespace
