// Id lists read from command parameters.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/engine/id_sets.hpp"

namespace id_sets_test {

using namespace ostrel::engine;

TEST(IdSets, ClipClearParameters) {
  // Folds the three outcomes into one string: the error text, "absent" when the key is not there,
  // otherwise each id followed by a comma. An empty list therefore reads as "" and stays distinct
  // from "absent".
  auto read = [](std::string_view params, std::string_view key) -> std::string {
    auto r = id_set_param(Json::parse(params), "clip.clear", key);
    if (!r) return r.error().text();
    if (!*r) return "absent";
    std::string out;
    for (auto id : **r) out += std::to_string(id) + ",";
    return out;
  };
  EXPECT_EQ(read(R"({"clips":[7,3,7]})", "clips"), "3,7,");
  EXPECT_EQ(read(R"({"clips":[]})", "clips"), "");
  // 2^64 - 1 is the largest u64; it comes back exact only if ids never pass through a double or a
  // signed type.
  EXPECT_EQ(read(R"({"clips":[18446744073709551615]})", "clips"), "18446744073709551615,");
  EXPECT_EQ(read(R"({"sources":[1]})", "clips"), "absent");
  // 1.0 is refused although it is whole, and an explicit null is an error, unlike a missing key.
  for (const char* bad : {"[1.0]", "[-1]", R"(["1"])", "[null]", "[[1]]", R"([{"id":1}])", "null", "5"}) {
    EXPECT_EQ(read(std::string(R"({"clips":)") + bad + "}", "clips"),
              "bad parameters for `clip.clear`: `clips` must be an array of ids")
        << bad;
    EXPECT_EQ(read(std::string(R"({"sources":)") + bad + "}", "sources"),
              "bad parameters for `clip.clear`: `sources` must be an array of ids")
        << bad;
  }
  // The reader itself keeps the first element's error.
  const Json elements = Json::parse(R"([1, 2.5, -1])");
  // 1 is accepted, so 2.5 is the first failure and -1 goes unreported.
  EXPECT_EQ(ids_from_json_array(elements.get_ref<const Json::array_t&>()).error().display(),
            "invalid type: floating point `2.5`, expected u64");
}
}  // namespace id_sets_test
