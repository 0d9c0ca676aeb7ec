// Loading libraries, listing their plug-ins, creating and tearing down
// instances, over the test plug-ins.
#include <filesystem>

#include <gtest/gtest.h>

#include "clap_fixture.hpp"
#include "ostrel/clap_host/clap_host.hpp"
#include "ostrel/clap_host/lib.hpp"

namespace ostrel::clap_host::test {
namespace lib_test {
namespace {

// Takes real test libraries from load to teardown and compares the results with the calls the
// libraries themselves counted in their Probe. Loading comes first, then descriptors are listed or
// an instance is created from the loaded library, and errors come back as ClapError values with a
// kind, a subject and a message. Tests work on fresh copies because a module's counters and the
// library cache would otherwise carry over from one test to the next. A probe can be read just as
// long as its module stays loaded, which decides the order of several steps below.
TEST(ClapLibrary, LoadFailuresGiveTheirReasons) {
  struct Case {
    std::string library;  // built test library, or "" for a file made here
    std::string message;  // exact, or the prefix when it ends in "*"
  };
  const Case cases[] = {
      {"entry-version0", "unsupported CLAP version 0.7"},
      {"entry-no-init", "incomplete clap_entry"},
      {"entry-init-fails", "clap_entry.init failed"},
      {"entry-no-factory", "no plugin factory"},
      {"entry-no-symbol", "not a CLAP plugin: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    const std::string path = PluginFolder::shared().fresh_copy(c.library);
    auto lib = load_clap_library(path);
    // Stops here on an unexpected success, because the lines below read error().
    ASSERT_FALSE(lib.has_value());
    EXPECT_EQ(lib.error().kind, ClapError::Kind::Load);
    EXPECT_EQ(lib.error().subject, path);
    // With a final star, rfind from position 0 can match at the very start and nowhere else, so it
    // acts as a prefix test. Here the 19 characters before the star are compared and the rest is
    // left open.
    if (c.message.back() == '*') EXPECT_EQ(lib.error().message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << lib.error().message;
    else EXPECT_EQ(lib.error().message, c.message);
    // A failed load leaves the module unloaded and the cache without it.
    EXPECT_EQ(probe_of(path), nullptr);
  }

  ostrel::test::TempDir dir;
  ostrel::test::write_text(dir / "text.clap", "not a library");
  auto text = load_clap_library((dir / "text.clap").string());
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().message.find("text.clap"), std::string::npos) << text.error().message;  // dlerror's text
  // A path with nothing there gets a fixed text instead of the system loader's message.
  EXPECT_EQ(load_clap_library((dir / "missing.clap").string()).error().message, "no loadable binary");
  // The length 8 is given because a plain C string would end at the zero after the first letter.
  EXPECT_EQ(load_clap_library(std::string("a\0b.clap", 8)).error().message, "interior zero element in parameter");
  EXPECT_EQ(ClapError::load("/x.clap", "no loadable binary").to_string(),
            "cannot load CLAP plugin /x.clap: no loadable binary");
}

TEST(ClapLibrary, DeinitRunsOnlyAfterASuccessfulInit) {
  // get_factory gives null: deinit runs before the error; init fails: it does not.
  const std::string no_factory = PluginFolder::shared().fresh_copy("entry-no-factory");
  // Separate copies give the two failures separate counters.
  const std::string init_fails = PluginFolder::shared().fresh_copy("entry-init-fails");
  // Keep the modules loaded across the failed loads to read their probes.
  void* a = ::dlopen(no_factory.c_str(), RTLD_NOW);
  // This extra handle keeps the module mapped after the failed load lets go of it. Without it
  // probe_of would give null, as in the failure test above.
  void* b = ::dlopen(init_fails.c_str(), RTLD_NOW);
  ASSERT_TRUE(load_clap_library(no_factory).error().message == "no plugin factory");
  ASSERT_TRUE(load_clap_library(init_fails).error().message == "clap_entry.init failed");
  EXPECT_EQ(probe_of(no_factory)->entry_init, 1);
  EXPECT_EQ(probe_of(no_factory)->entry_deinit, 1);
  // init was really called here, so the zero below comes from deinit being skipped and not from a
  // load that stopped earlier.
  EXPECT_EQ(probe_of(init_fails)->entry_init, 1);
  EXPECT_EQ(probe_of(init_fails)->entry_deinit, 0);
  ::dlclose(a);
  ::dlclose(b);
}

TEST(ClapLibrary, CacheKeysPathsComponentByComponent) {
  const std::string path = PluginFolder::shared().fresh_copy("gain");
  auto first = load_clap_library(path);
  ASSERT_TRUE(first.has_value());
  const std::filesystem::path p(path);
  // Spells /dir/x.clap as /dir//./x.clap, which names the same file with different text.
  const std::string respelled = p.parent_path().string() + "//./" + p.filename().string();
  auto second = load_clap_library(respelled);
  ASSERT_TRUE(second.has_value());
  // Both loads share one library object, and first is still held while the second is made.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(probe_of(path)->entry_init, 1);

  // Doubled slashes, inner dots and a trailing slash drop out of the key.
  EXPECT_EQ(library_cache_key("/a//b/./c/"), "/a/b/c");
  // A leading dot is kept, so the key of a relative path still starts with it.
  EXPECT_EQ(library_cache_key("./a/b"), "./a/b");
  EXPECT_NE(library_cache_key("/A/b"), library_cache_key("/a/b"));
}

TEST(ClapLibrary, ListsDescriptorsWithinLimits) {
  const Loaded many = load_fresh("entry-many");
  const auto list = list_clap_descriptors(*many.library);
  // 5000 offered, the first 1024 read, the one with an empty id skipped.
  ASSERT_EQ(list.size(), 1023u);
  // The feature list is cut at 64 entries, numbered from 0, so the last one kept is feature-63.
  EXPECT_EQ(list[0].features.size(), 64u);
  EXPECT_EQ(list[0].features[63], "feature-63");
  EXPECT_EQ(list[1].name, "ostrel.test.many.1");  // no name: listed under its id
  EXPECT_EQ(list[1].vendor, "");
  // Shows which entry was skipped: number 2 has the empty id, so index 2 of the list holds number
  // 3.
  EXPECT_EQ(list[2].id, "ostrel.test.many.3");

  const Loaded gain = load_fresh("gain");
  const auto g = list_clap_descriptors(*gain.library);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], (ClapDescriptorInfo{"ostrel.test.gain", "Test Gain", "Ostrel tests", "1.0.0",
                                      "gain with 64 samples of latency", {"audio-effect", "utility"}}));
}

TEST(ClapInstance, CreationFailuresAndTheHostRecord) {
  const Loaded odd = load_fresh("misbehave");
  struct Case {
    std::string id;
    std::string message;
  };
  for (const Case& c : {Case{"ostrel.test.null-create", "factory returned no instance"},
                        Case{"ostrel.test.not-there", "factory returned no instance"},
                        Case{std::string("ostrel.test\0x", 13), "id contains NUL"},
                        Case{"ostrel.test.init-fails", "plugin init failed"}}) {
    auto inst = create_clap_instance(odd.library, c.id);
    ASSERT_FALSE(inst.has_value()) << c.id;
    EXPECT_EQ(inst.error().kind, ClapError::Kind::Create);
    EXPECT_EQ(inst.error().message, c.message);
    EXPECT_EQ(inst.error().subject, c.id);
  }
  // A failed init still destroys the plug-in.
  EXPECT_EQ(odd.probe->init, 1);
  // Of the four ids, one got as far as a plug-in's init, so a single init is matched by a single
  // destroy.
  EXPECT_EQ(odd.probe->destroy, 1);

  ClapInstance inst = make_instance(odd, "ostrel.test.mono");
  ASSERT_NE(inst.plugin, nullptr);
  const ffi::clap_host* host = odd.probe->host;
  // The instance was returned by value, yet the plug-in still holds the right address: the record
  // is owned through a pointer and does not move with the instance.
  EXPECT_EQ(host, inst.host.get());
  EXPECT_EQ(std::string(host->name), "Ostrel");
  EXPECT_EQ(std::string(host->vendor), "Ostrel contributors");
  EXPECT_EQ(std::string(host->version), "0.1.0");
  EXPECT_EQ(host->clap_version.major, 1u);
  EXPECT_EQ(host->clap_version.minor, 2u);
  EXPECT_EQ(host->clap_version.revision, 2u);
  // The callbacks find their state through this pointer, so it too must keep its address.
  EXPECT_EQ(host->host_data, inst.host_state.get());
  EXPECT_TRUE(inst.editor->alive);
  EXPECT_FALSE(inst.active);
  EXPECT_NE(inst.audio_ports, nullptr);
  // An extension the plug-in does not offer stays null, and code that uses it has to check first.
  EXPECT_EQ(inst.params, nullptr);
}

TEST(ClapInstance, TeardownOrderWithAnOpenEditor) {
  // Editor, then our window, then stop, deactivate, destroy.
  struct Window final : EditorHostWindow {
    Probe* probe;
    explicit Window(Probe* p) : probe(p) {}
    // Writes into the same order string as the plug-in's own calls, which places the window's end
    // among them.
    ~Window() override { probe->note('W'); }
    unsigned long native_handle() const override { return 0; }
    bool visible() const override { return true; }
    void show() override {}
    void resize(std::uint32_t, std::uint32_t) override {}
  };
  Hosted h = host_plugin("editor", "ostrel.test.editor");
  Probe* probe = h.lib.probe;
  // The factory is a process-wide setting and has to be in place before open_editor asks for a
  // window.
  set_editor_window_factory([probe](std::string_view, std::uint32_t, std::uint32_t) {
    return tl::expected<std::unique_ptr<EditorHostWindow>, std::string>(std::make_unique<Window>(probe));
  });
  ASSERT_TRUE(h.plugin->open_editor().has_value());
  Channels ch(2, 16);
  // One block starts processing, so that teardown has something to stop.
  h.plugin->process(ch.buffers(), 16);
  auto state = h.plugin->state_handle();  // none: no clap.state
  EXPECT_EQ(state, nullptr);
  auto ui = h.plugin->ui_handle();
  ASSERT_NE(ui, nullptr);
  // Destroys the plug-in but not h.lib, so the module stays loaded and its probe can still be
  // read.
  h.plugin.reset();
  // The plug-in's editor goes before the window it is embedded in, and stop and deactivate go
  // before destroy, as CLAP requires.
  EXPECT_STREQ(probe->order, "GWSDX");
  // The handle outlives the instance and no longer reaches the plug-in.
  EXPECT_FALSE(ui->editor_open());
  EXPECT_EQ(ui->open_editor("x").error(), "this plugin has no editor");
  EXPECT_TRUE(ui->take_param_changes().empty());
  // The lambda holds a pointer into this test's library, so it must not stay installed after the
  // test.
  set_editor_window_factory(x11_editor_window_factory());
}

}  // namespace
}  // namespace lib_test
}  // namespace ostrel::clap_host::test
