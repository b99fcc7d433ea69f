// Result texts and the device ranking; the device itself is the vulkan tests'.

#include <gtest/gtest.h>

#include "qv-gfx/present.h"

namespace qv::gfx {
namespace {

TEST(VkResultText, CoreCodesReadAsDescriptionsOthersByNameOrNumber) {
  const std::pair<int32_t, std::string_view> cases[] = {
      {-1, "A host memory allocation has failed"},
      {5, "A return array was too small for the result"},
      {-9, "The requested version of Vulkan is not supported by the driver or is otherwise incompatible for "
           "implementation-specific reasons"},
      {-1000001004, "ERROR_OUT_OF_DATE_KHR"},
      {1000001003, "SUBOPTIMAL_KHR"},
      {-14, "-14"},
      {6, "6"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(vk_result_text(code), text) << code;
  for (int32_t code = -13; code <= 5; ++code) EXPECT_FALSE(vk_result_text(code).starts_with("ERROR_")) << code;
}

TEST(DeviceTypeRank, DiscreteBeatsIntegratedBeatsTheRest) {
  EXPECT_GT(device_type_rank(2), device_type_rank(1));  // discrete, integrated
  for (uint32_t other : {0u, 3u, 4u}) EXPECT_GT(device_type_rank(1), device_type_rank(other));
  EXPECT_EQ(device_type_rank(3), device_type_rank(4));  // virtual and CPU rank alike
}

}  // namespace
}  // namespace qv::gfx
