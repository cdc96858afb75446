// corpus.cpp -- deterministic generator of realistic repository events as translator JSON.
//
// The mix imitates a busy network: mostly small likes, follows and reposts, fewer posts
// with multilingual text, facets, embeds and replies, a trickle of profile and block
// records, deletes and updates, and occasional identity and account changes. Accounts are
// drawn from a fixed pool with skewed popularity, so a few dids and post URIs recur often,
// as they do in real traffic. Everything comes from one seeded xoshiro256** stream, and
// every draw is derived by integer arithmetic of our own, so a seed gives the same bytes
// with any compiler or standard library.
//
// Lines are written in the daemon's own outgoing form (members in its order, record keys
// sorted, the same escaping), so a line is also the exact text a subscriber would receive:
// the dictionary is trained on them, and encode(decode(line)) == line.
#include "corpus.hpp"

#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "tarnwheel/text.hpp"

namespace tarnwheel::corpus {
namespace {

// kBase32 (letters, then digits 2-7) supplies the random characters of dids and cids. kSortable
// puts the digits first so its characters ascend in ASCII order along with their values; that is
// why tid strings sort in time order.
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kSortable = "234567abcdefghijklmnopqrstuvwxyz";

// Advances `x` by a constant and mixes the result. It is used only to spread one seed over Rng's
// four state words.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// xoshiro256**: small, fast and fully specified, unlike the standard distributions.
class Rng {
 public:
  // `seed` is a by-value copy that splitmix64 advances once per word, so each of the four words
  // gets a different output.
  explicit Rng(std::uint64_t seed) {
    for (auto& w : s_) w = splitmix64(seed);
  }
  // The result is taken from s_[1] before the state is stirred; this draw order is what a seed
  // reproduces.
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n) by multiply-shift; the tiny bias is irrelevant for a corpus.
  std::uint64_t below(std::uint64_t n) { return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64); }
  // Both ends are inclusive: range(400, 2000) returns 400 + below(1601). hi must be at least lo.
  std::int64_t range(std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1))); }
  // True with probability per_mille / 1000.
  bool chance(unsigned per_mille) { return below(1000) < per_mille; }
  // Index in [0, n) skewed toward 0: u^3 puts half of the draws in the first eighth.
  std::uint64_t skewed(std::uint64_t n) {
    // u lies in [0, 2^20), so u^3 < 2^60, and (u^3 * n) >> 60 stays below n; the 128-bit product
    // keeps u^3 * n from overflowing. Example with n = 4, as used for sentence counts: index 0
    // comes out when u < 2^(58/3), which is about 63% of draws.
    const unsigned __int128 u = below(1u << 20);
    return static_cast<std::uint64_t>((u * u * u * n) >> 60);
  }
  // Milder skew, u^2: half of the draws in the first quarter.
  std::uint64_t skewed2(std::uint64_t n) {
    // u*u < 2^40 fits in 64 bits, and the widening before * n keeps the product exact for any n.
    // Over the 20000-did pool, half of the draws fall below index 5000.
    const std::uint64_t u = below(1u << 20);
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(u * u) * n) >> 40);
  }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& a) { return a[below(N)]; }

 private:
  // k must be in 1..63, because a shift by 64 is undefined; the calls use 7 and 45.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// ---- vocabulary ---------------------------------------------------------------------

constexpr std::string_view kPost = "com.example.feed.post";
constexpr std::string_view kLike = "com.example.feed.like";
constexpr std::string_view kRepost = "com.example.feed.repost";
constexpr std::string_view kFollow = "com.example.graph.follow";
constexpr std::string_view kBlock = "com.example.graph.block";
constexpr std::string_view kProfile = "com.example.actor.profile";

// One language code with eight sentences; post text and external-embed descriptions draw whole
// sentences from the same Lang.
struct Lang {
  std::string_view code;
  std::array<std::string_view, 8> sentences;
};

const std::array<Lang, 7> kLangs{{
    {"en",
     {"Just finished a long walk by the river and the light was unreal.",
      "Does anyone have a good recipe for sourdough that doesn't take three days?",
      "Hot take: the second album is better than the first.",
      "Reading about the history of lighthouses tonight.",
      "New blog post is up, feedback welcome!",
      "Coffee first, then we talk.",
      "This thread is a \"must read\" for anyone getting into astronomy.",
      "The train was late again but at least the view was nice."}},
    {"ja",
     {"今日はとても良い天気ですね。", "新しいカフェに行ってきました！", "週末は山に登る予定です。",
      "この本、本当におすすめです。", "夜ご飯はカレーにしました。", "桜がもうすぐ咲きそう。",
      "仕事が終わったのでゆっくりします。", "猫がキーボードの上で寝ている。"}},
    {"pt",
     {"Bom dia a todos! Hoje vai ser um dia incrível.", "Alguém sabe onde comprar café bom aqui perto?",
      "Acabei de assistir o jogo, que final emocionante!", "Saudades da praia.",
      "Estou aprendendo a tocar violão, pouco a pouco.", "Que chuva forte em São Paulo hoje.",
      "Recomendo muito esse livro.", "Finalmente sexta-feira!"}},
    {"de",
     {"Guten Morgen! Der Kaffee ist fertig.", "Heute war ein langer Tag im Büro.",
      "Hat jemand Tipps für eine Wanderung in den Alpen?", "Der Zug hat schon wieder Verspätung.",
      "Ich habe endlich mein Fahrrad repariert.", "Schönes Wochenende euch allen!",
      "Das Konzert gestern war großartig.", "Wer kennt ein gutes Rezept für Käsespätzle?"}},
    {"es",
     {"¡Qué día tan bonito para salir a caminar!", "¿Alguien más está viendo la serie nueva?",
      "Hoy aprendí algo nuevo sobre las estrellas.", "La comida de mi abuela es la mejor del mundo.",
      "Necesito vacaciones urgentemente.", "Mañana empiezo el curso de fotografía.",
      "El atardecer de hoy fue espectacular.", "Gracias por todo el apoyo, de verdad."}},
    {"ko",
     {"오늘 날씨가 정말 좋네요.", "새로운 카페를 발견했어요!", "주말에 영화 보러 갈 거예요.",
      "이 노래 요즘 계속 듣고 있어요.", "퇴근하고 산책 중입니다.", "맛있는 저녁 먹었어요.",
      "책 추천 부탁드려요.", "드디어 금요일이다!"}},
    {"fr",
     {"Bonjour tout le monde, belle journée à vous !", "Quelqu'un a déjà essayé ce restaurant ?",
      "Je viens de finir un livre passionnant.", "Le café du matin, c'est sacré.",
      "Il pleut encore à Paris, quelle surprise.", "Petite balade en forêt cet après-midi.",
      "Vive les vacances !", "J'ai enfin appris à faire des crêpes."}},
}};

const std::array<std::string_view, 16> kEmoji{"😀", "😂", "🥲", "😍", "🔥", "✨", "🎉", "🙏",
                                              "💙", "👀", "🌸", "☕", "🚀", "📚", "🐈", "🌧️"};
const std::array<std::string_view, 10> kTags{"photography", "art",    "books", "science", "music",
                                             "gardening",   "coffee", "dev",   "travel",  "cats"};
const std::array<std::string_view, 8> kSites{"news.example.com",    "blog.example.org",  "video.example.net",
                                             "shop.example.com",    "docs.example.org",  "www.example.com",
                                             "magazine.example.net", "papers.example.org"};
const std::array<std::string_view, 8> kTitles{
    "How small teams ship reliable software", "The quiet return of the night train",
    "A beginner's guide to birdwatching",      "Ten photographs from the northern coast",
    "Why your bread is flat, explained",       "Inside the city's oldest library",
    "The long road to a cleaner river",        "What we learned running a community garden"};
// One entry is empty, so some images carry an empty alt string.
const std::array<std::string_view, 8> kAlts{
    "A cat sleeping on a stack of books",       "Sunset over a calm lake with two boats",
    "Close-up of a coffee cup on a wooden table", "A crowded street market at night",
    "Snow-covered mountains under a blue sky",  "Hand-drawn sketch of a lighthouse",
    "",                                         "Screenshot of a terminal window"};
const std::array<std::string_view, 12> kSyllables{"ka", "ri", "to", "mel", "san", "lo",
                                                  "vi", "an", "dor", "el", "nu", "sha"};
const std::array<std::string_view, 4> kHandleZones{"example.com", "example.net", "example.org", "example.social"};
const std::array<std::string_view, 6> kNames{"Alex", "Mika", "Jo", "Sam", "Ren", "Noor"};
const std::array<std::string_view, 6> kBios{
    "Writer, walker, occasional baker.",   "Software person. Opinions my own.",
    "写真と旅行が好きです 📷",            "Ilustradora e sonhadora ✨",
    "Birds, books and bad puns.",          "Open source, open hearts 💙"};

// ---- writing helpers ----------------------------------------------------------------

void put_escaped(std::string& out, std::string_view s) {
  // The value is escaped by append_json_body, so the corpus uses the same escaping as the daemon's
  // output.
  out += '"';
  append_json_body(out, s);
  out += '"';
}

// Keys are written unescaped, so only literal keys without quotes or backslashes may be passed.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void put_str(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  put_escaped(out, value);
}

void put_int(std::string& out, std::string_view key, std::int64_t value) {
  put_key(out, key);
  out += std::to_string(value);
}

// A 13-character time-sortable identifier: 53 bits of microseconds, 10 bits of clock id.
std::string tid(std::int64_t us, std::uint64_t clock) {
  // v holds 63 bits: the low 53 bits of `us` above 10 bits of `clock`. The 13 characters carry 5
  // bits each, filled from the end, so the first character takes only the top 3 bits and falls in
  // "234567ab". Example: us = 0, clock = 1 gives "2222222222223".
  const std::uint64_t v = ((static_cast<std::uint64_t>(us) & ((1ULL << 53) - 1)) << 10) | (clock & 0x3ff);
  std::string s(13, '2');
  for (int i = 12; i >= 0; --i) s[i] = kSortable[(v >> ((12 - i) * 5)) & 31];
  return s;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a Unix time in microseconds (proleptic Gregorian, UTC).
// Times before 1970 are clamped to the epoch; the corpus never needs them.
std::string iso_time(std::int64_t us) {
  // Counts years from March, so a leap day falls at the end of a computed year. 146097 is the
  // number of days in 400 Gregorian years (400 * 365 + 97). Trace for us = 0: days = 719468, era
  // 4, doe 135080, yoe 369, doy 306, mp 10, giving d 1, m 1 and y 1970, that is 1970-01-01.
  if (us < 0) us = 0;
  std::int64_t secs = us / 1000000;
  const int ms = static_cast<int>((us % 1000000) / 1000);
  std::int64_t days = secs / 86400;
  const std::int64_t rem = secs % 86400;
  days += 719468;
  const std::int64_t era = days / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February count in the following calendar year in the March-based numbering.
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60), ms);
  return buf;
}

struct PostRef {
  std::string uri;
  std::string cid;
};

}  // namespace

// All state for one seed. Every output byte depends on the exact sequence of rng calls, so adding,
// removing or reordering a draw anywhere changes the corpus for every seed.
struct Generator::State {
  explicit State(std::uint64_t seed) : rng(seed) {
    // 20000 dids, each "did:plc:" plus 24 random base32 characters, drawn before anything else.
    dids.reserve(kPoolSize);
    for (std::size_t i = 0; i < kPoolSize; ++i) {
      std::string d = "did:plc:";
      for (int k = 0; k < 24; ++k) d += kBase32[rng.below(32)];
      dids.push_back(std::move(d));
    }
    // seq starts in [1000000, 9999999] and grows by one for each identity or account event.
    seq = 1000000 + static_cast<std::int64_t>(rng.below(9000000));
  }

  static constexpr std::size_t kPoolSize = 20000;
  static constexpr std::size_t kRecentPosts = 2048;

  Rng rng;
  std::vector<std::string> dids;
  std::vector<PostRef> recent;  // ring of recently created posts that likes and replies point at
  std::size_t recent_next = 0;
  std::int64_t seq = 0;

  const std::string& some_did() { return dids[rng.skewed2(dids.size())]; }

  // The prefix followed by 52 random base32 characters; blobs pass "bafkrei", records use the
  // default.
  std::string cid(std::string_view prefix = "bafyrei") {
    std::string c(prefix);
    for (int k = 0; k < 52; ++k) c += kBase32[rng.below(32)];
    return c;
  }

  // The hash XORs each byte into h and multiplies, so the same did always yields the same handle.
  // h % 3 chooses 2 to 4 syllables from successive 4-bit windows, a third of handles get a number
  // below 100, and bits 52 and up choose the zone.
  std::string handle_of(const std::string& did) {
    // Derived from the did so an account keeps its handle across events.
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : did) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    std::string s;
    const int parts = 2 + static_cast<int>(h % 3);
    for (int i = 0; i < parts; ++i) s += kSyllables[(h >> (8 + 4 * i)) % kSyllables.size()];
    if ((h >> 40) % 3 == 0) s += std::to_string((h >> 44) % 100);
    s += '.';
    s += kHandleZones[(h >> 52) % kHandleZones.size()];
    return s;
  }

  // A post to point at: mostly a recent one (popular ones repeat), sometimes an older one.
  PostRef post_ref(std::int64_t now) {
    // 80% of the time, when the ring is non-empty, this picks a remembered post, skewed toward low
    // slots whatever they hold now. Otherwise it makes up a post by a pool did, timed 1 minute to
    // 30 days before `now`.
    if (!recent.empty() && rng.chance(800)) return recent[rng.skewed(recent.size())];
    std::string uri = "at://" + some_did() + "/" + std::string(kPost) + "/" +
                      tid(now - rng.range(60'000'000, 30LL * 86400 * 1'000'000), rng.below(1024));
    return {std::move(uri), cid()};
  }

  // Appends until the ring holds 2048 posts, then overwrites slots in order starting at 0;
  // recent_next matters only once the ring is full.
  void remember(PostRef ref) {
    if (recent.size() < kRecentPosts) {
      recent.push_back(std::move(ref));
      return;
    }
    recent[recent_next] = std::move(ref);
    recent_next = (recent_next + 1) % kRecentPosts;
  }

  // cid comes before uri because record keys are written sorted.
  void put_strong_ref(std::string& out, std::string_view key, const PostRef& ref) {
    put_key(out, key);
    out += '{';
    put_str(out, "cid", ref.cid);
    out += ',';
    put_str(out, "uri", ref.uri);
    out += '}';
  }

  // The keys follow sorted order ($type, mimeType, ref, size), since '$' sorts before letters.
  void put_blob(std::string& out, std::string_view key, std::string_view mime, std::int64_t size) {
    put_key(out, key);
    out += "{\"$type\":\"blob\",";
    put_str(out, "mimeType", mime);
    out += ",\"ref\":{\"$link\":\"";
    out += cid("bafkrei");
    out += "\"},";
    put_int(out, "size", size);
    out += '}';
  }

  // Post text in one language, with optional emoji, hashtag and link; facets give the byte
  // ranges of the tag and link, as clients compute them on the UTF-8 text.
  void put_post(std::string& out, std::int64_t created_us) {
    // 45% of posts are English outright; the rest pick uniformly among all seven languages,
    // English included, so English comes to about 45 + 55/7 ≈ 52.9%.
    const Lang& lang = kLangs[rng.below(100) < 45 ? 0 : rng.below(kLangs.size())];
    std::string text;
    const int sentences = 1 + static_cast<int>(rng.skewed(4));
    for (int i = 0; i < sentences; ++i) {
      // 15% of sentence joins are paragraph breaks.
      if (i > 0) text += rng.chance(150) ? "\n\n" : " ";
      text += lang.sentences[rng.below(lang.sentences.size())];
    }
    if (rng.chance(350)) {
      text += ' ';
      text += rng.pick(kEmoji);
      if (rng.chance(300)) text += rng.pick(kEmoji);
    }
    struct Facet {
      std::size_t start, end;
      bool link;
      std::string target;
    };
    std::vector<Facet> facets;
    if (rng.chance(200)) {
      text += ' ';
      // Facet offsets are byte positions, because std::string size counts UTF-8 bytes. Example:
      // "Coffee first, then we talk." is 27 bytes, the space makes start 28, and "#art" ends at
      // 32.
      const std::size_t start = text.size();
      const std::string_view tag = rng.pick(kTags);
      text += '#';
      text += tag;
      facets.push_back({start, text.size(), false, std::string(tag)});
    }
    std::string link;
    if (rng.chance(150)) {
      link = "https://" + std::string(rng.pick(kSites)) + "/" + std::to_string(2020 + rng.below(5)) + "/" +
             std::to_string(rng.below(100000));
      text += ' ';
      const std::size_t start = text.size();
      text += link.substr(8);
      facets.push_back({start, text.size(), true, link});
    }

    const bool reply = rng.chance(300);
    // Of 1000, draws 0-179 give images (18%), 180-259 external (8%), 260-299 a quote (4%), and the
    // rest no embed.
    const std::uint64_t embed = rng.below(1000);  // <180 images, <260 external, <300 quote

    // Record members are written in sorted key order: $type, createdAt, embed, facets, langs,
    // reply, text.
    out += '{';
    put_str(out, "$type", kPost);
    out += ',';
    put_str(out, "createdAt", iso_time(created_us));
    if (embed < 300) {
      out += ",\"embed\":{";
      if (embed < 180) {
        out += "\"$type\":\"com.example.embed.images\",\"images\":[";
        // One to four images, mostly one.
        const int n = 1 + static_cast<int>(rng.skewed(4));
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          out += '{';
          put_str(out, "alt", rng.pick(kAlts));
          out += ",\"aspectRatio\":{";
          put_int(out, "height", rng.range(400, 2000));
          out += ',';
          put_int(out, "width", rng.range(400, 2000));
          out += "},";
          // 80% of images are JPEG.
          put_blob(out, "image", rng.chance(800) ? "image/jpeg" : "image/png", rng.range(40'000, 990'000));
          out += '}';
        }
        out += ']';
      } else if (embed < 260) {
        out += "\"$type\":\"com.example.embed.external\",\"external\":{";
        const std::string_view title = rng.pick(kTitles);
        // The keys go description, thumb, title, uri, in sorted order; the description pairs the
        // title with a sentence in the post's language.
        put_str(out, "description", std::string(title) + ". " + std::string(lang.sentences[rng.below(8)]));
        if (rng.chance(600)) {
          out += ',';
          put_blob(out, "thumb", "image/jpeg", rng.range(20'000, 300'000));
        }
        out += ',';
        put_str(out, "title", title);
        out += ',';
        put_str(out, "uri", "https://" + std::string(rng.pick(kSites)) + "/articles/" + std::to_string(rng.below(1000000)));
        out += '}';
      } else {
        out += "\"$type\":\"com.example.embed.record\",";
        // A quote points at a post chosen the same way likes choose theirs.
        put_strong_ref(out, "record", post_ref(created_us));
      }
      out += '}';
    }
    if (!facets.empty()) {
      out += ",\"facets\":[";
      for (std::size_t i = 0; i < facets.size(); ++i) {
        const Facet& f = facets[i];
        if (i) out += ',';
        out += "{\"features\":[{";
        if (f.link) {
          put_str(out, "$type", "com.example.richtext.facet#link");
          out += ',';
          put_str(out, "uri", f.target);
        } else {
          put_str(out, "$type", "com.example.richtext.facet#tag");
          out += ',';
          put_str(out, "tag", f.target);
        }
        out += "}],\"index\":{";
        put_int(out, "byteEnd", static_cast<std::int64_t>(f.end));
        out += ',';
        put_int(out, "byteStart", static_cast<std::int64_t>(f.start));
        out += "}}";
      }
      out += ']';
    }
    out += ",\"langs\":[\"";
    out += lang.code;
    out += "\"]";
    if (reply) {
      const PostRef parent = post_ref(created_us);
      out += ",\"reply\":{";
      put_strong_ref(out, "parent", parent);
      out += ',';
      // Half of the replies use the parent as the root as well; the others draw a separate root.
      put_strong_ref(out, "root", rng.chance(500) ? parent : post_ref(created_us));
      out += '}';
    }
    out += ',';
    put_str(out, "text", text);
    out += '}';
  }

  // The keys are sorted: $type, avatar, banner (half of profiles), createdAt, description,
  // displayName.
  void put_profile(std::string& out, std::int64_t created_us) {
    out += '{';
    put_str(out, "$type", kProfile);
    out += ',';
    put_blob(out, "avatar", "image/jpeg", rng.range(30'000, 900'000));
    if (rng.chance(500)) {
      out += ',';
      put_blob(out, "banner", "image/jpeg", rng.range(100'000, 990'000));
    }
    out += ',';
    put_str(out, "createdAt", iso_time(created_us));
    out += ',';
    put_str(out, "description", rng.pick(kBios));
    out += ',';
    put_str(out, "displayName", std::string(rng.pick(kNames)) + " " + std::string(rng.pick(kEmoji)));
    out += '}';
  }

  // An event line begins with did, time_us and kind, then the object named by kind.
  std::string next(std::int64_t time_us) {
    std::string out;
    out.reserve(1024);
    const std::string did = some_did();
    out += '{';
    put_str(out, "did", did);
    out += ',';
    put_int(out, "time_us", time_us);

    const std::uint64_t roll = rng.below(1000);
    // The top 3% of rolls are not commits: 970-987 are identity events (1.8%) and 988-999 are
    // account events (1.2%).
    if (roll >= 970) {
      const bool identity = roll < 988;
      // The time inside the event lies 1 to 400 ms before time_us.
      const std::string time = iso_time(time_us - rng.range(1000, 400000));
      out += identity ? ",\"kind\":\"identity\",\"identity\":{" : ",\"kind\":\"account\",\"account\":{";
      put_int(out, "seq", ++seq);
      out += ',';
      put_str(out, "did", did);
      out += ',';
      put_str(out, "time", time);
      if (identity) {
        if (rng.chance(900)) {
          out += ',';
          put_str(out, "handle", handle_of(did));
        }
      } else {
        // 55% of account events are active. The rest split by the same draw: 55-79 deactivated,
        // 80-89 takendown, 90-95 suspended, 96-99 deleted.
        const std::uint64_t s = rng.below(100);
        if (s < 55) {
          out += ",\"active\":true";
        } else {
          // Static because the array is the same for every call.
          static constexpr std::array<std::string_view, 4> kStatus{"deactivated", "takendown", "suspended", "deleted"};
          out += ",\"active\":false,";
          put_str(out, "status", kStatus[s < 80 ? 0 : s < 90 ? 1 : s < 96 ? 2 : 3]);
        }
      }
      out += "}}";
      return out;
    }

    // Commit mix: likes dominate, then follows, reposts and posts; a few profiles and blocks.
    std::string_view collection;
    // Out of 1000: likes 460, follows 180, reposts 120, posts 200, profiles 20, blocks 20.
    const std::uint64_t c = rng.below(1000);
    if (c < 460) collection = kLike;
    else if (c < 640) collection = kFollow;
    else if (c < 760) collection = kRepost;
    else if (c < 960) collection = kPost;
    else if (c < 980) collection = kProfile;
    else collection = kBlock;

    const bool profile = collection == kProfile;
    std::string_view op = "create";
    const std::uint64_t o = rng.below(1000);
    // Profiles are updated 90% of the time. Other collections are deleted 8% of the time (o < 80),
    // and posts alone are also updated for o in 80-99, another 2%.
    if (profile) op = o < 900 ? "update" : "create";
    else if (o < 80) op = "delete";
    else if (o < 100 && collection == kPost) op = "update";  // edits; likes and follows are never edited

    // The record was made 0.2 ms to 2 s before the event.
    const std::int64_t created_us = time_us - rng.range(200, 2'000'000);
    // A profile's rkey is always "self". A create uses the creation time; an update or delete
    // refers to a record made 1 minute to 90 days earlier.
    std::string rkey = profile ? "self"
                               : tid(op == "create" ? created_us : created_us - rng.range(60'000'000, 90LL * 86400 * 1'000'000),
                                     rng.below(1024));
    out += ",\"kind\":\"commit\",\"commit\":{";
    // rev is a tid of the event time itself.
    put_str(out, "rev", tid(time_us, rng.below(1024)));
    out += ",\"operation\":\"";
    out += op;
    out += "\",";
    put_str(out, "collection", collection);
    out += ',';
    put_str(out, "rkey", rkey);
    // A delete carries neither cid nor record.
    if (op == "delete") {
      out += "}}";
      return out;
    }
    const std::string record_cid = cid();
    out += ',';
    put_str(out, "cid", record_cid);
    out += ",\"record\":";
    if (collection == kPost) {
      put_post(out, created_us);
      // Only created posts enter the ring, under the uri built from this event's did and rkey with
      // the record's cid, so later likes and replies can point at them.
      if (op == "create") remember({"at://" + did + "/" + std::string(kPost) + "/" + rkey, record_cid});
    } else if (profile) {
      put_profile(out, created_us);
    } else {
      out += '{';
      put_str(out, "$type", collection);
      out += ',';
      put_str(out, "createdAt", iso_time(created_us));
      out += ',';
      // Follows and blocks name an account; likes and reposts carry a strong reference to a post.
      if (collection == kFollow || collection == kBlock) put_str(out, "subject", some_did());
      else put_strong_ref(out, "subject", post_ref(created_us));
      out += '}';
    }
    out += "}}";
    return out;
  }
};

// State sits behind a pointer, so moving a Generator moves the whole stream without copying the
// did pool.
Generator::Generator(std::uint64_t seed) : s_(std::make_unique<State>(seed)) {}
Generator::~Generator() = default;
Generator::Generator(Generator&&) noexcept = default;
Generator& Generator::operator=(Generator&&) noexcept = default;

std::string Generator::next(std::int64_t time_us) { return s_->next(time_us); }

}  // namespace tarnwheel::corpus
