#pragma once
// The Vulkan side of the game's graphics. This file holds the device half:
// one process-wide headless Vulkan 1.3 device, made on the first successful
// request and kept for the life of the process. The NVN device and queue
// handlers only ask whether it exists and what it is; nothing is submitted.
// The Vulkan loader is opened at run time; nothing links against it.

#include <cstdint>
#include <memory>
#include <string>

#include "qv-core/error.h"

namespace qv::gfx {

struct PresenterDeviceHandles;  // the Vulkan objects and their entry points

class PresenterDevice {
 public:
  ~PresenterDevice();
  PresenterDevice(const PresenterDevice&) = delete;
  PresenterDevice& operator=(const PresenterDevice&) = delete;

  // What the chosen physical device says of itself.
  std::string device_name;  // up to its NUL, invalid UTF-8 replaced
  std::string driver_name;  // VkPhysicalDeviceDriverProperties; empty when its 256 bytes hold no NUL
  uint32_t api_major = 0;   // apiVersion bits 22 to 28
  uint32_t api_minor = 0;   // bits 12 to 21
  uint32_t api_patch = 0;   // bits 0 to 11
  uint32_t device_type = 0;   // VkPhysicalDeviceType
  uint32_t queue_family = 0;  // the family of the device's one queue

  const PresenterDeviceHandles& handles() const { return *handles_; }

 private:
  friend Result<std::shared_ptr<PresenterDevice>> create_presenter_device();
  explicit PresenterDevice(std::unique_ptr<PresenterDeviceHandles> handles);
  std::unique_ptr<PresenterDeviceHandles> handles_;
};

// The process-wide device, made on the first successful call while a
// process-wide lock is held; a failure is not remembered, so the next call
// tries again.
Result<std::shared_ptr<PresenterDevice>> presenter_device();

// Makes a new device without touching the process-wide slot.
Result<std::shared_ptr<PresenterDevice>> create_presenter_device();

// The rank by which a candidate physical device replaces the chosen one:
// discrete above integrated above every other type.
int device_type_rank(uint32_t device_type);

// How a VkResult reads in failure texts: the registry's description for the
// core codes -13 to 5, the enumerant name without "VK_" for other known
// codes, the signed number otherwise.
std::string vk_result_text(int32_t result);

// The file name of the system's Vulkan loader.
const char* vulkan_loader_name();

}  // namespace qv::gfx
