#pragma once
// The process-wide headless Vulkan 1.3 device, made on the first successful
// request and kept for the life of the process. The NVN device and queue
// handlers only ask whether it exists and what it is; nothing is submitted.

#include <cstdint>
#include <memory>
#include <string>

#include "qv-core/error.h"

namespace qv::gfx {

struct VulkanBase;  // the Vulkan objects and their entry points (vulkan_base.h)

class VulkanDevice {
 public:
  ~VulkanDevice();
  VulkanDevice(const VulkanDevice&) = delete;
  VulkanDevice& operator=(const VulkanDevice&) = delete;

  // What the chosen physical device says of itself.
  std::string device_name;  // up to its NUL, invalid UTF-8 replaced
  std::string driver_name;  // VkPhysicalDeviceDriverProperties; empty when its 256 bytes hold no NUL
  uint32_t api_major = 0;   // apiVersion bits 22 to 28
  uint32_t api_minor = 0;   // bits 12 to 21
  uint32_t api_patch = 0;   // bits 0 to 11
  uint32_t device_type = 0;   // VkPhysicalDeviceType
  uint32_t queue_family = 0;  // the family of the device's one queue

  const VulkanBase& base() const { return *base_; }

 private:
  friend Result<std::shared_ptr<VulkanDevice>> create_vulkan_device();
  explicit VulkanDevice(std::unique_ptr<VulkanBase> base);
  std::unique_ptr<VulkanBase> base_;
};

// The process-wide device, made on the first successful call while a
// process-wide lock is held; a failure is not remembered, so the next call
// tries again.
Result<std::shared_ptr<VulkanDevice>> vulkan_device();

// Makes a new device without touching the process-wide slot.
Result<std::shared_ptr<VulkanDevice>> create_vulkan_device();

}  // namespace qv::gfx
