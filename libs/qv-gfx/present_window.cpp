// The game window's presenter: window, instance, surface, device, swap chain
// and frame buffer, and the per-frame copy from a CPU picture to the screen.
//
// Sections: pure rules (extent, image count, format, fitting a frame); the
// handles and their teardown; opening; the swap chain and frame buffer;
// presenting.

#include "qv-gfx/present.h"

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "qv-platform/shared_library.h"

namespace qv::gfx {

// ---- Pure rules ------------------------------------------------------------------------

Extent swap_extent(const SurfaceExtents& surface, std::optional<Extent> client) {
  // Vulkan reports a current width of 0xFFFFFFFF when the surface takes its size from the swap
  // chain. Any other value is the size to use and is returned unclamped, so a surface reporting
  // 0x0 gives 0x0, which present() treats as minimised.
  if (surface.current.width != 0xFFFFFFFFu) return surface.current;
  // Only a surface without a size of its own gets this far. An unknown client size falls back to
  // 1280x720 before the limits are applied.
  Extent size = client.value_or(Extent{1280, 720});
  // Clamps one side to the surface's range. The lower limit is applied after the upper one, so it
  // wins if they conflict, and the result is at least 1: a client side of 0 with limits 1 to 4096
  // gives 1, and 5000 gives 4096.
  const auto fit = [](uint32_t side, uint32_t low, uint32_t high) {
    side = std::max(side, 1u);
    return std::max(std::max(std::min(side, high), low), 1u);
  };
  return {fit(size.width, surface.min.width, surface.max.width),
          fit(size.height, surface.min.height, surface.max.height)};
}

// Asks for one image above the surface's minimum and at least three, then lets the maximum win. A
// maximum of 0 means no limit in Vulkan: (2, 0) gives 3, (3, 8) gives 4 and (2, 2) gives 2.
uint32_t swap_image_count(uint32_t min_images, uint32_t max_images) {
  // The largest value is left as it is, because adding one would wrap it to 0.
  uint32_t count = min_images == 0xFFFFFFFFu ? min_images : min_images + 1;
  count = std::max(count, 3u);
  if (max_images != 0) count = std::min(count, max_images);
  return count;
}

// Picks the swap chain's format and whether fit_frame must exchange red and blue. Source pixels
// hold blue in byte 0 and red in byte 2, so the B8G8R8A8 formats take them as they are and the
// R8G8B8A8 formats need the exchange.
std::optional<ChosenFormat> choose_surface_format(std::span<const SurfaceFormat> offered) {
  if (offered.empty()) return std::nullopt;
  // In order of preference: formats that need no exchange come first, and within each byte order
  // sRGB comes before UNORM.
  constexpr std::array<std::pair<uint32_t, bool>, 4> kPreferred{{
      {VK_FORMAT_B8G8R8A8_SRGB, false},
      {VK_FORMAT_B8G8R8A8_UNORM, false},
      {VK_FORMAT_R8G8B8A8_SRGB, true},
      {VK_FORMAT_R8G8B8A8_UNORM, true},
  }};
  // The outer loop runs over the preferences, so their order beats the surface's. If
  // R8G8B8A8_UNORM is offered first and B8G8R8A8_UNORM second, both in the sRGB non-linear colour
  // space, the second is chosen, with no exchange.
  for (const auto& [format, swap] : kPreferred)
    for (const auto& f : offered)
      if (f.format == format && f.colour_space == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return ChosenFormat{format, swap};
  // With no preferred match, the surface's first format is taken without an exchange.
  // VK_FORMAT_UNDEFINED cannot be used to create images, so it is replaced by B8G8R8A8_SRGB.
  const uint32_t first = offered.front().format;
  return ChosenFormat{first == VK_FORMAT_UNDEFINED ? static_cast<uint32_t>(VK_FORMAT_B8G8R8A8_SRGB) : first, false};
}

// Size of a tightly packed picture at four bytes a pixel: 1280x720 gives 3,686,400. It serves both
// to check the caller's pixels and to size the frame buffer.
std::optional<uint64_t> frame_bytes(uint32_t width, uint32_t height) {
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  // Two 32-bit sides always multiply within 64 bits, but the further factor of four may not fit,
  // so it is checked before it is applied.
  if (pixels > UINT64_MAX / 4) return std::nullopt;
  return pixels * 4;
}

namespace {

// One pixel moved as a 32-bit word; bytes 0 and 2 (blue and red) trade places when asked.
template <bool Swap>
inline void move_pixel(const uint8_t* from, uint8_t* to) {
  // Copying through a local word with memcpy keeps the access valid for byte pointers of any
  // alignment.
  uint32_t v;
  std::memcpy(&v, from, 4);
  // Green and alpha stay in place under the mask while the other two bytes cross over. On a
  // little-endian machine the bytes 10 20 30 40 (hex) load as 0x40302010, become 0x40102030 and
  // are stored as 30 20 10 40.
  if constexpr (Swap) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
  std::memcpy(to, &v, 4);
}

// Nearest-neighbour scaling into tightly packed rows. Each axis is scaled on its own, so the
// picture is stretched to fill the extent and its proportions are not kept. Both frame sides must
// be non-zero, because the clamps below subtract one from them; fit_frame sees to that. Swap is a
// template parameter so that the choice is not tested for each pixel.
template <bool Swap>
void fit_rows(const uint8_t* pixels, Extent frame, Extent extent, uint8_t* out) {
  const size_t src_row = size_t{frame.width} * 4, dst_row = size_t{extent.width} * 4;
  // Equal sizes need no scaling, and without an exchange the whole picture is one block copy.
  if (frame == extent) {
    if constexpr (!Swap) {
      std::memcpy(out, pixels, dst_row * extent.height);
    } else {
      const size_t count = size_t{extent.width} * extent.height;
      for (size_t i = 0; i < count; ++i) move_pixel<true>(pixels + i * 4, out + i * 4);
    }
    return;
  }
  // The source column for each output column is worked out once and reused for every row.
  // Enlarging a width of 2 to 4 gives columns 0, 0, 1, 1; shrinking 4 to 2 gives 0, 2. The product
  // is taken in 64 bits because two 32-bit sides can overflow 32.
  std::vector<uint32_t> columns(extent.width);
  for (uint32_t x = 0; x < extent.width; ++x)
    columns[x] = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{x} * frame.width / extent.width, frame.width - 1));
  // No source row can have this number, so row 0 is always converted and the copy from the row
  // above never reads before the start of out.
  uint64_t previous = UINT64_MAX;
  for (uint32_t y = 0; y < extent.height; ++y) {
    const uint64_t sy = std::min<uint64_t>(uint64_t{y} * frame.height / extent.height, frame.height - 1);
    uint8_t* row = out + y * dst_row;
    if (sy == previous) {
      // An enlarged frame repeats source rows: the finished row above is copied whole.
      std::memcpy(row, row - dst_row, dst_row);
      continue;
    }
    previous = sy;
    const uint8_t* source = pixels + sy * src_row;
    for (uint32_t x = 0; x < extent.width; ++x) move_pixel<Swap>(source + size_t{columns[x]} * 4, row + size_t{x} * 4);
  }
}

}  // namespace

// Writes extent.width * 4 * extent.height bytes to out, which must have room for them. The length
// of pixels is not checked here; present() has already compared it with the frame's size.
void fit_frame(std::span<const uint8_t> pixels, Extent frame, Extent extent, bool swap_red_blue, uint8_t* out) {
  // A frame with no pixels has nothing to sample, so the output is filled with zero bytes, which
  // show as black.
  if (frame.width == 0 || frame.height == 0) {
    std::memset(out, 0, size_t{extent.width} * 4 * extent.height);
    return;
  }
  if (swap_red_blue) fit_rows<true>(pixels.data(), frame, extent, out);
  else fit_rows<false>(pixels.data(), frame, extent, out);
}

// ---- The handles and their teardown ---------------------------------------------------------

#define QV_INSTANCE_FUNCTIONS(X)                \
  X(vkDestroyInstance)                          \
  X(vkEnumeratePhysicalDevices)                 \
  X(vkGetPhysicalDeviceProperties)              \
  X(vkGetPhysicalDeviceQueueFamilyProperties)   \
  X(vkGetPhysicalDeviceMemoryProperties)        \
  X(vkCreateDevice)                             \
  X(vkGetDeviceProcAddr)                        \
  X(vkDestroySurfaceKHR)                        \
  X(vkGetPhysicalDeviceSurfaceSupportKHR)       \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)  \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR)       \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR)

// Each name listed here becomes a null pointer member of PresenterHandles and is loaded in
// create_device, which fails if one is absent. A new device call needs only a new line in this
// list.
#define QV_DEVICE_FUNCTIONS(X)      \
  X(vkDestroyDevice)                \
  X(vkDeviceWaitIdle)               \
  X(vkGetDeviceQueue)               \
  X(vkCreateSwapchainKHR)           \
  X(vkDestroySwapchainKHR)          \
  X(vkGetSwapchainImagesKHR)        \
  X(vkAcquireNextImageKHR)          \
  X(vkQueuePresentKHR)              \
  X(vkCreateImageView)              \
  X(vkDestroyImageView)             \
  X(vkCreateCommandPool)            \
  X(vkDestroyCommandPool)           \
  X(vkAllocateCommandBuffers)       \
  X(vkResetCommandBuffer)           \
  X(vkBeginCommandBuffer)           \
  X(vkEndCommandBuffer)             \
  X(vkCmdPipelineBarrier)           \
  X(vkCmdCopyBufferToImage)         \
  X(vkQueueSubmit)                  \
  X(vkCreateFence)                  \
  X(vkDestroyFence)                 \
  X(vkWaitForFences)                \
  X(vkResetFences)                  \
  X(vkCreateSemaphore)              \
  X(vkDestroySemaphore)             \
  X(vkCreateBuffer)                 \
  X(vkDestroyBuffer)                \
  X(vkGetBufferMemoryRequirements)  \
  X(vkAllocateMemory)               \
  X(vkFreeMemory)                   \
  X(vkBindBufferMemory)             \
  X(vkMapMemory)                    \
  X(vkUnmapMemory)

// Expanded inside PresenterHandles, so each pointer carries the name of its Vulkan function and is
// called as a member, as in h.vkQueueSubmit.
#define QV_DECLARE_FUNCTION(name) PFN_##name name = nullptr;

// Owns everything the presenter creates. Handles start null and are filled in step by step while
// opening, so the destructor can clean up after a failure at any stage. Copying is disabled
// because two owners would destroy the same handles twice.
struct PresenterHandles {
  // Declared first, so it goes after the Vulkan objects made for it.
  std::unique_ptr<platform::NativeWindow> window;
  // Keeps the Vulkan library loaded while the function pointers are in use. Members are destroyed
  // after the destructor's body has run, so the calls made there still reach loaded code.
  std::shared_ptr<platform::SharedLibrary> loader;
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  VkInstance instance = VK_NULL_HANDLE;
  QV_INSTANCE_FUNCTIONS(QV_DECLARE_FUNCTION)
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  // Physical devices and queues are obtained from Vulkan rather than created, so they have no
  // destroy call in the destructor.
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkDevice device = VK_NULL_HANDLE;
  QV_DEVICE_FUNCTIONS(QV_DECLARE_FUNCTION)
  VkQueue queue = VK_NULL_HANDLE;

  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  // The images belong to the swap chain and go with it; only the views made for them are destroyed
  // separately. An acquired index selects from this list.
  std::vector<VkImage> images;
  std::vector<VkImageView> views;
  // The size of the current swap chain's images. The frame buffer's size, the scaling and the copy
  // region all follow from it, so they must be brought up to date when it changes.
  Extent extent;
  ChosenFormat format;
  bool remake_swap_chain = false;  // set while minimised or after an out-of-date present
  bool check_extent = false;       // set after a suboptimal acquisition or present

  // A single command buffer, fence and pair of semaphores serve every frame. That works because
  // present() waits for each copy to finish before it returns successfully.
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkSemaphore image_available = VK_NULL_HANDLE;
  VkSemaphore render_finished = VK_NULL_HANDLE;

  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // The size that was asked for, not the possibly larger allocation. It is 0 whenever no complete
  // buffer exists.
  uint64_t buffer_size = 0;
  uint8_t* mapping = nullptr;

  PresenterHandles() = default;
  PresenterHandles(const PresenterHandles&) = delete;
  PresenterHandles& operator=(const PresenterHandles&) = delete;

  // The GPU must have finished with the buffer before this is called. Each handle is tested and
  // then cleared, so a half-built buffer can be released and a second call does nothing.
  void release_frame_buffer() {
    if (mapping) vkUnmapMemory(device, memory);
    if (buffer) vkDestroyBuffer(device, buffer, nullptr);
    if (memory) vkFreeMemory(device, memory, nullptr);
    mapping = nullptr;
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    buffer_size = 0;
  }

  void destroy_views() {
    for (VkImageView view : views) vkDestroyImageView(device, view, nullptr);
    views.clear();
  }

  // Destroys in the reverse order of dependence: what the device made, the device, the surface,
  // then the instance. A non-null device implies that all its functions were loaded, since
  // create_device clears the handle otherwise.
  ~PresenterHandles() {
    if (device) {
      // The GPU may still be using these objects, and Vulkan forbids destroying them until it has
      // finished.
      vkDeviceWaitIdle(device);
      release_frame_buffer();
      destroy_views();
      if (swapchain) vkDestroySwapchainKHR(device, swapchain, nullptr);
      if (image_available) vkDestroySemaphore(device, image_available, nullptr);
      if (render_finished) vkDestroySemaphore(device, render_finished, nullptr);
      if (fence) vkDestroyFence(device, fence, nullptr);
      // Destroying the pool also frees the command buffer allocated from it.
      if (pool) vkDestroyCommandPool(device, pool, nullptr);
      vkDestroyDevice(device, nullptr);
    }
    // The function pointers are tested as well, because create_instance can fail with an instance
    // made but some of its functions not found.
    if (surface && vkDestroySurfaceKHR) vkDestroySurfaceKHR(instance, surface, nullptr);
    if (instance && vkDestroyInstance) vkDestroyInstance(instance, nullptr);
  }
};

namespace {

std::unexpected<Error> result_error(VkResult r) { return fail(Error(vk_result_text(r))); }

// Count, then fill, again while the fill reports VK_INCOMPLETE.
template <typename T, typename Query>
Result<std::vector<T>> enumerate(Query&& query) {
  std::vector<T> items;
  VkResult r;
  do {
    uint32_t count = 0;
    // A null array asks only for the number of items. The cast gives it the pointer type that the
    // query lambdas expect.
    r = query(&count, static_cast<T*>(nullptr));
    if (r != VK_SUCCESS) return result_error(r);
    items.resize(count);
    r = query(&count, items.data());
    // The fill call writes back how many items it stored, which may be fewer than were counted, so
    // the surplus is cut off. If the list grew between the two calls, the fill reports
    // VK_INCOMPLETE and both calls are made again.
    items.resize(count);
  } while (r == VK_INCOMPLETE);
  if (r != VK_SUCCESS) return result_error(r);
  return items;
}

// ---- Opening -------------------------------------------------------------------------------

Result<void> create_instance(PresenterHandles& h) {
  // vkCreateInstance is looked up with a null instance because none exists yet. The remaining
  // instance functions are looked up through the new instance below.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(h.vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
  if (!create) return fail("the window's Vulkan instance failed: {}", vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Tarnwick";
  app.applicationVersion = VK_MAKE_VERSION(0, 1, 0);
  app.pEngineName = "Tarnwick NVN";
  app.apiVersion = VK_API_VERSION_1_3;
  // A window surface needs the common surface extension and the one for this platform's window
  // system.
  const char* extensions[] = {"VK_KHR_surface", platform::window_surface_extension()};
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = 2;
  info.ppEnabledExtensionNames = extensions;
  if (VkResult r = create(&info, nullptr, &h.instance); r != VK_SUCCESS) {
    h.instance = VK_NULL_HANDLE;
    return fail("the window's Vulkan instance failed: {}", vk_result_text(r));
  }
  // All the functions are looked up before the result is judged. On failure the instance stays in
  // h, for the destructor to release.
  bool complete = true;
#define QV_LOAD_INSTANCE(name)                                                              \
  h.name = reinterpret_cast<PFN_##name>(h.vkGetInstanceProcAddr(h.instance, #name));      \
  complete = complete && h.name != nullptr;
  QV_INSTANCE_FUNCTIONS(QV_LOAD_INSTANCE)
#undef QV_LOAD_INSTANCE
  if (!complete) return fail("the window's Vulkan instance failed: {}", vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  return {};
}

Result<void> create_surface(PresenterHandles& h) {
  // The window passes the surface back as a plain 64-bit number, which is turned into a handle
  // only on success. From then on h owns it and must destroy it before the instance.
  uint64_t surface = 0;
  const auto r = static_cast<VkResult>(h.window->create_vulkan_surface(
      h.instance, reinterpret_cast<void*>(h.vkGetInstanceProcAddr), surface));
  if (r != VK_SUCCESS) return fail("the game's window has no Vulkan surface: {}", vk_result_text(r));
  h.surface = reinterpret_cast<VkSurfaceKHR>(surface);
  return {};
}

// The first device, in enumeration order, with a graphics family that can present here.
Result<void> choose_presenting_device(PresenterHandles& h) {
  const auto devices = QV_TRY(enumerate<VkPhysicalDevice>(
      [&](uint32_t* n, VkPhysicalDevice* out) { return h.vkEnumeratePhysicalDevices(h.instance, n, out); }));
  for (VkPhysicalDevice device : devices) {
    VkPhysicalDeviceProperties p{};
    h.vkGetPhysicalDeviceProperties(device, &p);
    // Devices that support less than Vulkan 1.3 are passed over, even if they could present.
    if (p.apiVersion < VK_API_VERSION_1_3) continue;
    uint32_t count = 0;
    h.vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    h.vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    // One family must offer both graphics and presentation, because a single queue does the
    // copying and the presenting. A failed support query counts as no support, and the search goes
    // on.
    for (uint32_t family = 0; family < count; ++family) {
      if (!(families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
      VkBool32 supported = VK_FALSE;
      if (h.vkGetPhysicalDeviceSurfaceSupportKHR(device, family, h.surface, &supported) == VK_SUCCESS && supported) {
        h.physical = device;
        h.family = family;
        return {};
      }
    }
  }
  return fail("no Vulkan device can present to the game's window");
}

Result<void> create_device(PresenterHandles& h) {
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = h.family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  const char* extensions[] = {"VK_KHR_swapchain"};
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = 1;
  info.ppEnabledExtensionNames = extensions;
  if (VkResult r = h.vkCreateDevice(h.physical, &info, nullptr, &h.device); r != VK_SUCCESS) {
    h.device = VK_NULL_HANDLE;
    return fail("the window's Vulkan device failed: {}", vk_result_text(r));
  }
  bool complete = true;
#define QV_LOAD_DEVICE(name)                                                   \
  h.name = reinterpret_cast<PFN_##name>(h.vkGetDeviceProcAddr(h.device, #name)); \
  complete = complete && h.name != nullptr;
  QV_DEVICE_FUNCTIONS(QV_LOAD_DEVICE)
#undef QV_LOAD_DEVICE
  if (!complete) {
    // Without its own entry points the device can only be destroyed through the instance's.
    auto destroy = reinterpret_cast<PFN_vkDestroyDevice>(h.vkGetDeviceProcAddr(h.device, "vkDestroyDevice"));
    if (destroy) destroy(h.device, nullptr);
    // Clearing the handle keeps the destructor from entering its device branch, where it would
    // call functions that may not have been found.
    h.device = VK_NULL_HANDLE;
    return fail("the window's Vulkan device failed: {}", vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  }
  h.vkGetDeviceQueue(h.device, h.family, 0, &h.queue);
  return {};
}

Result<void> create_sync_objects(PresenterHandles& h) {
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Allows the one command buffer to be reset by itself, which record_copy does for each frame.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = h.family;
  if (VkResult r = h.vkCreateCommandPool(h.device, &pool, nullptr, &h.pool); r != VK_SUCCESS) {
    h.pool = VK_NULL_HANDLE;
    return result_error(r);
  }
  VkCommandBufferAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate.commandPool = h.pool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  if (VkResult r = h.vkAllocateCommandBuffers(h.device, &allocate, &h.commands); r != VK_SUCCESS) return result_error(r);
  VkFenceCreateInfo fence{};
  fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Created signalled because present() waits on the fence before anything has been submitted.
  // Otherwise the first frame would wait out the full timeout and fail.
  fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  if (VkResult r = h.vkCreateFence(h.device, &fence, nullptr, &h.fence); r != VK_SUCCESS) {
    h.fence = VK_NULL_HANDLE;
    return result_error(r);
  }
  VkSemaphoreCreateInfo semaphore{};
  semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  // The first semaphore makes the copy wait for the acquired image; the second makes presentation
  // wait for the copy.
  for (VkSemaphore* s : {&h.image_available, &h.render_finished})
    if (VkResult r = h.vkCreateSemaphore(h.device, &semaphore, nullptr, s); r != VK_SUCCESS) {
      *s = VK_NULL_HANDLE;
      return result_error(r);
    }
  return {};
}

// ---- The swap chain and frame buffer ---------------------------------------------------------

Result<VkSurfaceCapabilitiesKHR> surface_capabilities(const PresenterHandles& h) {
  VkSurfaceCapabilitiesKHR caps{};
  if (VkResult r = h.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(h.physical, h.surface, &caps); r != VK_SUCCESS)
    return fail("the window's surface reports no capabilities: {}", vk_result_text(r));
  return caps;
}

// Gathers the surface's limits and the window's client size for swap_extent. The client size
// matters only when the surface leaves its size to the swap chain.
Extent extent_for(const PresenterHandles& h, const VkSurfaceCapabilitiesKHR& caps) {
  std::optional<Extent> client;
  if (auto size = h.window->client_size()) client = Extent{size->width, size->height};
  return swap_extent({{caps.currentExtent.width, caps.currentExtent.height},
                      {caps.minImageExtent.width, caps.minImageExtent.height},
                      {caps.maxImageExtent.width, caps.maxImageExtent.height}},
                     client);
}

// Called once, while opening. Later swap chains reuse h.format, so the byte order that fit_frame
// writes stays the same.
Result<void> choose_format(PresenterHandles& h) {
  auto formats = enumerate<VkSurfaceFormatKHR>([&](uint32_t* n, VkSurfaceFormatKHR* out) {
    return h.vkGetPhysicalDeviceSurfaceFormatsKHR(h.physical, h.surface, n, out);
  });
  if (!formats) return fail("the window's surface reports no formats: {}", formats.error().text());
  std::vector<SurfaceFormat> offered;
  for (const auto& f : *formats)
    offered.push_back({static_cast<uint32_t>(f.format), static_cast<uint32_t>(f.colorSpace)});
  const auto chosen = choose_surface_format(offered);
  if (!chosen) return fail("the window's surface offers no image format");
  h.format = *chosen;
  return {};
}

// Builds a swap chain and its views from the surface's present state. old is the chain being
// replaced, or null when opening; destroying it is left to the caller.
Result<void> create_swap_chain(PresenterHandles& h, VkSwapchainKHR old) {
  const auto caps = QV_TRY(surface_capabilities(h));
  auto modes = enumerate<VkPresentModeKHR>([&](uint32_t* n, VkPresentModeKHR* out) {
    return h.vkGetPhysicalDeviceSurfacePresentModesKHR(h.physical, h.surface, n, out);
  });
  if (!modes) return fail("the window's surface reports no present modes: {}", modes.error().text());
  h.extent = extent_for(h, caps);
  // Mailbox lets a newer frame replace one still waiting, so presenting is not held to the
  // display's rate. FIFO is the fallback because Vulkan requires every presentable surface to
  // support it.
  const bool mailbox = std::find(modes->begin(), modes->end(), VK_PRESENT_MODE_MAILBOX_KHR) != modes->end();
  VkSwapchainCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = h.surface;
  info.minImageCount = swap_image_count(caps.minImageCount, caps.maxImageCount);
  info.imageFormat = static_cast<VkFormat>(h.format.format);
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = {h.extent.width, h.extent.height};
  info.imageArrayLayers = 1;
  // The copy needs the transfer usage. The colour attachment usage is there for the views, as
  // Vulkan does not allow a view of an image that has transfer usages only.
  info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
  info.clipped = VK_TRUE;
  info.oldSwapchain = old;
  if (VkResult r = h.vkCreateSwapchainKHR(h.device, &info, nullptr, &h.swapchain); r != VK_SUCCESS) {
    h.swapchain = VK_NULL_HANDLE;
    return fail("the window's swap chain failed: {}", vk_result_text(r));
  }
  h.images = QV_TRY(enumerate<VkImage>(
      [&](uint32_t* n, VkImage* out) { return h.vkGetSwapchainImagesKHR(h.device, h.swapchain, n, out); }));
  h.destroy_views();
  for (VkImage image : h.images) {
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = static_cast<VkFormat>(h.format.format);
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView made = VK_NULL_HANDLE;
    if (VkResult r = h.vkCreateImageView(h.device, &view, nullptr, &made); r != VK_SUCCESS) return result_error(r);
    // Stored as soon as it is made, so that if a later view fails the destructor still finds the
    // earlier ones.
    h.views.push_back(made);
  }
  return {};
}

// A new swap chain at the surface's extent now, the old one passed on and then destroyed.
Result<void> remake_swap_chain(PresenterHandles& h) {
  // The old images may still be in use by the GPU, so the device must be idle before they are
  // replaced. If the wait fails, the old chain is left in place.
  if (VkResult r = h.vkDeviceWaitIdle(h.device); r != VK_SUCCESS) return result_error(r);
  // The member is cleared first, so if creation fails it stays null and the next present() tries
  // again instead of using a chain that has been destroyed.
  const VkSwapchainKHR old = std::exchange(h.swapchain, VK_NULL_HANDLE);
  auto made = create_swap_chain(h, old);
  h.vkDestroySwapchainKHR(h.device, old, nullptr);
  // The result is examined only after the old chain is gone, so a failure does not leak it. The
  // flag is cleared only on success and otherwise keeps asking for a new chain.
  QV_TRY(std::move(made));
  h.remake_swap_chain = false;
  return {};
}

// Keeps the current buffer if its size matches exactly, and otherwise replaces it, whether the new
// size is larger or smaller. The caller must have waited for the last copy, because the old buffer
// is freed at once.
Result<void> ensure_frame_buffer(PresenterHandles& h, uint64_t size) {
  if (h.buffer && size == h.buffer_size) return {};
  h.release_frame_buffer();
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (VkResult r = h.vkCreateBuffer(h.device, &info, nullptr, &h.buffer); r != VK_SUCCESS) {
    h.buffer = VK_NULL_HANDLE;
    return fail("the frame buffer could not be created: {}", vk_result_text(r));
  }
  VkMemoryRequirements needs{};
  h.vkGetBufferMemoryRequirements(h.device, h.buffer, &needs);
  VkPhysicalDeviceMemoryProperties memory{};
  h.vkGetPhysicalDeviceMemoryProperties(h.physical, &memory);
  // Host-visible memory can be mapped for the CPU to write. Coherent memory makes those writes
  // available to the GPU without an explicit flush, and none is made here.
  constexpr VkMemoryPropertyFlags kWanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  std::optional<uint32_t> type;
  // Bit i of memoryTypeBits says whether type i may hold this buffer. With bits 1010 (binary) only
  // types 1 and 3 qualify, and the lowest one with both wanted properties is taken.
  for (uint32_t i = 0; i < memory.memoryTypeCount && !type; ++i)
    if ((needs.memoryTypeBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & kWanted) == kWanted) type = i;
  if (!type) return fail("no host-visible memory for the frame buffer");
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The required size can exceed the buffer's own because of alignment, so the allocation uses the
  // driver's figure.
  allocate.allocationSize = needs.size;
  allocate.memoryTypeIndex = *type;
  if (VkResult r = h.vkAllocateMemory(h.device, &allocate, nullptr, &h.memory); r != VK_SUCCESS) {
    h.memory = VK_NULL_HANDLE;
    return result_error(r);
  }
  if (VkResult r = h.vkBindBufferMemory(h.device, h.buffer, h.memory, 0); r != VK_SUCCESS) return result_error(r);
  void* mapped = nullptr;
  if (VkResult r = h.vkMapMemory(h.device, h.memory, 0, needs.size, 0, &mapped); r != VK_SUCCESS) return result_error(r);
  // The memory stays mapped until the buffer is released, so frames are written without mapping it
  // each time.
  h.mapping = static_cast<uint8_t*>(mapped);
  // Set last, once every step has succeeded. After a failure it is still 0, so a half-made buffer
  // is not mistaken for a usable one of non-zero size and is released on the next call.
  h.buffer_size = size;
  return {};
}

// Matches the buffer to the swap chain's extent, not to the caller's frame, because fit_frame
// scales on the CPU before the GPU copies.
Result<void> frame_buffer_for_extent(PresenterHandles& h) {
  const auto size = frame_bytes(h.extent.width, h.extent.height);
  if (!size) return fail("the frame buffer could not be created: {}", vk_result_text(VK_ERROR_OUT_OF_DEVICE_MEMORY));
  return ensure_frame_buffer(h, *size);
}

// ---- Presenting ------------------------------------------------------------------------------

Result<void> wait_fence(PresenterHandles& h) {
  if (VkResult r = h.vkWaitForFences(h.device, 1, &h.fence, VK_TRUE, kPresentWaitNs); r != VK_SUCCESS)
    return result_error(r);
  return {};
}

// Returns the index of the image to write and arranges for image_available to be signalled when
// that image is free. If the chain is out of date it is re-made and tried once more; a second
// failure is returned as an error.
Result<uint32_t> acquire(PresenterHandles& h) {
  uint32_t index = 0;
  VkResult r = h.vkAcquireNextImageKHR(h.device, h.swapchain, kPresentWaitNs, h.image_available, VK_NULL_HANDLE, &index);
  // A suboptimal image can still be shown, so this frame goes ahead and the next present()
  // compares the extents. An earlier request to look is kept.
  h.check_extent = h.check_extent || r == VK_SUBOPTIMAL_KHR;
  if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) return index;
  if (r != VK_ERROR_OUT_OF_DATE_KHR) return fail("the window could not hand over a frame: {}", vk_result_text(r));
  QV_TRY(remake_swap_chain(h));
  // The semaphore can be used again because an acquisition that fails as out of date does not
  // signal it. The index now refers to the new chain's images.
  r = h.vkAcquireNextImageKHR(h.device, h.swapchain, kPresentWaitNs, h.image_available, VK_NULL_HANDLE, &index);
  if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) return index;
  return result_error(r);
}

// Records the whole frame's GPU work: make the image writable, copy the buffer into it, and make
// it presentable. The command buffer must not be in use, which present() ensures by waiting on the
// fence first.
Result<void> record_copy(PresenterHandles& h, VkImage image) {
  if (VkResult r = h.vkResetCommandBuffer(h.commands, 0); r != VK_SUCCESS) return result_error(r);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = h.vkBeginCommandBuffer(h.commands, &begin); r != VK_SUCCESS) return result_error(r);
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = 0;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // Starting from the undefined layout lets the driver discard the old contents. That is harmless
  // because the copy overwrites the whole image, and it also suits an image that has never been
  // used.
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // From the transfer stage, which the acquisition's semaphore guards, so
  // the layout change waits for the image to be free.
  h.vkCmdPipelineBarrier(h.commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
  // The row length and image height stay 0, which tells Vulkan that the rows are tightly packed,
  // just as fit_frame writes them.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {h.extent.width, h.extent.height, 1};
  h.vkCmdCopyBufferToImage(h.commands, h.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // No later access is named because presentation waits on the render_finished semaphore, which
  // makes the written image available to it.
  barrier.dstAccessMask = 0;
  barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  h.vkCmdPipelineBarrier(h.commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &barrier);
  if (VkResult r = h.vkEndCommandBuffer(h.commands); r != VK_SUCCESS) return result_error(r);
  return {};
}

}  // namespace

// These members are defined here, where PresenterHandles is a complete type, because unique_ptr
// needs that to destroy it.
Presenter::Presenter(std::unique_ptr<PresenterHandles> handles) : h_(std::move(handles)) {}
Presenter::Presenter(Presenter&&) noexcept = default;
Presenter& Presenter::operator=(Presenter&&) noexcept = default;
Presenter::~Presenter() = default;

// Each step relies on the ones before it: the surface needs the instance, the device is chosen by
// the surface, and the swap chain needs the format. Any early return destroys h, which releases
// whatever had been made so far.
Result<Presenter> Presenter::open_window(const std::string& title, uint32_t width, uint32_t height) {
  auto h = std::make_unique<PresenterHandles>();
  h->window = QV_TRY(platform::NativeWindow::open(title, width, height));
  auto loader = platform::SharedLibrary::open_system(vulkan_loader_name());
  if (!loader) return fail("the Vulkan loader could not be opened: {}", loader.error().text());
  void* entry = loader->symbol("vkGetInstanceProcAddr");
  if (!entry) return fail("the Vulkan loader could not be opened: Cannot load `vkGetInstanceProcAddr` symbol from library");
  h->loader = std::make_shared<platform::SharedLibrary>(std::move(*loader));
  h->vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(entry);
  QV_TRY(create_instance(*h));
  QV_TRY(create_surface(*h));
  QV_TRY(choose_presenting_device(*h));
  QV_TRY(create_device(*h));
  QV_TRY(create_sync_objects(*h));
  // The capabilities themselves are not kept. The call makes a surface that cannot report them
  // fail before formats are requested; create_swap_chain reads them afresh.
  QV_TRY(surface_capabilities(*h));
  QV_TRY(choose_format(*h));
  QV_TRY(create_swap_chain(*h, VK_NULL_HANDLE));
  QV_TRY(frame_buffer_for_extent(*h));
  return Presenter(std::move(h));
}

// Handles the window's pending events and returns false once it has been closed. present() calls
// this itself.
bool Presenter::pump() {
  h_->window->pump();
  return !h_->window->closed();
}

// Returns false when the window has been closed, and an error when something failed. True does not
// promise that the frame was seen: it is also returned while minimised and when the chain was out
// of date at presentation.
Result<bool> Presenter::present(std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
  PresenterHandles& h = *h_;
  if (!pump()) return false;
  const auto needed = frame_bytes(width, height);
  if (!needed) return fail("a {}x{} frame is too large to show", width, height);
  // Extra bytes are accepted and ignored; too few are refused, since fit_frame would read past the
  // end.
  if (pixels.size() < *needed) return fail("a {}x{} frame needs {} bytes, but {} were given", width, height, *needed, pixels.size());

  // The last copy has finished once the fence is signalled; only then may the
  // swap chain or the frame buffer be re-made.
  QV_TRY(wait_fence(h));
  // The surface is asked for its extent only when the window reported a new
  // size or the swap chain is due to be re-made or looked at: on X the
  // question is a round trip that would wait for the server to take the
  // previous frame.
  if (h.window->take_resized() || h.remake_swap_chain || h.check_extent || !h.swapchain) {
    const auto caps = QV_TRY(surface_capabilities(h));
    const Extent wanted = extent_for(h, caps);
    // Only a surface that reports its own size can give 0 here, as swap_extent raises the other
    // case to at least 1.
    if (wanted.width == 0 || wanted.height == 0) {
      // Minimised: nothing can be shown; the swap chain is re-made on return.
      h.remake_swap_chain = true;
      // Returning before the acquisition leaves the fence signalled and the semaphores unused, so
      // the next call can start normally.
      return true;
    }
    // A suboptimal report alone does not replace the chain. If the extent is unchanged, the
    // current one is kept and only the request to look is cleared.
    if (h.remake_swap_chain || !h.swapchain || wanted != h.extent) QV_TRY(remake_swap_chain(h));
    h.check_extent = false;
  }
  const uint32_t index = QV_TRY(acquire(h));

  // The copy follows the acquisition, so a swap chain re-made there gets this frame at its new extent.
  QV_TRY(frame_buffer_for_extent(h));
  fit_frame(pixels, {width, height}, h.extent, h.format.swap_red_blue, h.mapping);
  QV_TRY(record_copy(h, h.images[index]));

  // Reset only now, just before the submission that will signal it again. An earlier return
  // therefore leaves it signalled, and the next present() does not wait for work that was never
  // submitted.
  if (VkResult r = h.vkResetFences(h.device, 1, &h.fence); r != VK_SUCCESS) return result_error(r);
  // The copy waits for the image at the transfer stage. This must match the source stage of
  // record_copy's first barrier, or the layout change could run before the image is free.
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &h.image_available;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &h.commands;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &h.render_finished;
  if (VkResult r = h.vkQueueSubmit(h.queue, 1, &submit, h.fence); r != VK_SUCCESS) return result_error(r);
  // Waiting here means the CPU may rewrite the mapped buffer for the next frame, and it reports a
  // copy that does not finish in time before presentation is requested.
  QV_TRY(wait_fence(h));

  VkPresentInfoKHR present{};
  present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &h.render_finished;
  present.swapchainCount = 1;
  present.pSwapchains = &h.swapchain;
  present.pImageIndices = &index;
  const VkResult r = h.vkQueuePresentKHR(h.queue, &present);
  // This frame is lost but the call still succeeds; the next present() re-makes the chain before
  // acquiring.
  if (r == VK_ERROR_OUT_OF_DATE_KHR) h.remake_swap_chain = true;
  if (r == VK_SUBOPTIMAL_KHR) h.check_extent = true;
  if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) return true;
  return fail("the frame could not be presented: {}", vk_result_text(r));
}

// The size of the swap chain's images, which can lag behind the window until a present() has dealt
// with the resize.
Extent Presenter::extent() const { return h_->extent; }
ChosenFormat Presenter::format() const { return h_->format; }
// The window is held through h_, so the reference stays valid when the Presenter is moved and ends
// when the handles are destroyed.
platform::NativeWindow& Presenter::window() { return *h_->window; }

}  // namespace qv::gfx
