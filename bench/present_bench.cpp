// Frames per second of the game window on the Vulkan device at hand (lavapipe
// under Xvfb here): a 1920x1080 frame into a 1920x1080 window, a 1280x720
// frame scaled into it, and beside them the same run's floor for moving such a
// frame at all: memcpy into a mapped buffer, vkCmdCopyBufferToImage into an
// image, a fence wait. Run under an X server:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/present_bench

#include <benchmark/benchmark.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv-gfx/presenter.h"
#include "qv-gfx/vk_result.h"
#include "qv-gfx/vulkan_base.h"
#include "qv-platform/shared_library.h"

namespace {

std::vector<uint8_t> frame_of(uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes(size_t{width} * height * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  return bytes;
}

void present_frames(benchmark::State& state, uint32_t width, uint32_t height) {
  auto presenter = qv::gfx::Presenter::open_window("present_bench", 1920, 1080);
  if (!presenter) {
    state.SkipWithError(presenter.error().text().c_str());
    return;
  }
  const auto frame = frame_of(width, height);
  for (auto _ : state) {
    auto shown = presenter->present(frame, width, height);
    if (!shown || !*shown) {
      state.SkipWithError(shown ? "the window was closed" : shown.error().text().c_str());
      return;
    }
  }
  const auto extent = presenter->extent();
  state.SetLabel(fmt::format("{}x{} frame into {}x{}", width, height, extent.width, extent.height));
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

void BM_BaselineCopy(benchmark::State& state) {
  constexpr uint32_t kWidth = 1920, kHeight = 1080;
  constexpr VkDeviceSize kBytes = VkDeviceSize{kWidth} * kHeight * 4;
  auto loader = qv::platform::SharedLibrary::open_system(qv::gfx::vulkan_loader_name());
  if (!loader) return state.SkipWithError(loader.error().text().c_str());
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(loader->symbol("vkGetInstanceProcAddr"));
#define INSTANCE(name) auto name = reinterpret_cast<PFN_##name>(gipa(instance, #name))
#define DEVICE(name) auto name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device, #name))
  VkInstance instance = VK_NULL_HANDLE;
  INSTANCE(vkCreateInstance);
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "bench", 0, "bench", 0, VK_API_VERSION_1_3};
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &app;
  CHECK_VK(vkCreateInstance(&instance_info, nullptr, &instance));
  INSTANCE(vkEnumeratePhysicalDevices);
  INSTANCE(vkGetPhysicalDeviceMemoryProperties);
  INSTANCE(vkCreateDevice);
  INSTANCE(vkGetDeviceProcAddr);
  INSTANCE(vkDestroyInstance);
  uint32_t count = 1;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  vkEnumeratePhysicalDevices(instance, &count, &physical);
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  VkDevice device = VK_NULL_HANDLE;
  CHECK_VK(vkCreateDevice(physical, &device_info, nullptr, &device));
  DEVICE(vkGetDeviceQueue);
  DEVICE(vkCreateBuffer);
  DEVICE(vkCreateImage);
  DEVICE(vkGetBufferMemoryRequirements);
  DEVICE(vkGetImageMemoryRequirements);
  DEVICE(vkAllocateMemory);
  DEVICE(vkBindBufferMemory);
  DEVICE(vkBindImageMemory);
  DEVICE(vkMapMemory);
  DEVICE(vkCreateCommandPool);
  DEVICE(vkAllocateCommandBuffers);
  DEVICE(vkBeginCommandBuffer);
  DEVICE(vkEndCommandBuffer);
  DEVICE(vkCmdPipelineBarrier);
  DEVICE(vkCmdCopyBufferToImage);
  DEVICE(vkCreateFence);
  DEVICE(vkWaitForFences);
  DEVICE(vkResetFences);
  DEVICE(vkQueueSubmit);
  DEVICE(vkDestroyDevice);
  DEVICE(vkDeviceWaitIdle);
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, 0, 0, &queue);

  VkPhysicalDeviceMemoryProperties memory{};
  vkGetPhysicalDeviceMemoryProperties(physical, &memory);
  const auto memory_type = [&](uint32_t bits, VkMemoryPropertyFlags wanted) {
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
      if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    return 0u;
  };
  VkBufferCreateInfo buffer_info{};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = kBytes;
  buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  CHECK_VK(vkCreateBuffer(device, &buffer_info, nullptr, &buffer));
  VkMemoryRequirements needs{};
  vkGetBufferMemoryRequirements(device, buffer, &needs);
  VkMemoryAllocateInfo allocate{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size,
                                memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                                      VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)};
  VkDeviceMemory buffer_memory = VK_NULL_HANDLE;
  CHECK_VK(vkAllocateMemory(device, &allocate, nullptr, &buffer_memory));
  CHECK_VK(vkBindBufferMemory(device, buffer, buffer_memory, 0));
  void* mapping = nullptr;
  CHECK_VK(vkMapMemory(device, buffer_memory, 0, needs.size, 0, &mapping));

  VkImageCreateInfo image_info{};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_B8G8R8A8_UNORM;
  image_info.extent = {kWidth, kHeight, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VkImage image = VK_NULL_HANDLE;
  CHECK_VK(vkCreateImage(device, &image_info, nullptr, &image));
  vkGetImageMemoryRequirements(device, image, &needs);
  allocate.allocationSize = needs.size;
  allocate.memoryTypeIndex = memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  VkDeviceMemory image_memory = VK_NULL_HANDLE;
  CHECK_VK(vkAllocateMemory(device, &allocate, nullptr, &image_memory));
  CHECK_VK(vkBindImageMemory(device, image, image_memory, 0));

  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
  VkCommandPool pool = VK_NULL_HANDLE;
  CHECK_VK(vkCreateCommandPool(device, &pool_info, nullptr, &pool));
  VkCommandBufferAllocateInfo command_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                           VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer commands = VK_NULL_HANDLE;
  CHECK_VK(vkAllocateCommandBuffers(device, &command_info, &commands));
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
  CHECK_VK(vkBeginCommandBuffer(commands, &begin));
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {kWidth, kHeight, 1};
  vkCmdCopyBufferToImage(commands, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  CHECK_VK(vkEndCommandBuffer(commands));
  VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
  VkFence fence = VK_NULL_HANDLE;
  CHECK_VK(vkCreateFence(device, &fence_info, nullptr, &fence));

  const auto frame = frame_of(kWidth, kHeight);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  for (auto _ : state) {
    std::memcpy(mapping, frame.data(), frame.size());
    CHECK_VK(vkQueueSubmit(queue, 1, &submit, fence));
    CHECK_VK(vkWaitForFences(device, 1, &fence, VK_TRUE, qv::gfx::kPresentWaitNs));
    CHECK_VK(vkResetFences(device, 1, &fence));
  }
  state.SetLabel("1920x1080 memcpy + buffer-to-image copy + fence");
  state.SetItemsProcessed(state.iterations());
  vkDeviceWaitIdle(device);
  // The process ends right after; destroying the device is enough for the driver.
  vkDestroyDevice(device, nullptr);
  vkDestroyInstance(instance, nullptr);
}

BENCHMARK(BM_BaselineCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresentSameSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresentScaled)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
