// The game window's presenter: window, instance, surface, device, swap chain
// and frame buffer, and the per-frame copy from a CPU picture to the screen.
//
// Sections: the handles and their teardown; opening; the swap chain;
// presenting.

#include "qv-gfx/presenter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "qv-gfx/frame_copy.h"
#include "qv-gfx/frame_upload.h"
#include "qv-gfx/vulkan_base.h"

namespace qv::gfx {

// ---- The handles and their teardown ---------------------------------------------------------

#define QV_SURFACE_FUNCTIONS(X)                 \
  X(vkDestroySurfaceKHR)                        \
  X(vkGetPhysicalDeviceSurfaceSupportKHR)       \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)  \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR)       \
  X(vkGetPhysicalDeviceSurfacePresentModesKHR)

// Each name in this list becomes a null pointer member of PresenterHandles and is then looked up
// by create_device, so a device function added here needs no other declaration or load. One that
// the driver lacks makes opening fail.
#define QV_SWAP_CHAIN_FUNCTIONS(X)  \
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
  X(vkQueueSubmit)                  \
  X(vkCreateFence)                  \
  X(vkDestroyFence)                 \
  X(vkWaitForFences)                \
  X(vkResetFences)                  \
  X(vkCreateSemaphore)              \
  X(vkDestroySemaphore)

#define QV_DECLARE_FUNCTION(name) PFN_##name name = nullptr;

// The handles start null and open_window fills them in step by step. The destructor therefore has
// to cope with an opening that stopped at any step, which it does by testing handles before it
// destroys them.
struct PresenterHandles {
  // Declared first, so it goes after the Vulkan objects made for it.
  std::unique_ptr<platform::NativeWindow> window;
  VulkanBase base;
  QV_SURFACE_FUNCTIONS(QV_DECLARE_FUNCTION)
  QV_SWAP_CHAIN_FUNCTIONS(QV_DECLARE_FUNCTION)
  VkSurfaceKHR surface = VK_NULL_HANDLE;

  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  // Owned by the swap chain and gone with it, so they are replaced on a re-make and not destroyed
  // one by one.
  std::vector<VkImage> images;
  // One view per entry of `images`, in the same order, when create_swap_chain succeeds.
  std::vector<VkImageView> views;
  // The size of the swap images; it also sets the frame buffer's size and the area the picture is
  // fitted to.
  Extent extent;
  // Chosen once at opening; a re-made swap chain keeps it.
  ChosenFormat format;
  bool remake_swap_chain = false;  // set while minimised or after an out-of-date present
  // Weaker than remake_swap_chain: the next present queries the surface, but re-makes the swap
  // chain only if the extent has changed.
  bool check_extent = false;       // set after a suboptimal acquisition or present

  VkCommandPool pool = VK_NULL_HANDLE;
  // Freed along with `pool`, so the destructor has no line for it.
  VkCommandBuffer commands = VK_NULL_HANDLE;
  // Signalled when the submitted copy has finished; the command buffer and frame buffer may be
  // touched by the CPU only then.
  VkFence fence = VK_NULL_HANDLE;
  // Signalled by the acquisition, waited on by the copy.
  VkSemaphore image_available = VK_NULL_HANDLE;
  // Signalled by the copy, waited on by the present.
  VkSemaphore render_finished = VK_NULL_HANDLE;

  FrameUpload upload;

  PresenterHandles() = default;
  PresenterHandles(const PresenterHandles&) = delete;
  PresenterHandles& operator=(const PresenterHandles&) = delete;

  // Needs no check that the function was loaded, because views exist only after create_device has
  // succeeded. Clearing the list makes a second call harmless.
  void destroy_views() {
    for (VkImageView view : views) vkDestroyImageView(base.device, view, nullptr);
    views.clear();
  }

  // The device and the instance go with `base`, after what is made from them here.
  ~PresenterHandles() {
    // Everything in this branch is made from the device, so without one there is nothing to
    // release. create_device fails before any of these handles is made if a function is missing,
    // so a handle that is set has its destroy function loaded.
    if (VkDevice device = base.device) {
      // Vulkan forbids destroying objects that submitted work still uses.
      base.vkDeviceWaitIdle(device);
      upload.release();
      destroy_views();
      if (swapchain) vkDestroySwapchainKHR(device, swapchain, nullptr);
      if (image_available) vkDestroySemaphore(device, image_available, nullptr);
      if (render_finished) vkDestroySemaphore(device, render_finished, nullptr);
      if (fence) vkDestroyFence(device, fence, nullptr);
      if (pool) vkDestroyCommandPool(device, pool, nullptr);
    }
    // Outside the device branch because the surface belongs to the instance: it exists, with no
    // device, when opening fails between create_surface and create_device. It must go before the
    // instance does.
    if (surface && vkDestroySurfaceKHR) vkDestroySurfaceKHR(base.instance, surface, nullptr);
  }
};

namespace {

std::unexpected<Error> result_error(VkResult r) { return fail(Error(vk_result_text(r))); }

// ---- Opening -------------------------------------------------------------------------------

Result<void> create_instance(PresenterHandles& h) {
  constexpr std::string_view kFailure = "the window's Vulkan instance failed";
  // Vulkan splits window surfaces into a general extension and one for each window system; both
  // are needed to make a surface.
  const char* const extensions[] = {"VK_KHR_surface", platform::window_surface_extension()};
  QV_TRY(create_instance(h.base, {.extensions = extensions, .failure = kFailure}));
  // The macro cannot return from inside the list, so every name is looked up and a single check
  // afterwards reports the failure.
  bool complete = true;
#define QV_LOAD_INSTANCE(name)                              \
  h.name = h.base.instance_proc<PFN_##name>(#name);         \
  complete = complete && h.name != nullptr;
  QV_SURFACE_FUNCTIONS(QV_LOAD_INSTANCE)
#undef QV_LOAD_INSTANCE
  if (!complete) return fail("{}: {}", kFailure, vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  return {};
}

// Needs the instance, and must run before choose_presenting_device, whose test asks each queue
// family about this surface.
Result<void> create_surface(PresenterHandles& h) {
  uint64_t surface = 0;
  const auto r = static_cast<VkResult>(h.window->create_vulkan_surface(
      h.base.instance, reinterpret_cast<void*>(h.base.vkGetInstanceProcAddr), surface));
  // On failure h.surface stays null, so teardown does not try to destroy it.
  if (r != VK_SUCCESS) return fail("the game's window has no Vulkan surface: {}", vk_result_text(r));
  h.surface = reinterpret_cast<VkSurfaceKHR>(surface);
  return {};
}

// The first device, in enumeration order, with a graphics family that can present here.
Result<void> choose_presenting_device(PresenterHandles& h) {
  // One family must both take the copy and present, since present() sends both to the same queue.
  // A support query that fails counts as a no, so the search goes on.
  const auto can_present = [&](VkPhysicalDevice device, uint32_t index, const VkQueueFamilyProperties& family) {
    if (!(family.queueFlags & VK_QUEUE_GRAPHICS_BIT)) return false;
    VkBool32 supported = VK_FALSE;
    return h.vkGetPhysicalDeviceSurfaceSupportKHR(device, index, h.surface, &supported) == VK_SUCCESS && supported;
  };
  return choose_physical_device(h.base, {.family_fits = can_present,
                                         .rank_by_type = false,
                                         .none_found = "no Vulkan device can present to the game's window"});
}

Result<void> create_device(PresenterHandles& h) {
  constexpr std::string_view kFailure = "the window's Vulkan device failed";
  const char* const extensions[] = {"VK_KHR_swapchain"};
  QV_TRY(create_logical_device(h.base, {.extensions = extensions, .features = nullptr, .failure = kFailure}));
  // The upload's own functions count towards the same check as the list below.
  bool complete = h.upload.load(h.base);
#define QV_LOAD_DEVICE(name)                        \
  h.name = h.base.device_proc<PFN_##name>(#name);   \
  complete = complete && h.name != nullptr;
  QV_SWAP_CHAIN_FUNCTIONS(QV_LOAD_DEVICE)
#undef QV_LOAD_DEVICE
  if (!complete) return fail("{}: {}", kFailure, vk_result_text(VK_ERROR_INITIALIZATION_FAILED));
  return {};
}

Result<void> create_sync_objects(PresenterHandles& h) {
  const VkDevice device = h.base.device;
  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets the single command buffer be recorded anew for each frame without resetting the whole
  // pool.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = h.base.family;
  if (VkResult r = h.vkCreateCommandPool(device, &pool, nullptr, &h.pool); r != VK_SUCCESS) {
    // After a failed creation the handle's value cannot be relied on; null keeps the destructor
    // from destroying it. The fence and the semaphores below are treated the same way.
    h.pool = VK_NULL_HANDLE;
    return result_error(r);
  }
  VkCommandBufferAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate.commandPool = h.pool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  if (VkResult r = h.vkAllocateCommandBuffers(device, &allocate, &h.commands); r != VK_SUCCESS) return result_error(r);
  VkFenceCreateInfo fence{};
  fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Starts signalled because the first present waits on it before anything was submitted;
  // unsignalled, that wait would run into its time limit and fail.
  fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  if (VkResult r = h.vkCreateFence(device, &fence, nullptr, &h.fence); r != VK_SUCCESS) {
    h.fence = VK_NULL_HANDLE;
    return result_error(r);
  }
  VkSemaphoreCreateInfo semaphore{};
  semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  for (VkSemaphore* s : {&h.image_available, &h.render_finished})
    if (VkResult r = h.vkCreateSemaphore(device, &semaphore, nullptr, s); r != VK_SUCCESS) {
      *s = VK_NULL_HANDLE;
      return result_error(r);
    }
  return {};
}

// ---- The swap chain --------------------------------------------------------------------------

Result<VkSurfaceCapabilitiesKHR> surface_capabilities(const PresenterHandles& h) {
  VkSurfaceCapabilitiesKHR caps{};
  if (VkResult r = h.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(h.base.physical, h.surface, &caps); r != VK_SUCCESS)
    return fail("the window's surface reports no capabilities: {}", vk_result_text(r));
  return caps;
}

Extent extent_for(const PresenterHandles& h, const VkSurfaceCapabilitiesKHR& caps) {
  std::optional<Extent> client;
  // Left empty when the window gives no size. swap_extent uses it only if the surface leaves the
  // extent to the swap chain.
  if (auto size = h.window->client_size()) client = Extent{size->width, size->height};
  return swap_extent({{caps.currentExtent.width, caps.currentExtent.height},
                      {caps.minImageExtent.width, caps.minImageExtent.height},
                      {caps.maxImageExtent.width, caps.maxImageExtent.height}},
                     client);
}

Result<void> choose_format(PresenterHandles& h) {
  auto formats = enumerate<VkSurfaceFormatKHR>([&](uint32_t* n, VkSurfaceFormatKHR* out) {
    return h.vkGetPhysicalDeviceSurfaceFormatsKHR(h.base.physical, h.surface, n, out);
  });
  if (!formats) return fail("the window's surface reports no formats: {}", formats.error().text());
  // Copied into plain integers because the selection rules in surface.h do not use Vulkan types.
  std::vector<SurfaceFormat> offered;
  for (const auto& f : *formats)
    offered.push_back({static_cast<uint32_t>(f.format), static_cast<uint32_t>(f.colorSpace)});
  const auto chosen = choose_surface_format(offered);
  if (!chosen) return fail("the window's surface offers no image format");
  h.format = *chosen;
  return {};
}

// `old` is null at opening and the previous swap chain on a re-make. It is only handed on here;
// the caller destroys it whether or not this succeeds.
Result<void> create_swap_chain(PresenterHandles& h, VkSwapchainKHR old) {
  const VkDevice device = h.base.device;
  const auto caps = QV_TRY(surface_capabilities(h));
  auto modes = enumerate<VkPresentModeKHR>([&](uint32_t* n, VkPresentModeKHR* out) {
    return h.vkGetPhysicalDeviceSurfacePresentModesKHR(h.base.physical, h.surface, n, out);
  });
  if (!modes) return fail("the window's surface reports no present modes: {}", modes.error().text());
  h.extent = extent_for(h, caps);
  // Mailbox replaces a waiting image with the newer one, so presenting is not held to the
  // display's refresh. FIFO is the one mode Vulkan requires of every surface, so the fallback
  // needs no check.
  const bool mailbox = std::find(modes->begin(), modes->end(), VK_PRESENT_MODE_MAILBOX_KHR) != modes->end();
  VkSwapchainCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = h.surface;
  info.minImageCount = swap_image_count(caps.minImageCount, caps.maxImageCount);
  info.imageFormat = static_cast<VkFormat>(h.format.format);
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = {h.extent.width, h.extent.height};
  info.imageArrayLayers = 1;
  // The frame arrives by a transfer. The attachment usage is there for the views below: Vulkan
  // does not allow a view of an image that has transfer usage alone.
  info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  // The window is not blended with what lies behind it, whatever alpha the picture carries.
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
  info.clipped = VK_TRUE;
  info.oldSwapchain = old;
  if (VkResult r = h.vkCreateSwapchainKHR(device, &info, nullptr, &h.swapchain); r != VK_SUCCESS) {
    h.swapchain = VK_NULL_HANDLE;
    return fail("the window's swap chain failed: {}", vk_result_text(r));
  }
  h.images = QV_TRY(enumerate<VkImage>(
      [&](uint32_t* n, VkImage* out) { return h.vkGetSwapchainImagesKHR(device, h.swapchain, n, out); }));
  // On a re-make these are views of the old swap chain's images, so they go before the caller
  // destroys that swap chain.
  h.destroy_views();
  for (VkImage image : h.images) {
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = static_cast<VkFormat>(h.format.format);
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView made = VK_NULL_HANDLE;
    if (VkResult r = h.vkCreateImageView(device, &view, nullptr, &made); r != VK_SUCCESS) return result_error(r);
    // Stored as soon as it is made, so if a later view fails the destructor still finds the
    // earlier ones.
    h.views.push_back(made);
  }
  return {};
}

// A new swap chain at the surface's extent now, the old one passed on and then destroyed.
Result<void> remake_swap_chain(PresenterHandles& h) {
  // The fence covers only the copy, not the present queued after it, so the whole device is waited
  // for before the old swap chain and its views go.
  if (VkResult r = h.base.vkDeviceWaitIdle(h.base.device); r != VK_SUCCESS) return result_error(r);
  // Clearing the member first means that a failure before the new one exists leaves null, not a
  // handle that the destructor would destroy a second time.
  const VkSwapchainKHR old = std::exchange(h.swapchain, VK_NULL_HANDLE);
  auto made = create_swap_chain(h, old);
  // Done before the error is passed on, so the old swap chain is released on both outcomes. It may
  // be null, which Vulkan ignores.
  h.vkDestroySwapchainKHR(h.base.device, old, nullptr);
  QV_TRY(std::move(made));
  h.remake_swap_chain = false;
  return {};
}

// Follows h.extent, so it has to run again after anything that may have re-made the swap chain.
Result<void> frame_buffer_for_extent(PresenterHandles& h) {
  const auto size = frame_bytes(h.extent.width, h.extent.height);
  if (!size) return fail("the frame buffer could not be created: {}", vk_result_text(VK_ERROR_OUT_OF_DEVICE_MEMORY));
  return h.upload.ensure(*size);
}

// ---- Presenting ------------------------------------------------------------------------------

Result<void> wait_fence(PresenterHandles& h) {
  // A timeout is not an error code in Vulkan but differs from VK_SUCCESS, so five seconds without
  // a signal also fails the frame.
  if (VkResult r = h.vkWaitForFences(h.base.device, 1, &h.fence, VK_TRUE, kPresentWaitNs); r != VK_SUCCESS)
    return result_error(r);
  return {};
}

Result<uint32_t> acquire(PresenterHandles& h) {
  uint32_t index = 0;
  VkResult r =
      h.vkAcquireNextImageKHR(h.base.device, h.swapchain, kPresentWaitNs, h.image_available, VK_NULL_HANDLE, &index);
  // A suboptimal image is still usable, so this frame goes ahead and the next present looks at the
  // extent. An earlier request is kept.
  h.check_extent = h.check_extent || r == VK_SUBOPTIMAL_KHR;
  if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) return index;
  if (r != VK_ERROR_OUT_OF_DATE_KHR) return fail("the window could not hand over a frame: {}", vk_result_text(r));
  // An out-of-date result hands over no image and leaves image_available unsignalled, so the same
  // semaphore can serve the second try. There is just one: if the new swap chain is out of date as
  // well, the frame fails.
  QV_TRY(remake_swap_chain(h));
  r = h.vkAcquireNextImageKHR(h.base.device, h.swapchain, kPresentWaitNs, h.image_available, VK_NULL_HANDLE, &index);
  if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) return index;
  return result_error(r);
}

}  // namespace

Presenter::Presenter(std::unique_ptr<PresenterHandles> handles) : h_(std::move(handles)) {}
// Defaulted here and not in the header because unique_ptr needs the complete PresenterHandles to
// delete it. A moved-from Presenter holds null and may only be destroyed or assigned to.
Presenter::Presenter(Presenter&&) noexcept = default;
Presenter& Presenter::operator=(Presenter&&) noexcept = default;
Presenter::~Presenter() = default;

// Each step uses what the earlier ones stored in `h`, so the order matters: the surface needs the
// instance, the device choice needs the surface, and the swap chain needs the format. An early
// return destroys `h` and with it whatever was made so far.
Result<Presenter> Presenter::open_window(const std::string& title, uint32_t width, uint32_t height) {
  auto h = std::make_unique<PresenterHandles>();
  h->window = QV_TRY(platform::NativeWindow::open(title, width, height));
  QV_TRY(open_loader(h->base));
  QV_TRY(create_instance(*h));
  QV_TRY(create_surface(*h));
  QV_TRY(choose_presenting_device(*h));
  QV_TRY(create_device(*h));
  QV_TRY(create_sync_objects(*h));
  // The result is dropped; the call is here so that a surface without capabilities fails before
  // its formats are asked for.
  QV_TRY(surface_capabilities(*h));
  QV_TRY(choose_format(*h));
  QV_TRY(create_swap_chain(*h, VK_NULL_HANDLE));
  QV_TRY(frame_buffer_for_extent(*h));
  return Presenter(std::move(h));
}

bool Presenter::pump() {
  h_->window->pump();
  return !h_->window->closed();
}

// A frame goes through events, the wait for the last copy, a possible re-make, the acquisition,
// the CPU fit into the buffer, the copy and the present.
Result<bool> Presenter::present(std::span<const uint8_t> pixels, uint32_t width, uint32_t height) {
  PresenterHandles& h = *h_;
  // Events come first, so a close request that has already arrived stops this frame, and a resize
  // is known before the extent is checked.
  if (!pump()) return false;
  const auto needed = frame_bytes(width, height);
  if (!needed) return fail("a {}x{} frame is too large to show", width, height);
  // Only too few bytes are refused: a 2x2 frame needs 16, so 15 fail, while 20 pass and the last 4
  // are ignored.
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
    if (wanted.width == 0 || wanted.height == 0) {
      // Minimised: nothing can be shown; the swap chain is re-made on return.
      h.remake_swap_chain = true;
      // Counts as success, as the window is still open. The flag set above brings later presents
      // back to this check even if no new resize is reported.
      return true;
    }
    // A resize report alone does not force a re-make: if the surface still has the extent in use,
    // the swap chain stays.
    if (h.remake_swap_chain || !h.swapchain || wanted != h.extent) QV_TRY(remake_swap_chain(h));
    h.check_extent = false;
  }
  const uint32_t index = QV_TRY(acquire(h));

  // The copy follows the acquisition, so a swap chain re-made there gets this frame at its new extent.
  QV_TRY(frame_buffer_for_extent(h));
  // Writes straight into the mapped frame buffer, which is free because the fence wait above saw
  // the last copy finish.
  fit_frame(pixels, {width, height}, h.extent, h.format.swap_red_blue, h.upload.mapping());
  // The image has to end in the present layout, or it could not be handed to vkQueuePresentKHR.
  QV_TRY(h.upload.record_copy(h.commands, h.images[index], h.extent, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR));

  // Reset this late so that a return from any step above leaves the fence signalled. An
  // unsignalled fence with no submission behind it would hold the next wait for its full limit.
  if (VkResult r = h.vkResetFences(h.base.device, 1, &h.fence); r != VK_SUCCESS) return result_error(r);
  // Only the transfer has to wait for the acquired image, as the copy is the part that touches it.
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
  if (VkResult r = h.vkQueueSubmit(h.base.queue, 1, &submit, h.fence); r != VK_SUCCESS) return result_error(r);
  // Holds the caller until the GPU has read the frame buffer, so a copy that hangs is reported by
  // the frame it belongs to.
  QV_TRY(wait_fence(h));

  VkPresentInfoKHR present{};
  present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &h.render_finished;
  present.swapchainCount = 1;
  present.pSwapchains = &h.swapchain;
  present.pImageIndices = &index;
  const VkResult r = h.vkQueuePresentKHR(h.base.queue, &present);
  // The frame may not have been shown, but the window is usable, so this still returns true and
  // the next present re-makes the swap chain.
  if (r == VK_ERROR_OUT_OF_DATE_KHR) h.remake_swap_chain = true;
  if (r == VK_SUBOPTIMAL_KHR) h.check_extent = true;
  if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) return true;
  return fail("the frame could not be presented: {}", vk_result_text(r));
}

// The extent of the current swap chain; after a resize it lags behind the window until the next
// present.
Extent Presenter::extent() const { return h_->extent; }
ChosenFormat Presenter::format() const { return h_->format; }
platform::NativeWindow& Presenter::window() { return *h_->window; }

}  // namespace qv::gfx
