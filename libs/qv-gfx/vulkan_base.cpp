// The shared Vulkan start: loader, instance, device choice, logical device.

#include "qv-gfx/vulkan_base.h"

#include <utility>
#include <vector>

namespace qv::gfx {

// Fills one VulkanBase in steps that must run in order: open_loader, create_instance,
// choose_physical_device, create_logical_device. Each uses handles or functions that an earlier
// one stored in the base. A step that fails returns a text and does not undo the steps before it;
// that is left to the destructor, which checks handles and functions for null and so can run after
// any step. It destroys the device before the instance, as Vulkan requires, and waits first
// because a device must be idle when it is destroyed.
VulkanBase::~VulkanBase() {
  if (device) {
    if (vkDeviceWaitIdle) vkDeviceWaitIdle(device);
    if (vkDestroyDevice) vkDestroyDevice(device, nullptr);
  }
  if (instance && vkDestroyInstance) vkDestroyInstance(instance, nullptr);
}

const char* vulkan_loader_name() {
#ifdef _WIN32
  return "vulkan-1.dll";
#else
  // The name with the version is the one the runtime package installs; plain libvulkan.so usually
  // comes with the development files.
  return "libvulkan.so.1";
#endif
}

Result<void> open_loader(VulkanBase& base) {
  auto loader = platform::SharedLibrary::open_system(vulkan_loader_name());
  if (!loader) return fail("the Vulkan loader could not be opened: {}", loader.error().text());
  void* entry = loader->symbol("vkGetInstanceProcAddr");
  if (!entry) return fail("the Vulkan loader could not be opened: Cannot load `vkGetInstanceProcAddr` symbol from library");
  // The base is changed only after both lookups have succeeded. The function pointer leads into
  // the library, so it is good only as long as the library stays open.
  base.loader = std::make_shared<platform::SharedLibrary>(std::move(*loader));
  base.vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(entry);
  return {};
}

Result<void> create_instance(VulkanBase& base, const InstanceWanted& wanted) {
  // base.instance is still null here, and Vulkan hands out vkCreateInstance for a null instance.
  // The functions loaded further down need the real one.
  auto create = base.instance_proc<PFN_vkCreateInstance>("vkCreateInstance");
  if (!create) return fail("{}: {}", wanted.failure, vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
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
  info.enabledExtensionCount = static_cast<uint32_t>(wanted.extensions.size());
  info.ppEnabledExtensionNames = wanted.extensions.data();
  if (VkResult r = create(&info, nullptr, &base.instance); r != VK_SUCCESS) {
    // The destructor goes by this handle, so after a failed call it must be null.
    base.instance = VK_NULL_HANDLE;
    return fail("{}: {}", wanted.failure, vk_result_text(r));
  }
  bool complete = true;
  // Fn is deduced from the slot, so the cast fits the pointer type. A missing function does not
  // stop the loading: the other slots are still filled, among them vkDestroyInstance, which the
  // destructor needs to free the instance after the failure below.
  const auto load = [&]<typename Fn>(Fn& slot, const char* name) {
    slot = base.instance_proc<Fn>(name);
    complete = complete && slot != nullptr;
  };
  load(base.vkDestroyInstance, "vkDestroyInstance");
  load(base.vkEnumeratePhysicalDevices, "vkEnumeratePhysicalDevices");
  load(base.vkGetPhysicalDeviceProperties, "vkGetPhysicalDeviceProperties");
  load(base.vkGetPhysicalDeviceQueueFamilyProperties, "vkGetPhysicalDeviceQueueFamilyProperties");
  load(base.vkCreateDevice, "vkCreateDevice");
  load(base.vkGetDeviceProcAddr, "vkGetDeviceProcAddr");
  if (!complete) return fail("{}: {}", wanted.failure, vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  return {};
}

int device_type_rank(uint32_t device_type) {
  switch (device_type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
    default: return 0;
  }
}

// One pass that replaces the choice only for a strictly higher rank. Types {0, 1, 2, 2} move it
// from index 0 to 1 to 2, and index 3 does not replace its equal.
std::optional<size_t> choose_ranked(std::span<const uint32_t> device_types) {
  std::optional<size_t> chosen;
  // Equal ranks keep the device found first.
  for (size_t i = 0; i < device_types.size(); ++i)
    if (!chosen || device_type_rank(device_types[i]) > device_type_rank(device_types[*chosen])) chosen = i;
  return chosen;
}

namespace {

// Asks for the count, then for the properties. The second call may write a smaller count, so the
// loop goes by count and not by the vector's size. family_fits must be set, since calling an empty
// std::function throws.
std::optional<uint32_t> first_fitting_family(const VulkanBase& base, VkPhysicalDevice device,
                                             const DeviceWanted& wanted) {
  uint32_t count = 0;
  base.vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  base.vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
  for (uint32_t i = 0; i < count; ++i)
    if (wanted.family_fits(device, i, families[i])) return i;
  return std::nullopt;
}

}  // namespace

Result<void> choose_physical_device(VulkanBase& base, const DeviceWanted& wanted) {
  const auto devices = QV_TRY(enumerate<VkPhysicalDevice>(
      [&](uint32_t* n, VkPhysicalDevice* out) { return base.vkEnumeratePhysicalDevices(base.instance, n, out); }));
  struct Candidate {
    VkPhysicalDevice device;
    uint32_t family, type, api_version;
  };
  std::vector<Candidate> candidates;
  // Runs parallel to candidates: both grow together, after the last continue, so the index from
  // choose_ranked is good for either.
  std::vector<uint32_t> ranked_types;
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties p{};
    base.vkGetPhysicalDeviceProperties(device, &p);
    // A 1.3 instance does not raise the version of its devices. Packed versions compare as
    // numbers: 1.2.200 is below 1.3.0.
    if (p.apiVersion < VK_API_VERSION_1_3) continue;
    const auto family = first_fitting_family(base, device, wanted);
    if (!family) continue;
    const auto type = static_cast<uint32_t>(p.deviceType);
    candidates.push_back({device, *family, type, p.apiVersion});
    // Unranked, every candidate is of one rank, so the first found stays.
    ranked_types.push_back(wanted.rank_by_type ? type : 0);
  }
  const auto chosen = choose_ranked(ranked_types);
  if (!chosen) return fail("{}", wanted.none_found);
  const Candidate& c = candidates[*chosen];
  // Written only once a device is chosen, so a failure leaves these fields as they were.
  base.physical = c.device;
  base.family = c.family;
  base.device_type = c.type;
  base.api_version = c.api_version;
  return {};
}

Result<void> create_logical_device(VulkanBase& base, const LogicalDeviceWanted& wanted) {
  // Vulkan reads the priority through a pointer, so it must live until vkCreateDevice returns.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = base.family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  // pEnabledFeatures stays null, which Vulkan demands when this chain holds a
  // VkPhysicalDeviceFeatures2.
  info.pNext = wanted.features;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<uint32_t>(wanted.extensions.size());
  info.ppEnabledExtensionNames = wanted.extensions.data();
  if (VkResult r = base.vkCreateDevice(base.physical, &info, nullptr, &base.device); r != VK_SUCCESS) {
    base.device = VK_NULL_HANDLE;
    return fail("{}: {}", wanted.failure, vk_result_text(r));
  }
  base.vkDestroyDevice = base.device_proc<PFN_vkDestroyDevice>("vkDestroyDevice");
  base.vkDeviceWaitIdle = base.device_proc<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle");
  auto get_queue = base.device_proc<PFN_vkGetDeviceQueue>("vkGetDeviceQueue");
  if (!base.vkDestroyDevice || !base.vkDeviceWaitIdle || !get_queue) {
    // Without its entry points the device cannot be used, only destroyed.
    if (base.vkDestroyDevice) base.vkDestroyDevice(base.device, nullptr);
    // Null keeps the destructor from waiting for this device or destroying it again.
    base.device = VK_NULL_HANDLE;
    return fail("{}: {}", wanted.failure, vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  }
  // Index 0 is the one queue asked for above. It belongs to the device and is never destroyed by
  // itself.
  get_queue(base.device, base.family, 0, &base.queue);
  return {};
}

}  // namespace qv::gfx
