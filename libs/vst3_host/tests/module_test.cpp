// Bundles on disk, module loading and the module list with its thread.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/vst3_host/module.hpp"
#include "ostrel/vst3_host/registry.hpp"
#include "vst3_fixtures.hpp"

namespace module_test {

namespace fs = std::filesystem;
using namespace ostrel::vst3_host;
using namespace ostrel::vst3_test;
using ostrel::test::TempDir;

namespace {
// Makes the parent folders too, because the bundle layouts below are several levels deep. The
// one-character content is no library: path lookups accept such a file, but dlopen refuses it,
// which the Junk.vst3 case uses.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ostrel::test::write_text(p, "x");
}

// The library of the bundle's module, without keeping a reference to it.
void* library_of(const fs::path& bundle) {
  // The shared pointer ends with this function, so the caller does not count as a user of the
  // module and shutdown() may unload it. A failed load gives null, which the callers check before
  // using the handle.
  auto module = module_thread_call(bundle);
  return module ? (*module)->library : nullptr;
}

// Looks the counter up anew at each call. The shutdown tests read it after the module has exited,
// so the library handle must still resolve symbols then.
int exit_calls(void* library) { return hook<int (*)()>(library, "test_exit_calls")(); }
}  // namespace

TEST(Vst3Bundles, LibraryLookupFollowsTheBundleLayout) {
  TempDir dir;
  const auto& d = dir.path();
  touch(d / "X.vst3");
  touch(d / "Synth.vst3/Contents/x86_64-linux/Synth.so");
  touch(d / "Synth.vst3/Contents/x86_64-linux/a.so");
  touch(d / "Other.vst3/Contents/x86_64-linux/Other.SO");
  // Neither library is named after the bundle, so the first by name is expected. b.so is created
  // before a.so to keep creation order from giving the same answer, and c.txt does not qualify.
  touch(d / "Pick.vst3/Contents/x86_64-linux/b.so");
  touch(d / "Pick.vst3/Contents/x86_64-linux/a.so");
  touch(d / "Pick.vst3/Contents/x86_64-linux/c.txt");
  // Only the last extension comes off the bundle's name: Acme.Synth.vst3 looks for Acme.Synth.so,
  // not Acme.so.
  touch(d / "Acme.Synth.vst3/Contents/x86_64-linux/Acme.Synth.so");
  fs::create_directories(d / "Empty.vst3/Contents/x86_64-linux");
  fs::create_directories(d / "Bare.vst3");
  fs::create_directories(d / "Linked.vst3/Contents/x86_64-linux");
  // The target is an existing regular file, so the refusal comes from z.so being a link and not
  // from a dangling target.
  fs::create_symlink(d / "Synth.vst3/Contents/x86_64-linux/a.so", d / "Linked.vst3/Contents/x86_64-linux/z.so");
  struct Case {
    fs::path bundle;
    std::optional<fs::path> library;
  } cases[] = {
      {d / "X.vst3", d / "X.vst3"},
      {d / "Synth.vst3", d / "Synth.vst3/Contents/x86_64-linux/Synth.so"},
      {d / "Other.vst3", d / "Other.vst3/Contents/x86_64-linux/Other.SO"},
      {d / "Pick.vst3", d / "Pick.vst3/Contents/x86_64-linux/a.so"},
      {d / "Acme.Synth.vst3", d / "Acme.Synth.vst3/Contents/x86_64-linux/Acme.Synth.so"},
      {d / "Empty.vst3", std::nullopt},
      {d / "Bare.vst3", std::nullopt},
      {d / "Linked.vst3", std::nullopt},  // links inside the code folder are not taken
      {d / "Missing.vst3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_library_path(c.bundle), c.library) << c.bundle;
}

TEST(Vst3Bundles, SearchFoldersThenVst3PathInOrder) {
  // The other tests of this program scan their own folder again later:
  // the variables get their values back.
  const char* home = std::getenv("HOME");
  const char* path = std::getenv("VST3_PATH");
  // getenv returns a pointer into the environment, which setenv may invalidate, so the values are
  // copied before the first change. An empty optional stands for an unset variable, which differs
  // from an empty one.
  const std::optional<std::string> old_home = home ? std::optional<std::string>(home) : std::nullopt;
  const std::optional<std::string> old_path = path ? std::optional<std::string>(path) : std::nullopt;
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("VST3_PATH", "/a/b::/c/d:", 1);
  // The folder under HOME comes first, then the two system folders, then the VST3_PATH entries in
  // their own order. The empty entries between the two colons and after the last one add nothing,
  // so two paths follow the three fixed ones.
  const std::vector<fs::path> want = {"/home/someone/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3", "/a/b", "/c/d"};
  EXPECT_EQ(vst3_search_paths(), want);
  ::unsetenv("VST3_PATH");
  EXPECT_EQ(vst3_search_paths().size(), 3u);
  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  if (old_path) ::setenv("VST3_PATH", old_path->c_str(), 1);
}

TEST(Vst3Bundles, WalkFindsBundlesAndSingleFilesButNotTheirInsides) {
  TempDir dir;
  make_bundle(dir.path() / "deep", "B", OSTREL_VST3_TEST_PLUGIN_FULL);
  touch(dir.path() / "A.vst3");
  touch(dir.path() / "notes.txt");
  const auto found = find_vst3_bundles({dir.path()});
  const std::vector<fs::path> want = {dir.path() / "A.vst3", dir.path() / "deep/B.vst3"};
  EXPECT_EQ(found, want);
}

TEST(Vst3Modules, LoadFailuresNameTheBundleAndTheReason) {
  // Has to come before the loads: from the thread marked as main a module loads directly, without
  // the module thread.
  name_main_thread();
  TempDir dir;
  fs::create_directories(dir.path() / "Nothing.vst3/Contents");
  // Other tests of this program may have left modules in the list, so the check at the end
  // compares with this count instead of zero.
  const std::size_t listed = loaded_module_count();
  struct Case {
    fs::path bundle;
    std::string reason;  // the start of the message
  } cases[] = {
      {dir.path() / "Nothing.vst3", "no loadable binary"},
      {make_bundle(dir.path(), "Entry", OSTREL_VST3_TEST_PLUGIN_ENTRY_FAILS), "ModuleEntry failed"},
      {make_bundle(dir.path(), "NoFactory", OSTREL_VST3_TEST_PLUGIN_NO_FACTORY), "not a VST3 plugin: dlsym failed"},
      {make_bundle(dir.path(), "Null", OSTREL_VST3_TEST_PLUGIN_NULL_FACTORY), "GetPluginFactory returned null"},
      {dir.path() / "Junk.vst3", "dlopen failed"},
  };
  touch(dir.path() / "Junk.vst3");
  for (const auto& c : cases) {
    auto m = module_thread_call(c.bundle);
    ASSERT_FALSE(m) << c.bundle;
    EXPECT_EQ(m.error().kind, Vst3Error::Kind::Load);
    const std::string text = m.error().text();
    // Each case gives just the start of the reason, so the message is cut to that length and
    // detail after it may vary. A message shorter than the expected head is compared whole and
    // fails.
    const std::string head = "cannot load VST3 plugin " + c.bundle.string() + ": " + c.reason;
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
  }
  EXPECT_EQ(loaded_module_count(), listed) << "failed loads are not listed";
}

TEST(Vst3Modules, OneModulePerBundleWhateverTheSpelling) {
  name_main_thread();
  TempDir dir;
  const auto bundle = make_bundle(dir.path(), "Test", OSTREL_VST3_TEST_PLUGIN_FULL);
  auto a = module_thread_call(bundle);
  ASSERT_TRUE(a) << a.error().text();
  for (const std::string& spelling : {bundle.string() + "/", dir.path().string() + "//Test.vst3",
                                      dir.path().string() + "/./Test.vst3//"}) {
    auto b = module_thread_call(spelling);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->get(), a->get()) << spelling;
  }
  EXPECT_EQ(hook<int (*)()>((*a)->library, "test_entry_calls")(), 1);
  EXPECT_EQ(hook<int (*)()>((*a)->library, "test_context_run_loop")(), 1) << "the factory's host context answers IRunLoop";
  EXPECT_FALSE((*a)->loaded_on_module_thread);

  // Mend: only "/" separates here; a backslash belongs to the name, so
  // "Sub\Test.vst3" is not "Sub/Test.vst3".
  const auto nested = make_bundle(dir.path() / "Sub", "Test", OSTREL_VST3_TEST_PLUGIN_FULL);
  const auto flat = make_bundle(dir.path(), "Sub\\Test", OSTREL_VST3_TEST_PLUGIN_FACTORY1);
  auto n = module_thread_call(nested);
  auto f = module_thread_call(flat);
  ASSERT_TRUE(n && f);
  EXPECT_NE(n->get(), f->get());
  // dlopen returns the same handle for a file that is already open, so different handles show that
  // each bundle opened its own library.
  EXPECT_NE((*n)->library, (*f)->library);
}

TEST(Vst3Modules, OtherThreadsLoadOnTheModuleThread) {
  TempDir dir;
  const std::size_t before = loaded_module_count();
  const auto one = make_bundle(dir.path(), "One", OSTREL_VST3_TEST_PLUGIN_FULL);
  const auto two = make_bundle(dir.path(), "Two", OSTREL_VST3_TEST_PLUGIN_FULL);
  std::shared_ptr<Vst3Module> a, b;
  std::thread([&] {
    ostrel::platform::set_current_thread_name("worker");
    // A failed load becomes null here and is asserted after the join, since ASSERT_TRUE inside the
    // lambda would only leave the lambda.
    a = module_thread_call(one).value_or(nullptr);
    b = module_thread_call(two).value_or(nullptr);
  }).join();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->loaded_on_module_thread);
  EXPECT_TRUE(module_thread_started());
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(loaded_module_count(), before + 2);
}

TEST(Vst3ModulesDeathTest, ShutdownUnloadsWhatNothingUsesOnce) {
  // Runs in its own process because shutdown() is final: bundles it unloaded are refused
  // afterwards, which would break the other tests. The list and the module thread also have to
  // start untouched. The lambda returns the collected failures, empty when all checks hold.
  in_fresh_process([] {
    std::string wrong;
    auto expect = [&](bool ok, const char* what) {
      if (!ok) wrong += std::string(what) + "; ";
    };
    name_main_thread();
    TempDir dir;
    const auto main_one = make_bundle(dir.path(), "MainOne", OSTREL_VST3_TEST_PLUGIN_FULL);
    const auto held = make_bundle(dir.path(), "Held", OSTREL_VST3_TEST_PLUGIN_FULL);
    const auto background = make_bundle(dir.path(), "Background", OSTREL_VST3_TEST_PLUGIN_FULL);
    void* main_lib = library_of(main_one);
    // Unlike library_of(), this keeps the shared pointer, so Held counts as in use during
    // shutdown().
    auto held_module = module_thread_call(held);
    if (main_lib == nullptr || !held_module) return std::string("the main thread's modules did not load");
    expect(!module_thread_started(), "main-thread loads never start the module thread");
    void* bg_lib = nullptr;
    std::thread([&] { bg_lib = library_of(background); }).join();
    if (bg_lib == nullptr) return std::string("the background module did not load");

    shutdown();
    expect(exit_calls(main_lib) == 1, "the main thread's module exits");
    expect(exit_calls(bg_lib) == 1, "the module thread unloads its own modules");
    expect(exit_calls((*held_module)->library) == 0, "a module an instance still uses stays");
    expect(loaded_module_count() == 1, "only the used module stays listed");

    auto again = module_thread_call(held);
    expect(again && again->get() == held_module->get(), "a kept module is still handed out");
    auto gone = module_thread_call(main_one);
    expect(!gone && gone.error().message == "plugin hosting has shut down", "an unloaded module is refused");

    shutdown();  // the exit handler's second run does nothing
    expect(exit_calls(main_lib) == 1, "the second shutdown does nothing");
    return wrong;
  });
}

TEST(Vst3ModulesDeathTest, ShutdownOffTheMainThreadLeavesMainThreadModules) {
  in_fresh_process([] {
    name_main_thread();
    TempDir dir;
    void* lib = library_of(make_bundle(dir.path(), "M", OSTREL_VST3_TEST_PLUGIN_FULL));
    if (lib == nullptr) return std::string("the module did not load");
    // Main-thread modules may exit only on the main thread, so a shutdown run elsewhere has to
    // skip them: no exit call, and the list entry stays.
    std::thread([] { shutdown(); }).join();
    std::string wrong;
    if (exit_calls(lib) != 0) wrong += "a main-thread module exited off the main thread; ";
    if (loaded_module_count() != 1) wrong += "the main-thread module left the list; ";
    return wrong;
  });
}

TEST(Vst3Modules, FactoryClassesFallBackToTheFactoryVendor) {
  name_main_thread();
  TempDir dir;
  auto full = module_thread_call(make_bundle(dir.path(), "Full", OSTREL_VST3_TEST_PLUGIN_FULL));
  auto basic = module_thread_call(make_bundle(dir.path(), "Basic", OSTREL_VST3_TEST_PLUGIN_FACTORY1));
  ASSERT_TRUE(full && basic);
  const auto rich = read_factory_classes(**full);
  ASSERT_EQ(rich.size(), 6u);
  EXPECT_EQ(rich[0].name, "Test Gain");
  EXPECT_EQ(rich[0].vendor, "Ostrel Tests") << "empty class vendor";
  EXPECT_EQ(rich[2].vendor, "Ostrel Tests") << "blank class vendor";
  EXPECT_EQ(rich[3].vendor, "Synth Maker");
  EXPECT_EQ(rich[3].version, "1.2.3");
  EXPECT_EQ(rich[3].sdk_version, "VST 3.7");
  EXPECT_EQ(rich[3].sub_categories, "Instrument|Synth");
  const auto plain = read_factory_classes(**basic);
  ASSERT_EQ(plain.size(), 6u);
  // The first factory interface reports no vendor, version or sub-categories for a class. Entry 3,
  // Synth Maker in the full build, therefore falls back to the factory vendor, and the other two
  // fields stay empty.
  EXPECT_EQ(plain[3].vendor, "Ostrel Tests");
  EXPECT_EQ(plain[3].version, "");
  EXPECT_EQ(plain[3].sub_categories, "");
}
}  // namespace module_test
