// Result texts: the registry's words for the core codes, enumerant names for the rest.

#include "qv-gfx/vk_result.h"

#include <fmt/format.h>

#include <array>

namespace qv::gfx {

namespace {

// Turns a result code into text by searching two constant tables in turn and, when neither has the
// code, by printing the number. The search is linear, so the rows may stand in any order. No code
// appears twice, within a table or across both, so which table comes first does not change the
// answer. Every input gives a text, success included, and callers need no failure path.
struct ResultText {
  int32_t code;
  // A string literal, so the pointer stays valid for the whole run. The array sizes must match
  // their rows: one row too many does not compile, while a spare place would become code 0 with a
  // null text.
  const char* text;
};

// The core codes read as the registry describes them.
constexpr std::array<ResultText, 19> kCoreResults{{
    {-13, "An unknown error has occurred, due to an implementation or application bug"},
    {-12, "A requested pool allocation has failed due to fragmentation of the pool's memory"},
    {-11, "Requested format is not supported on this device"},
    {-10, "Too many objects of the type have already been created"},
    {-9, "Unable to find a Vulkan driver"},
    {-8, "Requested feature is not available on this device"},
    {-7, "Extension specified does not exist"},
    {-6, "Layer specified does not exist"},
    {-5, "Mapping of a memory object has failed"},
    {-4, "The logical device has been lost"},
    {-3, "Initialization of an object has failed"},
    {-2, "A device memory allocation has failed"},
    {-1, "A host memory allocation has failed"},
    {0, "Command completed successfully"},
    {1, "A fence or query has not yet completed"},
    {2, "A wait operation has not completed in the specified time"},
    {3, "An event is signaled"},
    {4, "An event is unsignaled"},
    {5, "A return array was too small for the result"},
}};

// Every other code the registry knows, by enumerant name without "VK_"; the
// last two come from later registries than the headers here.
constexpr std::array<ResultText, 28> kNamedResults{{
    {-1000338000, "ERROR_COMPRESSION_EXHAUSTED_EXT"},
    {-1000257000, "ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS"},
    {-1000255000, "ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT"},
    {-1000174001, "ERROR_NOT_PERMITTED_KHR"},
    {-1000161000, "ERROR_FRAGMENTATION"},
    {-1000158000, "ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT"},
    {-1000072003, "ERROR_INVALID_EXTERNAL_HANDLE"},
    {-1000069000, "ERROR_OUT_OF_POOL_MEMORY"},
    {-1000023005, "ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR"},
    {-1000023004, "ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR"},
    {-1000023003, "ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR"},
    {-1000023002, "ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR"},
    {-1000023001, "ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR"},
    {-1000023000, "ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR"},
    {-1000012000, "ERROR_INVALID_SHADER_NV"},
    {-1000011001, "ERROR_VALIDATION_FAILED_EXT"},
    {-1000003001, "ERROR_INCOMPATIBLE_DISPLAY_KHR"},
    {-1000001004, "ERROR_OUT_OF_DATE_KHR"},
    {-1000000001, "ERROR_NATIVE_WINDOW_IN_USE_KHR"},
    {-1000000000, "ERROR_SURFACE_LOST_KHR"},
    {1000001003, "SUBOPTIMAL_KHR"},
    {1000268000, "THREAD_IDLE_KHR"},
    {1000268001, "THREAD_DONE_KHR"},
    {1000268002, "OPERATION_DEFERRED_KHR"},
    {1000268003, "OPERATION_NOT_DEFERRED_KHR"},
    {1000297000, "PIPELINE_COMPILE_REQUIRED"},
    {-1000299000, "ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR"},
    {1000482000, "INCOMPATIBLE_SHADER_BINARY_EXT"},
}};

}  // namespace

// The text is copied into the returned string. For example, -4 is found among the core codes,
// -1000001004 only in the second table, and -14 in neither, so it reads "-14".
std::string vk_result_text(int32_t result) {
  for (const auto& row : kCoreResults)
    if (row.code == result) return row.text;
  // Only codes outside -13 to 5 get this far, as the core table covers that range without a gap.
  for (const auto& row : kNamedResults)
    if (row.code == result) return row.text;
  return fmt::format("{}", result);
}

}  // namespace qv::gfx
