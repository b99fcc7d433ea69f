#pragma once
// The start every Vulkan user here shares: the loader opened at run time, an
// instance, the chosen physical device and queue family, and a logical device
// with its one queue. The process-wide device and the game window's presenter
// each make their own, in the steps below, with what they ask of each step;
// the window makes its surface between the instance and the device choice.

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-gfx/vk_result.h"
#include "qv-platform/shared_library.h"

namespace qv::gfx {

struct VulkanBase {
  // Kept first so that it is released last, after every object made from it.
  std::shared_ptr<platform::SharedLibrary> loader;
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;

  VkInstance instance = VK_NULL_HANDLE;
  PFN_vkDestroyInstance vkDestroyInstance = nullptr;
  PFN_vkEnumeratePhysicalDevices vkEnumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties vkGetPhysicalDeviceQueueFamilyProperties = nullptr;
  PFN_vkCreateDevice vkCreateDevice = nullptr;
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;

  // The chosen physical device.
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  uint32_t family = 0;       // the queue family the device's one queue comes from
  uint32_t device_type = 0;  // VkPhysicalDeviceType
  uint32_t api_version = 0;  // VkPhysicalDeviceProperties::apiVersion

  VkDevice device = VK_NULL_HANDLE;
  PFN_vkDestroyDevice vkDestroyDevice = nullptr;
  PFN_vkDeviceWaitIdle vkDeviceWaitIdle = nullptr;
  VkQueue queue = VK_NULL_HANDLE;

  VulkanBase() = default;
  VulkanBase(const VulkanBase&) = delete;
  VulkanBase& operator=(const VulkanBase&) = delete;
  // Waits for the device, then destroys it and the instance. Objects made
  // from either (a surface, a swap chain) must be gone by then.
  ~VulkanBase();

  template <typename Fn>
  Fn instance_proc(const char* name) const {
    return reinterpret_cast<Fn>(vkGetInstanceProcAddr(instance, name));
  }
  template <typename Fn>
  Fn device_proc(const char* name) const {
    return reinterpret_cast<Fn>(vkGetDeviceProcAddr(device, name));
  }
};

// Count, then fill, again while the fill reports VK_INCOMPLETE; a failure
// reads as its result text.
template <typename T, typename Query>
Result<std::vector<T>> enumerate(Query&& query) {
  std::vector<T> items;
  VkResult r;
  do {
    uint32_t count = 0;
    r = query(&count, static_cast<T*>(nullptr));
    if (r != VK_SUCCESS) return fail("{}", vk_result_text(r));
    items.resize(count);
    r = query(&count, items.data());
    items.resize(count);
  } while (r == VK_INCOMPLETE);
  if (r != VK_SUCCESS) return fail("{}", vk_result_text(r));
  return items;
}

// The file name of the system's Vulkan loader.
const char* vulkan_loader_name();

// Opens the loader and finds vkGetInstanceProcAddr in it.
Result<void> open_loader(VulkanBase& base);

// A Vulkan 1.3 instance with these extensions. Failures read
// "<failure>: <result text>".
struct InstanceWanted {
  std::span<const char* const> extensions;
  std::string_view failure;
};
Result<void> create_instance(VulkanBase& base, const InstanceWanted& wanted);

// Which physical device to use: among the Vulkan 1.3 devices, those with a
// queue family that fits (the first such family is the one used); of them the
// first of the highest rank by type, or simply the first found.
struct DeviceWanted {
  std::function<bool(VkPhysicalDevice, uint32_t family, const VkQueueFamilyProperties&)> family_fits;
  bool rank_by_type = false;
  std::string_view none_found;  // the failure text when no device fits
};
Result<void> choose_physical_device(VulkanBase& base, const DeviceWanted& wanted);

// The logical device on the chosen family with one queue, these extensions
// and `features` as its create info's pNext chain. Failures read
// "<failure>: <result text>".
struct LogicalDeviceWanted {
  std::span<const char* const> extensions;
  const void* features = nullptr;
  std::string_view failure;
};
Result<void> create_logical_device(VulkanBase& base, const LogicalDeviceWanted& wanted);

// The rank by which a candidate physical device replaces the chosen one:
// discrete above integrated above every other type.
int device_type_rank(uint32_t device_type);

// Which of the candidates' device types is chosen: the first of the highest
// rank; none for no candidate.
std::optional<size_t> choose_ranked(std::span<const uint32_t> device_types);

}  // namespace qv::gfx
