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
  // Taken from the loader library itself. Every other entry point is reached through it, the
  // device's own by way of vkGetDeviceProcAddr.
  PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  PFN_vkDestroyInstance destroy_instance = nullptr;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  PFN_vkDestroyDevice destroy_device = nullptr;
  PFN_vkDeviceWaitIdle device_wait_idle = nullptr;
  // Queue 0 of the chosen family. It belongs to the device, so it is not destroyed on its own.
  VkQueue queue = VK_NULL_HANDLE;

  PresenterDeviceHandles() = default;
  PresenterDeviceHandles(const PresenterDeviceHandles&) = delete;
  PresenterDeviceHandles& operator=(const PresenterDeviceHandles&) = delete;
  // Also runs on a half-built set when creation stops early, so handles and entry points are
  // tested before use. The order matters: the device must be idle before it is destroyed, and gone
  // before its instance is.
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

// The ranks are not the enum's own values: a virtual GPU is 3 and a CPU is 4 there, yet both rank
// 0 here, like a type this switch does not know.
int device_type_rank(uint32_t device_type) {
  switch (device_type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
    default: return 0;
  }
}

// One pass keeps the index of the best device so far. For integrated, discrete, discrete the ranks
// are 1, 2, 2: index 0 is taken, index 1 replaces it, index 2 is no higher, and the answer is 1.
// The first candidate is taken whatever its rank, so a lone device of rank 0 is still chosen.
std::optional<size_t> choose_ranked(std::span<const uint32_t> device_types) {
  std::optional<size_t> chosen;
  // Equal ranks keep the device found first.
  for (size_t i = 0; i < device_types.size(); ++i)
    if (!chosen || device_type_rank(device_types[i]) > device_type_rank(device_types[*chosen])) chosen = i;
  return chosen;
}

// ---- Result texts ------------------------------------------------------------------

namespace {

struct ResultText {
  int32_t code;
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

// Both tables are scanned from the front, as kNamedResults is not sorted: -1000299000 stands after
// 1000297000. No code is in both, so the order of the loops does not change the answer. -4 gives
// the sentence about a lost device, 1000001003 gives SUBOPTIMAL_KHR, and 7, which is in neither,
// comes back as the text 7.
std::string vk_result_text(int32_t result) {
  for (const auto& row : kCoreResults)
    if (row.code == result) return row.text;
  for (const auto& row : kNamedResults)
    if (row.code == result) return row.text;
  return fmt::format("{}", result);
}

// ---- Creating the device -------------------------------------------------------------

namespace {

// The search ends at capacity, so a buffer with no NUL is taken whole and not read past its end.
// In an 8-byte buffer holding abc and then a NUL, end is at offset 3, the view has 3 bytes and
// terminated becomes true.
std::string lossy_text(const char* bytes, size_t capacity, bool* terminated = nullptr) {
  const char* end = std::find(bytes, bytes + capacity, '\0');
  if (terminated) *terminated = end != bytes + capacity;
  return utf8_lossy(std::string_view(bytes, static_cast<size_t>(end - bytes)));
}

// The caller picks the function type, and nothing checks that it matches the name, so the two must
// be kept in step. The lookup goes through h.instance, so create_instance has to have set it.
template <typename Fn>
Fn instance_proc(const PresenterDeviceHandles& h, const char* name) {
  return reinterpret_cast<Fn>(h.get_instance_proc(h.instance, name));
}

// Carries what was learnt while filtering, so that create_device and the reported facts use the
// same family and version without asking the driver again.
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
  // The first call, without an array, only fetches the count.
  family_properties(device, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  family_properties(device, &count, families.data());
  constexpr VkQueueFlags kWanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  for (uint32_t i = 0; i < count; ++i)
    if ((families[i].queueFlags & kWanted) == kWanted) return i;
  return std::nullopt;
}

// Asks for the count, then for the handles, and starts over when the second call answers
// VK_INCOMPLETE, which means the list grew in between. An empty list counts as success here;
// choose_device turns it into a failure.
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
    // The second call may write fewer handles than the first one counted, so the unused tail is
    // cut off.
    devices.resize(count);
  } while (r == VK_INCOMPLETE);
  if (r != VK_SUCCESS) return fail("{}", vk_result_text(r));
  return devices;
}

// Unfit devices are dropped before the ranking, so a discrete device with only Vulkan 1.2 cannot
// push out an integrated one that fits.
Result<Candidate> choose_device(const PresenterDeviceHandles& h) {
  const auto devices = QV_TRY(physical_devices(h));
  auto properties = instance_proc<PFN_vkGetPhysicalDeviceProperties>(h, "vkGetPhysicalDeviceProperties");
  std::vector<Candidate> candidates;
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties p{};
    properties(device, &p);
    // Packed versions compare as plain integers, since the major number sits above the minor and
    // the minor above the patch: 1.3.0 is 4206592 and 1.2.300 is 4202796, so the latter is
    // skipped.
    if (p.apiVersion < VK_API_VERSION_1_3) continue;
    const auto family = graphics_compute_family(h, device);
    if (!family) continue;
    candidates.push_back({device, *family, static_cast<uint32_t>(p.deviceType), p.apiVersion});
  }
  // Kept in the order of candidates, so the index that choose_ranked returns is good for both.
  std::vector<uint32_t> types;
  for (const auto& c : candidates) types.push_back(c.type);
  const auto chosen = choose_ranked(types);
  if (!chosen) return fail("no Vulkan 1.3 device with a graphics queue was found");
  return candidates[*chosen];
}

Result<void> create_instance(PresenterDeviceHandles& h) {
  // No instance exists yet, and this is one of the few entry points that can be looked up with a
  // null one.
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
    // Put back to null so that the destructor does not try to destroy an instance that was never
    // made.
    h.instance = VK_NULL_HANDLE;
    return fail("vkCreateInstance failed: {}", vk_result_text(r));
  }
  // Fetched right after creation so that a failure in any later step can still destroy the
  // instance.
  h.destroy_instance = instance_proc<PFN_vkDestroyInstance>(h, "vkDestroyInstance");
  if (!h.destroy_instance) return fail("vkCreateInstance failed: {}", vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  return {};
}

Result<void> create_device(PresenterDeviceHandles& h, const Candidate& chosen) {
  auto create = instance_proc<PFN_vkCreateDevice>(h, "vkCreateDevice");
  auto device_proc = instance_proc<PFN_vkGetDeviceProcAddr>(h, "vkGetDeviceProcAddr");
  if (!create || !device_proc) return fail("vkCreateDevice failed: {}", vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  // The create call gets only pointers to priority, queue and features13, so they must live until
  // it returns.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = chosen.family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  // Vulkan 1.3 requires both features of a conforming device, so the version test in choose_device
  // stands in for a query of them.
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

// handles owns whatever has been made so far, so an early return below undoes the finished steps
// through its destructor.
Result<std::shared_ptr<PresenterDevice>> create_presenter_device() {
  auto handles = std::make_unique<PresenterDeviceHandles>();
  auto loader = platform::SharedLibrary::open_system(vulkan_loader_name());
  if (!loader) return fail("the Vulkan loader could not be opened: {}", loader.error().text());
  void* entry = loader->symbol("vkGetInstanceProcAddr");
  if (!entry) return fail("the Vulkan loader could not be opened: Cannot load `vkGetInstanceProcAddr` symbol from library");
  // The library has to stay open for as long as pointers taken from it are called, so its lifetime
  // is tied to the handles.
  handles->loader = std::make_shared<platform::SharedLibrary>(std::move(*loader));
  handles->get_instance_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(entry);

  QV_TRY(create_instance(*handles));
  const Candidate chosen = QV_TRY(choose_device(*handles));
  QV_TRY(create_device(*handles, chosen));

  VkPhysicalDeviceDriverProperties driver{};
  driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  // The chain lets one call fill both structures.
  properties.pNext = &driver;
  instance_proc<PFN_vkGetPhysicalDeviceProperties2>(*handles, "vkGetPhysicalDeviceProperties2")(chosen.device,
                                                                                                 &properties);

  // The constructor is private and reached through the friend declaration, which make_shared does
  // not share. The handles now belong to the device; chosen is a separate copy and stays readable
  // after the move.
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
  // Tested under the lock, which is also held while the device is made, so two first callers at
  // once get the same device and not one each.
  if (*slot) return *slot;
  *slot = QV_TRY(create_presenter_device());
  return *slot;
}

}  // namespace qv::gfx
