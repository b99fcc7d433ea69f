// Frames per second of the game window on the Vulkan device at hand (lavapipe
// under Xvfb here): a 1920x1080 frame into a 1920x1080 window, a 1280x720
// frame scaled into it, and beside them the same run's floor for moving such a
// frame at all, through the presenter's own code: the frame fitted into the
// mapped frame buffer (a memcpy at the same size), the copy into an image
// recorded and submitted, a fence wait. Run under an X server:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/present_bench

#include <benchmark/benchmark.h>

#include <vector>

#include "qv-gfx/device.h"
#include "qv-gfx/frame_copy.h"
#include "qv-gfx/frame_upload.h"
#include "qv-gfx/presenter.h"
#include "qv-gfx/vulkan_base.h"

namespace {

// The pattern depends only on the index, so each run moves the same bytes. Modulo 256, i = 0, 1, 2
// give 0, 131, 6. The first term alone would repeat every 256 bytes; the shift adds one more every
// 4096, so byte 4096 is 1 where byte 0 is 0.
std::vector<uint8_t> frame_of(uint32_t width, uint32_t height) {
  // Widening the width first makes the whole product size_t. A 1920x1080 frame at four bytes a
  // pixel is 8,294,400 bytes.
  std::vector<uint8_t> bytes(size_t{width} * height * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  return bytes;
}

// The requested window size is fixed and only the frame size varies, so a 1280x720 frame has to
// grow 1.5 times each way to fill it. Opening the window and filling the frame stay outside the
// timed loop.
void present_frames(benchmark::State& state, uint32_t width, uint32_t height) {
  auto presenter = qv::gfx::Presenter::open_window("present_bench", 1920, 1080);
  if (!presenter) {
    state.SkipWithError(presenter.error().text().c_str());
    return;
  }
  const auto frame = frame_of(width, height);
  for (auto _ : state) {
    auto shown = presenter->present(frame, width, height);
    // Two ways to stop: an empty result carries an error, while a result holding false means the
    // window was closed. The result must be tested before it is dereferenced.
    if (!shown || !*shown) {
      state.SkipWithError(shown ? "the window was closed" : shown.error().text().c_str());
      return;
    }
  }
  // The label takes the size the presenter reports, not the one asked for, so a window that came
  // out different shows up in the results.
  const auto extent = presenter->extent();
  state.SetLabel(fmt::format("{}x{} frame into {}x{}", width, height, extent.width, extent.height));
  // One item is one frame, so the reported items per second are frames per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_PresentSameSize(benchmark::State& state) { present_frames(state, 1920, 1080); }
void BM_PresentScaled(benchmark::State& state) { present_frames(state, 1280, 720); }

// ---- The baseline ------------------------------------------------------------------------

#define CHECK_VK(call)                                                  \
  do {                                                                  \
    if (VkResult r = (call); r != VK_SUCCESS) {                         \
      state.SkipWithError(qv::gfx::vk_result_text(r).c_str());          \
      return;                                                           \
    }                                                                   \
  } while (0)

// The presenter's own frame buffer, fit and copy on the process-wide device,
// into a plain image: what is left once acquiring and presenting are taken away.
void BM_BaselineCopy(benchmark::State& state) {
  constexpr qv::gfx::Extent kExtent{1920, 1080};
  auto made = qv::gfx::vulkan_device();
  if (!made) return state.SkipWithError(made.error().text().c_str());
  const qv::gfx::VulkanBase& base = (*made)->base();
  const VkDevice device = base.device;
  qv::gfx::FrameUpload upload;
  if (!upload.load(base)) return state.SkipWithError("the device lacks a frame upload entry point");
  if (auto ready = upload.ensure(*qv::gfx::frame_bytes(kExtent.width, kExtent.height)); !ready)
    return state.SkipWithError(ready.error().text().c_str());
// Each use declares a local function pointer named after the entry point, looked up by that same
// name, so the calls below read like ordinary Vulkan calls.
#define DEVICE(name) auto name = base.device_proc<PFN_##name>(#name)
  DEVICE(vkCreateImage);
  DEVICE(vkDestroyImage);
  DEVICE(vkGetImageMemoryRequirements);
  DEVICE(vkAllocateMemory);
  DEVICE(vkFreeMemory);
  DEVICE(vkBindImageMemory);
  DEVICE(vkCreateCommandPool);
  DEVICE(vkDestroyCommandPool);
  DEVICE(vkAllocateCommandBuffers);
  DEVICE(vkCreateFence);
  DEVICE(vkDestroyFence);
  DEVICE(vkWaitForFences);
  DEVICE(vkResetFences);
  DEVICE(vkQueueSubmit);
#undef DEVICE
  auto vkGetPhysicalDeviceMemoryProperties =
      base.instance_proc<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties");

  VkImageCreateInfo image_info{};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_B8G8R8A8_UNORM;
  image_info.extent = {kExtent.width, kExtent.height, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The image is only ever the target of a copy, so transfer destination is the one usage it
  // needs.
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VkImage image = VK_NULL_HANDLE;
  CHECK_VK(vkCreateImage(device, &image_info, nullptr, &image));
  VkMemoryRequirements needs{};
  vkGetImageMemoryRequirements(device, image, &needs);
  VkPhysicalDeviceMemoryProperties memory{};
  vkGetPhysicalDeviceMemoryProperties(base.physical, &memory);
  uint32_t memory_type = 0;
  // Bit i of memoryTypeBits says whether the image may live in memory type i. The first type both
  // allowed and device-local wins: with bits 0b110 and only type 2 device-local, type 1 is passed
  // over and 2 is taken.
  for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
    if ((needs.memoryTypeBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
      memory_type = i;
      break;
    }
  // The size comes from the requirements, not from width * height * 4, since an optimally tiled
  // image may need padding.
  VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, memory_type};
  VkDeviceMemory image_memory = VK_NULL_HANDLE;
  CHECK_VK(vkAllocateMemory(device, &allocate, nullptr, &image_memory));
  CHECK_VK(vkBindImageMemory(device, image, image_memory, 0));

  // The single command buffer is recorded again for every frame, which Vulkan allows only if its
  // pool permits resetting buffers one by one.
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                    VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, base.family};
  VkCommandPool pool = VK_NULL_HANDLE;
  CHECK_VK(vkCreateCommandPool(device, &pool_info, nullptr, &pool));
  VkCommandBufferAllocateInfo command_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                           VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer commands = VK_NULL_HANDLE;
  CHECK_VK(vkAllocateCommandBuffers(device, &command_info, &commands));
  // No flags means the fence starts unsignalled, as a submit requires.
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
  VkFence fence = VK_NULL_HANDLE;
  CHECK_VK(vkCreateFence(device, &fence_info, nullptr, &fence));

  const auto frame = frame_of(kExtent.width, kExtent.height);
  // Filled once and reused: re-recording changes the contents of the command buffer, not its
  // handle. No semaphores are named, as nothing is acquired or presented; the fence alone orders
  // the frames.
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  for (auto _ : state) {
    // Writing the mapped buffer and re-recording the commands are both allowed only once the
    // device has finished with them. The fence wait at the end of the previous pass ensures that,
    // so one frame at most is in flight.
    qv::gfx::fit_frame(frame, kExtent, kExtent, false, upload.mapping());
    if (auto recorded = upload.record_copy(commands, image, kExtent, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL); !recorded)
      return state.SkipWithError(recorded.error().text().c_str());
    CHECK_VK(vkQueueSubmit(base.queue, 1, &submit, fence));
    // A timeout returns VK_TIMEOUT, which is not VK_SUCCESS, so a stuck device ends the benchmark
    // with an error instead of hanging it.
    CHECK_VK(vkWaitForFences(device, 1, &fence, VK_TRUE, qv::gfx::kPresentWaitNs));
    // A signalled fence stays signalled until reset, and the next submit needs it unsignalled.
    CHECK_VK(vkResetFences(device, 1, &fence));
  }
  state.SetLabel("1920x1080 fit + buffer-to-image copy + fence");
  state.SetItemsProcessed(state.iterations());
  // Nothing may be destroyed while the device still uses it. This wait also comes before the
  // upload object goes out of scope at the end of the function.
  base.vkDeviceWaitIdle(device);
  // The process-wide device stays; what was made for this run goes.
  vkDestroyFence(device, fence, nullptr);
  // Destroying the pool frees its command buffer too, so that has no call of its own.
  vkDestroyCommandPool(device, pool, nullptr);
  // The image goes before the memory it is bound to, so it never outlives its backing.
  vkDestroyImage(device, image, nullptr);
  vkFreeMemory(device, image_memory, nullptr);
}

// Wall time, because the thread sleeps in the fence wait while the copy runs elsewhere; rates
// taken from its CPU time would leave that wait out and come out too high.
BENCHMARK(BM_BaselineCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresentSameSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresentScaled)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
