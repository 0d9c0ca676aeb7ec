/*
 * Prints the size, alignment and field offsets this build gives the CLAP records in the layout
 * list, as text with one line per record or field.
 */
#include "ostrel/clap_host/abi_layout.hpp"

#include <fmt/format.h>

namespace ostrel::clap_host::ffi {

std::string dump_layout() {
  std::string out;
#define OSTREL_CLAP_DUMP_RECORD(rec, sz, al) out += fmt::format("{} {} {}\n", #rec, sizeof(rec), alignof(rec));
#define OSTREL_CLAP_DUMP_FIELD(rec, field, off) out += fmt::format("{}.{} {}\n", #rec, #field, offsetof(rec, field));
  OSTREL_CLAP_LAYOUT(OSTREL_CLAP_DUMP_RECORD, OSTREL_CLAP_DUMP_FIELD)
#undef OSTREL_CLAP_DUMP_RECORD
#undef OSTREL_CLAP_DUMP_FIELD
  return out;
}

}  // namespace ostrel::clap_host::ffi
