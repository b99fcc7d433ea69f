// The process-wide presenter device.
//
// Sections: the loader and the device's handles; result texts; creating the
// device (instance, choice by rank, logical device, facts); the slot.

#include "qv-gfx/present.h"

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qv-core/utf8.h"
#include "qv-platform/shared_library.h"

namespace qv::gfx {

// ---- The loader and the device's handles ---------------------------------------

struct PresenterDeviceHandles {
  // Kept first so that it is released last, after every object made from it.
  std::shared_ptr<platform::SharedLibrary> loader;
  PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  PFN_vkDestroyInstance destroy_instance = nullptr;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  PFN_vkDestroyDevice destroy_device = nullptr;
  PFN_vkDeviceWaitIdle device_wait_idle = nullptr;
  VkQueue queue = VK_NULL_HANDLE;

  PresenterDeviceHandles() = default;
  PresenterDeviceHandles(const PresenterDeviceHandles&) = delete;
  PresenterDeviceHandles& operator=(const PresenterDeviceHandles&) = delete;
  ~PresenterDeviceHandles() {
    if (device) {
      if (device_wait_idle) device_wait_idle(device);
      if (destroy_device) destroy_device(device, nullptr);
    }
    if (instance && destroy_instance) destroy_instance(instance, nullptr);
  }
};

PresenterDevice::PresenterDevice(std::unique_ptr<PresenterDeviceHandles> handles) : handles_(std::move(handles)) {}
PresenterDevice::~PresenterDevice() = default;

const char* vulkan_loader_name() {
#ifdef _WIN32
  return "vulkan-1.dll";
#else
  return "libvulkan.so.1";
#endif
}

int device_type_rank(uint32_t device_type) {
  switch (device_type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
    default: return 0;
  }
}

// ---- Result texts ------------------------------------------------------------------

namespace {

struct ResultText {
  int32_t code;
  const char* text;
};

// The core codes read as the registry describes them.
constexpr std::array<ResultText, 19> kCoreResults{{
    {VK_SUCCESS, "Command successfully completed"},
    {VK_NOT_READY, "A fence or query has not yet completed"},
    {VK_TIMEOUT, "A wait operation has not completed in the specified time"},
    {VK_EVENT_SET, "An event is signaled"},
    {VK_EVENT_RESET, "An event is unsignaled"},
    {VK_INCOMPLETE, "A return array was too small for the result"},
    {VK_ERROR_OUT_OF_HOST_MEMORY, "A host memory allocation has failed"},
    {VK_ERROR_OUT_OF_DEVICE_MEMORY, "A device memory allocation has failed"},
    {VK_ERROR_INITIALIZATION_FAILED,
     "Initialization of an object could not be completed for implementation-specific reasons"},
    {VK_ERROR_DEVICE_LOST, "The logical or physical device has been lost"},
    {VK_ERROR_MEMORY_MAP_FAILED, "Mapping of a memory object has failed"},
    {VK_ERROR_LAYER_NOT_PRESENT, "A requested layer is not present or could not be loaded"},
    {VK_ERROR_EXTENSION_NOT_PRESENT, "A requested extension is not supported"},
    {VK_ERROR_FEATURE_NOT_PRESENT, "A requested feature is not supported"},
    {VK_ERROR_INCOMPATIBLE_DRIVER,
     "The requested version of Vulkan is not supported by the driver or is otherwise incompatible for "
     "implementation-specific reasons"},
    {VK_ERROR_TOO_MANY_OBJECTS, "Too many objects of the type have already been created"},
    {VK_ERROR_FORMAT_NOT_SUPPORTED, "A requested format is not supported on this device"},
    {VK_ERROR_FRAGMENTED_POOL, "A pool allocation has failed due to fragmentation of the pool's memory"},
    {VK_ERROR_UNKNOWN,
     "An unknown error has occurred; either the application has provided invalid input, or an implementation "
     "failure has occurred"},
}};

// Every other code the headers know, by enumerant name without "VK_".
constexpr std::array<ResultText, 30> kNamedResults{{
    {VK_ERROR_OUT_OF_POOL_MEMORY, "ERROR_OUT_OF_POOL_MEMORY"},
    {VK_ERROR_INVALID_EXTERNAL_HANDLE, "ERROR_INVALID_EXTERNAL_HANDLE"},
    {VK_ERROR_FRAGMENTATION, "ERROR_FRAGMENTATION"},
    {VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS, "ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS"},
    {VK_PIPELINE_COMPILE_REQUIRED, "PIPELINE_COMPILE_REQUIRED"},
    {VK_ERROR_SURFACE_LOST_KHR, "ERROR_SURFACE_LOST_KHR"},
    {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, "ERROR_NATIVE_WINDOW_IN_USE_KHR"},
    {VK_SUBOPTIMAL_KHR, "SUBOPTIMAL_KHR"},
    {VK_ERROR_OUT_OF_DATE_KHR, "ERROR_OUT_OF_DATE_KHR"},
    {VK_ERROR_INCOMPATIBLE_DISPLAY_KHR, "ERROR_INCOMPATIBLE_DISPLAY_KHR"},
    {VK_ERROR_VALIDATION_FAILED_EXT, "ERROR_VALIDATION_FAILED_EXT"},
    {VK_ERROR_INVALID_SHADER_NV, "ERROR_INVALID_SHADER_NV"},
    {VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR, "ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR"},
    {VK_ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR, "ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR"},
    {VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR, "ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR"},
    {VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR, "ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR"},
    {VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR, "ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR"},
    {VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR, "ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR"},
    {VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT, "ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT"},
    {VK_ERROR_NOT_PERMITTED_KHR, "ERROR_NOT_PERMITTED_KHR"},
    {VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, "ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT"},
    {VK_THREAD_IDLE_KHR, "THREAD_IDLE_KHR"},
    {VK_THREAD_DONE_KHR, "THREAD_DONE_KHR"},
    {VK_OPERATION_DEFERRED_KHR, "OPERATION_DEFERRED_KHR"},
    {VK_OPERATION_NOT_DEFERRED_KHR, "OPERATION_NOT_DEFERRED_KHR"},
    {VK_ERROR_COMPRESSION_EXHAUSTED_EXT, "ERROR_COMPRESSION_EXHAUSTED_EXT"},
    {-1000299000, "ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR"},
    {-1000483000, "ERROR_INCOMPATIBLE_SHADER_BINARY_EXT"},
    {1000482000, "INCOMPATIBLE_SHADER_BINARY_EXT"},
    {-1000187000, "ERROR_NO_PIPELINE_MATCH"},
}};

}  // namespace

std::string vk_result_text(int32_t result) {
  for (const auto& row : kCoreResults)
    if (row.code == result) return row.text;
  for (const auto& row : kNamedResults)
    if (row.code == result) return row.text;
  return fmt::format("{}", result);
}

// ---- Creating the device -------------------------------------------------------------

namespace {

std::string lossy_text(const char* bytes, size_t capacity, bool* terminated = nullptr) {
  const char* end = std::find(bytes, bytes + capacity, '\0');
  if (terminated) *terminated = end != bytes + capacity;
  return utf8_lossy(std::string_view(bytes, static_cast<size_t>(end - bytes)));
}

template <typename Fn>
Fn instance_proc(const PresenterDeviceHandles& h, const char* name) {
  return reinterpret_cast<Fn>(h.get_instance_proc(h.instance, name));
}

struct Candidate {
  VkPhysicalDevice device = VK_NULL_HANDLE;
  uint32_t family = 0;
  uint32_t type = 0;
  uint32_t api_version = 0;
};

// The first family with both graphics and compute, or none.
std::optional<uint32_t> graphics_compute_family(const PresenterDeviceHandles& h, VkPhysicalDevice device) {
  auto family_properties =
      instance_proc<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(h, "vkGetPhysicalDeviceQueueFamilyProperties");
  uint32_t count = 0;
  family_properties(device, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  family_properties(device, &count, families.data());
  constexpr VkQueueFlags kWanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  for (uint32_t i = 0; i < count; ++i)
    if ((families[i].queueFlags & kWanted) == kWanted) return i;
  return std::nullopt;
}

Result<std::vector<VkPhysicalDevice>> physical_devices(const PresenterDeviceHandles& h) {
  auto enumerate = instance_proc<PFN_vkEnumeratePhysicalDevices>(h, "vkEnumeratePhysicalDevices");
  if (!enumerate) return fail("{}", vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  std::vector<VkPhysicalDevice> devices;
  VkResult r;
  do {
    uint32_t count = 0;
    r = enumerate(h.instance, &count, nullptr);
    if (r != VK_SUCCESS) return fail("{}", vk_result_text(r));
    devices.resize(count);
    r = enumerate(h.instance, &count, devices.data());
    devices.resize(count);
  } while (r == VK_INCOMPLETE);
  if (r != VK_SUCCESS) return fail("{}", vk_result_text(r));
  return devices;
}

Result<Candidate> choose_device(const PresenterDeviceHandles& h) {
  const auto devices = QV_TRY(physical_devices(h));
  auto properties = instance_proc<PFN_vkGetPhysicalDeviceProperties>(h, "vkGetPhysicalDeviceProperties");
  std::optional<Candidate> chosen;
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties p{};
    properties(device, &p);
    if (p.apiVersion < VK_API_VERSION_1_3) continue;
    const auto family = graphics_compute_family(h, device);
    if (!family) continue;
    const Candidate candidate{device, *family, static_cast<uint32_t>(p.deviceType), p.apiVersion};
    // Equal ranks keep the device found first.
    if (!chosen || device_type_rank(candidate.type) > device_type_rank(chosen->type)) chosen = candidate;
  }
  if (!chosen) return fail("no Vulkan 1.3 device with a graphics queue was found");
  return *chosen;
}

Result<void> create_instance(PresenterDeviceHandles& h) {
  auto create = reinterpret_cast<PFN_vkCreateInstance>(h.get_instance_proc(VK_NULL_HANDLE, "vkCreateInstance"));
  if (!create) return fail("vkCreateInstance failed: {}", vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Tarnwick";
  app.applicationVersion = VK_MAKE_VERSION(0, 1, 0);
  app.pEngineName = "Tarnwick NVN";
  app.engineVersion = 0;
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  if (VkResult r = create(&info, nullptr, &h.instance); r != VK_SUCCESS) {
    h.instance = VK_NULL_HANDLE;
    return fail("vkCreateInstance failed: {}", vk_result_text(r));
  }
  h.destroy_instance = instance_proc<PFN_vkDestroyInstance>(h, "vkDestroyInstance");
  if (!h.destroy_instance) return fail("vkCreateInstance failed: {}", vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  return {};
}

Result<void> create_device(PresenterDeviceHandles& h, const Candidate& chosen) {
  auto create = instance_proc<PFN_vkCreateDevice>(h, "vkCreateDevice");
  auto device_proc = instance_proc<PFN_vkGetDeviceProcAddr>(h, "vkGetDeviceProcAddr");
  if (!create || !device_proc) return fail("vkCreateDevice failed: {}", vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = chosen.family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkPhysicalDeviceVulkan13Features features13{};
  features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  features13.synchronization2 = VK_TRUE;
  features13.dynamicRendering = VK_TRUE;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.pNext = &features13;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  if (VkResult r = create(chosen.device, &info, nullptr, &h.device); r != VK_SUCCESS) {
    h.device = VK_NULL_HANDLE;
    return fail("vkCreateDevice failed: {}", vk_result_text(r));
  }
  h.destroy_device = reinterpret_cast<PFN_vkDestroyDevice>(device_proc(h.device, "vkDestroyDevice"));
  h.device_wait_idle = reinterpret_cast<PFN_vkDeviceWaitIdle>(device_proc(h.device, "vkDeviceWaitIdle"));
  auto get_queue = reinterpret_cast<PFN_vkGetDeviceQueue>(device_proc(h.device, "vkGetDeviceQueue"));
  if (!h.destroy_device || !h.device_wait_idle || !get_queue)
    return fail("vkCreateDevice failed: {}", vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  get_queue(h.device, chosen.family, 0, &h.queue);
  h.physical = chosen.device;
  return {};
}

}  // namespace

Result<std::shared_ptr<PresenterDevice>> create_presenter_device() {
  auto handles = std::make_unique<PresenterDeviceHandles>();
  auto loader = platform::SharedLibrary::open_system(vulkan_loader_name());
  if (!loader) return fail("the Vulkan loader could not be opened: {}", loader.error().text());
  void* entry = loader->symbol("vkGetInstanceProcAddr");
  if (!entry) return fail("the Vulkan loader could not be opened: Cannot load `vkGetInstanceProcAddr` symbol from library");
  handles->loader = std::make_shared<platform::SharedLibrary>(std::move(*loader));
  handles->get_instance_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(entry);

  QV_TRY(create_instance(*handles));
  const Candidate chosen = QV_TRY(choose_device(*handles));
  QV_TRY(create_device(*handles, chosen));

  VkPhysicalDeviceDriverProperties driver{};
  driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  properties.pNext = &driver;
  instance_proc<PFN_vkGetPhysicalDeviceProperties2>(*handles, "vkGetPhysicalDeviceProperties2")(chosen.device,
                                                                                                 &properties);

  std::shared_ptr<PresenterDevice> device(new PresenterDevice(std::move(handles)));
  device->device_name = lossy_text(properties.properties.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE);
  bool terminated = false;
  device->driver_name = lossy_text(driver.driverName, VK_MAX_DRIVER_NAME_SIZE, &terminated);
  if (!terminated) device->driver_name.clear();
  device->api_major = VK_API_VERSION_MAJOR(chosen.api_version);
  device->api_minor = VK_API_VERSION_MINOR(chosen.api_version);
  device->api_patch = VK_API_VERSION_PATCH(chosen.api_version);
  device->device_type = chosen.type;
  device->queue_family = chosen.family;
  return device;
}

// ---- The slot --------------------------------------------------------------------------

Result<std::shared_ptr<PresenterDevice>> presenter_device() {
  // Never destroyed: the device lives until the process ends, and tearing a
  // driver down from static destructors races its own exit handlers.
  static auto* const slot_mutex = new std::mutex;
  static auto* const slot = new std::shared_ptr<PresenterDevice>;
  std::lock_guard lock(*slot_mutex);
  if (*slot) return *slot;
  *slot = QV_TRY(create_presenter_device());
  return *slot;
}

}  // namespace qv::gfx
