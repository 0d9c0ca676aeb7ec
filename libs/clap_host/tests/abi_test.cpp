// Our CLAP declarations against an independent ctypes transcription of the
// same records (tools/abi/clap_layout.py): sizes, alignments and offsets.
#include <gtest/gtest.h>

#include "ostrel/clap_host/abi_layout.hpp"
#include "ostrel/test_support/test_support.hpp"

namespace ostrel::clap_host::test {
namespace abi_test {
namespace {

TEST(ClapAbi, LayoutMatchesTheCtypesTranscription) {
  if (!ostrel::test::have_python_modules("ctypes")) OSTREL_SKIP_WITHOUT_ORACLE("/usr/bin/python3 with ctypes is missing");
  const auto r = ostrel::test::run(std::string(ostrel::test::kSystemPython) + " " + OSTREL_ABI_SCRIPT, true);
  ASSERT_TRUE(r.ok()) << r.out;
  const std::string ours = ffi::dump_layout();
  EXPECT_EQ(r.out, ours);
  // The event records whose sizes plug-ins check.
  for (const char* line : {"clap_event_param_value 56 8\n", "clap_event_note 40 8\n", "clap_event_midi 24 4\n",
                           "clap_event_transport 104 8\n"})
    EXPECT_NE(ours.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace abi_test
}  // namespace ostrel::clap_host::test
