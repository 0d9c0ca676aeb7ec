/*
 * Checks the CLAP registry's naming rules, its scans, its lookup and creation of plug-ins, and the
 * messages it logs on failure. The scanning tests copy one catalogue library into a temporary
 * folder, each copy with its own listing, point CLAP_PATH there and call rescan(). Registry,
 * environment and captured log are shared by the whole process, so a test first sets up its folder
 * and scans, and empties the log with take() before the step whose messages it compares. The last
 * test needs a registry that was never scanned and therefore runs in a process of its own.
 */
#include "ostrel/clap_host/registry.hpp"

#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/clap_host/clap_host.hpp"
#include "ostrel/clap_host/plugin.hpp"
#include "ostrel/platform/log.hpp"
#include "ostrel/test_support/captured_log.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ch = ostrel::clap_host;
namespace fs = std::filesystem;
namespace platform = ostrel::platform;
using ostrel::dsp::PluginCategory;
using ostrel::test::TempDir;

namespace {

// The static reference makes the installation happen once, on the first call; later calls return
// the same log.
ostrel::test::CapturedLog& logger() {
  static ostrel::test::CapturedLog& l = ostrel::test::install_captured_log(
      [](platform::LogLevel level, std::string_view target) {
        // Keeps warnings and the levels ordered before them, from targets that begin with the
        // host's name, so messages of other libraries cannot upset the exact comparisons below.
        return level <= platform::LogLevel::Warn && target.starts_with("ostrel_clap_host");
      },
      [](const platform::LogRecord& r) { return std::string(r.target) + ": " + std::string(r.message); });
  return l;
}

// A CLAP folder of copies of the catalogue plug-in (each copy its own file,
// so each is a library of its own), searched through CLAP_PATH alone.
class ClapFolder {
 public:
  // Both variables stay set after the object is gone, and a second folder in the same test takes
  // over from the first. HOME leads to a folder that is not created, so plug-ins installed for the
  // user cannot enter the listing.
  ClapFolder() {
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    ::setenv("CLAP_PATH", (dir_.path() / "clap").c_str(), 1);
    fs::create_directories(dir_.path() / "clap");
    // Puts the log in place before the first scan, so that its messages are caught.
    logger();
  }
  // Installs a copy named `file` listing `lines`; the path.
  fs::path add(const std::string& file, const std::string& lines) {
    const fs::path p = dir_.path() / "clap" / file;
    // The name may contain a subfolder, as in "a/first.clap".
    fs::create_directories(p.parent_path());
    fs::copy_file(OSTREL_CATALOG_CLAP, p, fs::copy_options::overwrite_existing);
    // The catalogue library appends ".txt" to its own path, so the listing must carry the full
    // file name: "b.clap.txt", not "b.txt".
    ostrel::test::write_text(p.string() + ".txt", lines);
    return p;
  }
  // Only builds the path; the file need not exist, which serves for a broken file or one to be
  // removed.
  fs::path path(const std::string& file) const { return dir_.path() / "clap" / file; }

 private:
  TempDir dir_;
};

std::vector<std::string> names(const std::vector<ch::ClapPluginInfo>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.name);
  return out;
}

}  // namespace

TEST(ClapCategoryTest, FeatureGroupsInOrder) {
  using V = std::vector<std::string>;
  // The last two columns are separate answers: "synthesizer" falls into the Instrument category
  // but does not make the plug-in an instrument, while "INSTRUMENT" does both, whatever its letter
  // case.
  const struct {
    V features;
    PluginCategory category;
    bool instrument;
  } cases[] = {
      {{"audio-effect", "delay", "reverb"}, PluginCategory::Reverb, false},  // group order, not feature order
      {{"synthesizer"}, PluginCategory::Instrument, false},
      {{"INSTRUMENT", "stereo"}, PluginCategory::Instrument, true},
      {{"drum-machine"}, PluginCategory::Instrument, false},
      {{"Filter", "distortion"}, PluginCategory::Eq, false},
      {{"de-esser"}, PluginCategory::Dynamics, false},
      {{"Tremolo"}, PluginCategory::Modulation, false},
      {{"distortion"}, PluginCategory::Harmonic, false},
      {{"pitch-correction"}, PluginCategory::PitchShift, false},
      {{"reverb-plate"}, PluginCategory::Other, false},  // whole texts only
      {{"dither"}, PluginCategory::Other, false},
      {{}, PluginCategory::Other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ch::clap_feature_category(c.features), c.category) << ::testing::PrintToString(c.features);
    EXPECT_EQ(ch::clap_features_instrument(c.features), c.instrument) << ::testing::PrintToString(c.features);
  }
}

TEST(ClapNamesTest, ShortNamesSortKeysAndIds) {
  // Short names keep the first eight characters: "Equalizer Pro" becomes "Equalize".
  EXPECT_EQ(ch::clap_short_name("Equalizer Pro"), "Equalize");
  EXPECT_EQ(ch::clap_short_name("Gain"), "Gain");
  // Counts characters, not bytes: the result has eight characters with its final space, but twelve
  // bytes in UTF-8.
  EXPECT_EQ(ch::clap_short_name("Ünïcödé Ëffect"), "Ünïcödé ");
  // Letters outside ASCII are lowered too. A sigma standing alone becomes the ordinary small one,
  // unlike the one that ends the word in the next check.
  EXPECT_EQ(ch::clap_sort_key("ÉCLAIR Σ"), "éclair σ");
  EXPECT_EQ(ch::clap_sort_key("ΟΔΟΣ"), "οδος");  // final sigma: the full mapping, not letter by letter

  using namespace std::string_view_literals;
  // The prefix must match exactly, in lower case, with something after it. The last two ids hold a
  // zero byte and need the sv suffix: as plain literals they would end at that byte and look like
  // valid ids.
  const struct {
    std::string_view id;
    std::optional<std::string_view> factory_id;
  } cases[] = {
      {"clap:com.x.gain", "com.x.gain"},
      {"clap:x", "x"},
      {"clap:", std::nullopt},
      {"clap", std::nullopt},
      {"", std::nullopt},
      {"CLAP:com.x.gain", std::nullopt},
      {"vst3:0123456789ABCDEF0123456789ABCDEF", std::nullopt},
      {"clap:com\0x"sv, std::nullopt},
      {"clap:x\0"sv, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ch::strip_id(c.id), c.factory_id) << c.id;
}

// Covers three things in one scan: the order of the list, an id found in two files, and files that
// cannot be loaded.
TEST(ClapRegistryTest, ListingOrderDuplicatesAndFailedFiles) {
  ClapFolder folder;
  // Shares dup.id with b.clap. This file is scanned first, so its "beta" is listed and the later
  // one is left out.
  folder.add("a/first.clap", "dup.id|beta|delay,reverb\nx.alpha.upper|Alpha|Instrument\n");
  folder.add("b.clap", "dup.id|Same id, later file|\nx.alpha.lower|alpha|synthesizer\n");
  const fs::path broken = folder.path("c-broken.clap");
  // Written directly and not through add(), as the file must not be a loadable library.
  ostrel::test::write_text(broken, "not a library");
  folder.add("d-refusing.clap", "entry-init-fails\n");
  logger().take();

  const auto list = ch::rescan();
  // Names are compared without regard to case, so "Alpha" and "alpha" tie and keep scan order:
  // a/first.clap comes before b.clap.
  EXPECT_EQ(names(list), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  ASSERT_EQ(list.size(), 3u);
  const ch::ClapPluginInfo want_beta{"clap:dup.id", "dup.id", "beta", "Ostrel tests", "1.0", "listing fixture",
                                     {"delay", "reverb"}, PluginCategory::Reverb, false,
                                     folder.path("a/first.clap")};
  EXPECT_EQ(list[2], want_beta);
  EXPECT_EQ(list[0].category, PluginCategory::Instrument);
  EXPECT_TRUE(list[0].is_instrument);
  EXPECT_EQ(list[1].category, PluginCategory::Instrument);
  EXPECT_FALSE(list[1].is_instrument);

  const auto lines = logger().take();
  // One message for each of the two failed files, in scan order; the repeated id produces none.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // Only the start is compared, because the rest is the system loader's own wording. The refusing
  // library's message comes from the host, so it can be checked in full.
  EXPECT_TRUE(lines[0].starts_with("ostrel_clap_host::registry: cannot load CLAP plugin " + broken.string() + ": "))
      << lines[0];
  EXPECT_EQ(lines[1], "ostrel_clap_host::registry: cannot load CLAP plugin " + folder.path("d-refusing.clap").string() +
                          ": clap_entry.init failed");

  // The same names scanned the other way round keep their scan order.
  ClapFolder swapped;
  // The small "alpha" is now in the file scanned first, so the tie goes the other way.
  swapped.add("a.clap", "x.alpha.lower|alpha|\n");
  swapped.add("b.clap", "x.alpha.upper|Alpha|\nx.beta|beta|\n");
  EXPECT_EQ(names(ch::rescan()), (std::vector<std::string>{"alpha", "Alpha", "beta"}));
  // Both return the list of the last scan; the cached form is an optional, which here holds a
  // value.
  EXPECT_EQ(ch::cached_plugins(), ch::plugins());
}

TEST(ClapRegistryTest, DescribeCreateAndFailedBefore) {
  ClapFolder folder;
  folder.add("fx.clap",
             "com.t.eq|Equalizer Pro|equalizer\n"
             "com.t.noinstance|Nothing|delay|no-instance\n"
             "com.t.badinit|Bad Init|delay|init-fails\n");
  ch::rescan();
  // Drops whatever the scan logged, so that the empty log checked further down speaks for the
  // calls in between.
  logger().take();

  const auto* d = ch::descriptor("clap:com.t.eq");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id, "clap:com.t.eq");
  EXPECT_EQ(d->name, "Equalizer Pro");
  EXPECT_EQ(d->short_name, "Equalize");
  EXPECT_EQ(d->category, PluginCategory::Eq);
  EXPECT_FALSE(d->is_instrument);
  EXPECT_EQ(d->flags, 0);
  // The catalogue plug-in's single parameter has the number 7, and the descriptor carries it as
  // text.
  ASSERT_EQ(d->params.size(), 1u);
  EXPECT_EQ(d->params[0].id, "7");
  EXPECT_EQ(d->params[0].name, "Level");
  // The same address shows that the descriptor is kept and not built again; the created plug-in
  // below refers to it as well.
  EXPECT_EQ(ch::descriptor("clap:com.t.eq"), d);

  auto made = ch::create_plugin("clap:com.t.eq");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(&made->descriptor(), d);
  auto* clap = dynamic_cast<ch::ClapPlugin*>(made.get());
  ASSERT_NE(clap, nullptr);
  // Longer blocks are split: 3000 frames take three calls, of 1024, 1024 and 952.
  EXPECT_EQ(clap->max_block(), 1024u);
  EXPECT_EQ(clap->channels(), 2u);
  // Destroyed before the log is read, so a message from the teardown would be noticed too.
  made.reset();
  EXPECT_TRUE(logger().take().empty());

  // Failures: the first call gives the reason, later ones "failed before"
  // without touching the library, until a rescan.
  const std::string t = "ostrel_clap_host: ";
  const struct {
    const char* id;
    std::string first;
  } failing[] = {
      {"clap:com.t.noinstance", "cannot create CLAP plugin `com.t.noinstance`: factory returned no instance"},
      {"clap:com.t.badinit", "cannot create CLAP plugin `com.t.badinit`: plugin init failed"},
  };
  for (const auto& f : failing) {
    // Adding 5 skips "clap:", as the message names the id without its prefix.
    const std::string before = std::string("cannot create CLAP plugin `") + (f.id + 5) + "`: failed before";
    EXPECT_EQ(ch::create_plugin(f.id), nullptr);
    EXPECT_EQ(ch::create_plugin(f.id), nullptr);
    EXPECT_EQ(ch::descriptor(f.id), nullptr);
    // Three calls but two lines: the first creation logs the reason, the second "failed before",
    // and descriptor() returns null without a message.
    EXPECT_EQ(logger().take(), (std::vector<std::string>{t + f.first, t + before}));
    // Forgets the failure, so the next attempt reaches the library again and logs the full reason
    // once more.
    ch::rescan();
    EXPECT_EQ(ch::create_plugin(f.id), nullptr);
    EXPECT_EQ(logger().take(), (std::vector<std::string>{t + f.first}));
    ch::rescan();
  }

  // A missing id is looked up again each time (never "failed before"); texts
  // that are no CLAP ids log nothing.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ch::create_plugin("clap:com.t.missing"), nullptr);
  EXPECT_EQ(ch::descriptor("clap:com.t.missing"), nullptr);
  // The parentheses build a list of two equal messages, one for each creation; the descriptor()
  // call adds none.
  EXPECT_EQ(logger().take(), (std::vector<std::string>(2, t + "no CLAP plugin `clap:com.t.missing`")));
  for (const char* id : {"clap:", "CLAP:com.t.eq", "vst3:0123456789ABCDEF0123456789ABCDEF", "au:aufx:abcd:Acme"}) {
    EXPECT_EQ(ch::create_plugin(id), nullptr);
    EXPECT_EQ(ch::descriptor(id), nullptr);
  }
  // The length of 15 covers the 13 characters of a valid id, the zero byte and the x. Without it
  // the text would end at the zero and name an existing plug-in.
  EXPECT_EQ(ch::create_plugin(std::string_view("clap:com.t.eq\0x", 15)), nullptr);
  EXPECT_TRUE(logger().take().empty());
}

TEST(ClapRegistryTest, RescanFindsNewFilesAndForgetsRemovedOnes) {
  ClapFolder folder;
  folder.add("one.clap", "com.t.one|One|\n");
  EXPECT_EQ(names(ch::rescan()), (std::vector<std::string>{"One"}));
  // Keeps the address for the last check of this test, made after the file has been removed and
  // the folder scanned again.
  const auto* one = ch::descriptor("clap:com.t.one");
  ASSERT_NE(one, nullptr);

  // A file copied in later appears only after a rescan.
  folder.add("two.clap", "com.t.two|Two|\n");
  // plugins() returns the list of the last scan and does not look at the folder again.
  EXPECT_EQ(names(ch::plugins()), (std::vector<std::string>{"One"}));
  EXPECT_EQ(ch::create_plugin("clap:com.t.two"), nullptr);
  EXPECT_EQ(names(ch::rescan()), (std::vector<std::string>{"One", "Two"}));
  EXPECT_NE(ch::create_plugin("clap:com.t.two"), nullptr);

  // A deleted file stays listed and usable (its library stays loaded) until
  // the next rescan; its descriptor outlives that.
  fs::remove(folder.path("one.clap"));
  EXPECT_NE(ch::create_plugin("clap:com.t.one"), nullptr);
  EXPECT_EQ(names(ch::rescan()), (std::vector<std::string>{"Two"}));
  logger().take();
  EXPECT_EQ(ch::create_plugin("clap:com.t.one"), nullptr);
  EXPECT_EQ(logger().take(), (std::vector<std::string>{"ostrel_clap_host: no CLAP plugin `clap:com.t.one`"}));
  // The plug-in can no longer be created, yet its descriptor is still found at the same address,
  // so references held elsewhere stay valid.
  EXPECT_EQ(ch::descriptor("clap:com.t.one"), one);
}

// The registry starts unscanned once per process, so this runs in a fresh one.
TEST(ClapRegistryDeathTest, NothingIsCachedBeforeTheFirstScan) {
  // This style starts the test program anew for the child instead of only forking, so scans made
  // by earlier tests are not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child collects its results in ok and reports them through exit code and stderr, since a
  // failed EXPECT inside it would not reach the parent.
  EXPECT_EXIT(
      {
        TempDir empty;
        ::setenv("HOME", (empty.path() / "home").c_str(), 1);
        ::setenv("CLAP_PATH", (empty.path() / "none").c_str(), 1);
        bool ok = !ch::cached_plugins().has_value();
        // Texts that are no CLAP ids do not scan.
        ok = ok && ch::descriptor("vst3:x") == nullptr && !ch::cached_plugins().has_value();
        ok = ok && ch::descriptor("clap:nothing") == nullptr;
        // No CLAP folder: an empty list that counts as scanned.
        ok = ok && ch::cached_plugins() == std::optional<std::vector<ch::ClapPluginInfo>>(std::vector<ch::ClapPluginInfo>{});
        std::fprintf(stderr, "%s", ok ? "as expected" : "unexpected");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "as expected");
}
