// The process-wide Vulkan device.
//
// Sections: making the device (the shared start with a ranked choice, then the
// facts it reports); the slot.

#include "qv-gfx/device.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "qv-core/utf8.h"
#include "qv-gfx/vulkan_base.h"

namespace qv::gfx {

// Builds the process's Vulkan device and hands out shared references to it. vulkan_device takes
// the lock, returns the slot's device if there is one and otherwise calls create_vulkan_device.
// That passes one VulkanBase through opening the loader, creating the instance, choosing a
// physical device and creating the logical one, in that order because each step needs what the one
// before left in it. The finished base then moves into a VulkanDevice, whose fields are filled
// from the driver's answers.
VulkanDevice::VulkanDevice(std::unique_ptr<VulkanBase> base) : base_(std::move(base)) {}
VulkanDevice::~VulkanDevice() = default;

// ---- Making the device -------------------------------------------------------------------

namespace {

std::string lossy_text(const char* bytes, size_t capacity, bool* terminated = nullptr) {
  const char* end = std::find(bytes, bytes + capacity, '\0');
  if (terminated) *terminated = end != bytes + capacity;
  return utf8_lossy(std::string_view(bytes, static_cast<size_t>(end - bytes)));
}

// The signature is the one family_fits takes, so the device and the index go unused. Both bits
// must be there, which is why the masked value is compared with kWanted and not with zero:
// graphics is 1 and compute is 2, so flags of 7 give 3 and fit, while flags of 6 give 2 and do
// not.
bool graphics_and_compute(VkPhysicalDevice, uint32_t, const VkQueueFamilyProperties& family) {
  constexpr VkQueueFlags kWanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  return (family.queueFlags & kWanted) == kWanted;
}

}  // namespace

Result<std::shared_ptr<VulkanDevice>> create_vulkan_device() {
  auto base = std::make_unique<VulkanBase>();
  QV_TRY(open_loader(*base));
  QV_TRY(create_instance(*base, {.extensions = {}, .failure = "vkCreateInstance failed"}));
  QV_TRY(choose_physical_device(*base, {.family_fits = graphics_and_compute,
                                        .rank_by_type = true,
                                        .none_found = "no Vulkan 1.3 device with a graphics queue was found"}));
  VkPhysicalDeviceVulkan13Features features13{};
  features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  features13.synchronization2 = VK_TRUE;
  features13.dynamicRendering = VK_TRUE;
  QV_TRY(create_logical_device(*base, {.extensions = {}, .features = &features13, .failure = "vkCreateDevice failed"}));

  VkPhysicalDeviceDriverProperties driver{};
  driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  properties.pNext = &driver;
  base->instance_proc<PFN_vkGetPhysicalDeviceProperties2>("vkGetPhysicalDeviceProperties2")(base->physical,
                                                                                            &properties);

  // Copied out first because the move on the next line leaves base null.
  const uint32_t api_version = base->api_version, type = base->device_type, family = base->family;
  std::shared_ptr<VulkanDevice> device(new VulkanDevice(std::move(base)));
  device->device_name = lossy_text(properties.properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE);
  bool terminated = false;
  device->driver_name = lossy_text(driver.driverName, VK_MAX_DRIVER_NAME_SIZE, &terminated);
  if (!terminated) device->driver_name.clear();
  // A packed version of 4206842 reads as major 1, minor 3, patch 250.
  device->api_major = VK_API_VERSION_MAJOR(api_version);
  device->api_minor = VK_API_VERSION_MINOR(api_version);
  device->api_patch = VK_API_VERSION_PATCH(api_version);
  device->device_type = type;
  device->queue_family = family;
  return device;
}

// ---- The slot ----------------------------------------------------------------------------

Result<std::shared_ptr<VulkanDevice>> vulkan_device() {
  // Never destroyed: the device lives until the process ends, and tearing a
  // driver down from static destructors races its own exit handlers.
  static auto* const slot_mutex = new std::mutex;
  // The slot holds a reference of its own, so callers that drop theirs do not destroy the device.
  static auto* const slot = new std::shared_ptr<VulkanDevice>;
  std::lock_guard lock(*slot_mutex);
  if (*slot) return *slot;
  *slot = QV_TRY(create_vulkan_device());
  return *slot;
}

}  // namespace qv::gfx
