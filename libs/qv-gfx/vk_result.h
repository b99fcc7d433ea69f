#pragma once
// How Vulkan's result codes read in failure texts.

#include <cstdint>
#include <string>

namespace qv::gfx {

// The registry's description for the core codes -13 to 5, the enumerant name
// without "VK_" for other known codes, the signed number otherwise.
std::string vk_result_text(int32_t result);

}  // namespace qv::gfx
