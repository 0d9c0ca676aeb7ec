// Test libraries whose entry is wrong in one way each; the variant is chosen
// when the library is built (OSTREL_BAD_ENTRY).
#include <cstring>
#include <string>
#include <vector>

#include "test_plugin.hpp"

using namespace ostrel::clap_test;

// The library exports clap_entry as a constant whose version, init pointer and factory answer are
// picked by comparing OSTREL_BAD_ENTRY with these numbers. No comparison names OSTREL_MANY, so
// that build gets a working entry. Its factory lists 5000 descriptors, built on first use, and
// returns null for each create. Calls to init and deinit are counted in g_probe.
#define OSTREL_VERSION0 1
#define OSTREL_NO_INIT 2
#define OSTREL_INIT_FAILS 3
#define OSTREL_NO_FACTORY 4
#define OSTREL_NO_SYMBOL 5
#define OSTREL_MANY 6

namespace {

// 5000 descriptors; the first has 70 features, the second no name, the
// third an empty id.
struct Many {
  std::vector<std::string> ids;
  std::vector<std::string> features;
  std::vector<const char*> feature_ptrs;
  std::vector<clap_plugin_descriptor> descriptors;
  Many() {
    for (int i = 0; i < 70; ++i) features.push_back("feature-" + std::to_string(i));
    for (auto& f : features) feature_ptrs.push_back(f.c_str());
    feature_ptrs.push_back(nullptr);
    for (int i = 0; i < 5000; ++i) ids.push_back("ostrel.test.many." + std::to_string(i));
    // ids must be full before this loop, because a growing vector moves its strings and would
    // leave the c_str pointers dangling.
    for (int i = 0; i < 5000; ++i)
      descriptors.push_back({CLAP_VERSION_1_2_2, ids[i].c_str(), i == 1 ? nullptr : "Many", nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, i == 0 ? feature_ptrs.data() : nullptr});
    descriptors[2].id = "";
  }
};
Many& many() {
  static Many m;
  return m;
}

// The attribute is needed because the OSTREL_NO_SYMBOL build compiles out clap_entry, the only
// user of these definitions.
[[maybe_unused]] const clap_plugin_factory kFactory{
    [](const clap_plugin_factory*) -> std::uint32_t { return 5000; },
    [](const clap_plugin_factory*, std::uint32_t i) -> const clap_plugin_descriptor* {
      return i < 5000 ? &many().descriptors[i] : nullptr;
    },
    [](const clap_plugin_factory*, const clap_host*, const char*) -> const clap_plugin* { return nullptr; }};

// The call is counted before the result is known, so a failed init shows up too.
[[maybe_unused]] bool entry_init(const char*) {
  g_probe.entry_init++;
  return OSTREL_BAD_ENTRY != OSTREL_INIT_FAILS;
}
[[maybe_unused]] void entry_deinit() { g_probe.entry_deinit++; }
[[maybe_unused]] const void* entry_factory(const char* id) {
  if (OSTREL_BAD_ENTRY == OSTREL_NO_FACTORY) return nullptr;
  return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;
}

}  // namespace

OSTREL_TEST_PROBE_EXPORT

#if OSTREL_BAD_ENTRY != OSTREL_NO_SYMBOL
extern "C" __attribute__((visibility("default"))) const clap_plugin_entry clap_entry{
    // CLAP's compatibility check wants a major version of at least 1, so 0.7.0 is refused while
    // 1.9.3 passes.
    OSTREL_BAD_ENTRY == OSTREL_VERSION0 ? clap_version{0, 7, 0} : clap_version{1, 9, 3},
    OSTREL_BAD_ENTRY == OSTREL_NO_INIT ? nullptr : entry_init, entry_deinit, entry_factory};
#endif
