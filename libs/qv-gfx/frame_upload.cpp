// The frame buffer and the copy from it into an image.

#include "qv-gfx/frame_upload.h"

#include <optional>

namespace qv::gfx {

namespace {

// Keeps one mapped buffer for frame pixels and records the commands that copy it into an image.
// load comes first, as the other methods call through the entry points it fills in; then ensure
// makes the buffer, the caller writes through mapping() and submits what record_copy recorded. The
// methods share the handles and size_, which ensure sets last: after a failure halfway it is still
// 0, so the next ensure for a nonzero size releases the leftovers and starts again.
std::unexpected<Error> result_error(VkResult r) { return fail("{}", vk_result_text(r)); }

}  // namespace

// The handles are borrowed from the base, so its device has to outlive this object. A missing
// entry point does not end the lookups; only the returned flag tells of it.
bool FrameUpload::load(const VulkanBase& base) {
  physical_ = base.physical;
  device_ = base.device;
  vkGetPhysicalDeviceMemoryProperties =
      base.instance_proc<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties");
  bool complete = vkGetPhysicalDeviceMemoryProperties != nullptr;
#define QV_LOAD_UPLOAD_FUNCTION(name)                 \
  name = base.device_proc<PFN_##name>(#name);        \
  complete = complete && name != nullptr;
  QV_FRAME_UPLOAD_FUNCTIONS(QV_LOAD_UPLOAD_FUNCTION)
#undef QV_LOAD_UPLOAD_FUNCTION
  return complete;
}

// The buffer goes before the memory bound to it. Nulling the handles makes a second call do
// nothing. The GPU must be done with the buffer by then, which holds for ensure with a new size
// too, since it comes through here.
void FrameUpload::release() {
  if (mapping_) vkUnmapMemory(device_, memory_);
  if (buffer_) vkDestroyBuffer(device_, buffer_, nullptr);
  if (memory_) vkFreeMemory(device_, memory_, nullptr);
  mapping_ = nullptr;
  buffer_ = VK_NULL_HANDLE;
  memory_ = VK_NULL_HANDLE;
  size_ = 0;
}

Result<void> FrameUpload::ensure(uint64_t size) {
  if (buffer_ && size == size_) return {};
  release();
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (VkResult r = vkCreateBuffer(device_, &info, nullptr, &buffer_); r != VK_SUCCESS) {
    buffer_ = VK_NULL_HANDLE;
    return fail("the frame buffer could not be created: {}", vk_result_text(r));
  }
  VkMemoryRequirements needs{};
  vkGetBufferMemoryRequirements(device_, buffer_, &needs);
  VkPhysicalDeviceMemoryProperties memory{};
  vkGetPhysicalDeviceMemoryProperties(physical_, &memory);
  // Coherent memory lets the CPU's writes reach the device without flush calls, and none are made
  // here.
  constexpr VkMemoryPropertyFlags kWanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  std::optional<uint32_t> type;
  // The first type that the buffer allows and that has both properties wins. With memoryTypeBits
  // of 10, binary 1010, only types 1 and 3 are considered.
  for (uint32_t i = 0; i < memory.memoryTypeCount && !type; ++i)
    if ((needs.memoryTypeBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & kWanted) == kWanted) type = i;
  if (!type) return fail("no host-visible memory for the frame buffer");
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate.allocationSize = needs.size;
  allocate.memoryTypeIndex = *type;
  if (VkResult r = vkAllocateMemory(device_, &allocate, nullptr, &memory_); r != VK_SUCCESS) {
    memory_ = VK_NULL_HANDLE;
    return result_error(r);
  }
  if (VkResult r = vkBindBufferMemory(device_, buffer_, memory_, 0); r != VK_SUCCESS) return result_error(r);
  void* mapped = nullptr;
  if (VkResult r = vkMapMemory(device_, memory_, 0, needs.size, 0, &mapped); r != VK_SUCCESS) return result_error(r);
  mapping_ = static_cast<uint8_t*>(mapped);
  size_ = size;
  return {};
}

Result<void> FrameUpload::record_copy(VkCommandBuffer commands, VkImage image, Extent extent,
                                      VkImageLayout final_layout) const {
  if (VkResult r = vkResetCommandBuffer(commands, 0); r != VK_SUCCESS) return result_error(r);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = vkBeginCommandBuffer(commands, &begin); r != VK_SUCCESS) return result_error(r);
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = 0;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // From the transfer stage, which a swap image's acquisition semaphore
  // guards, so the layout change waits for the image to be free.
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
  // The row length and image height stay 0, which means tightly packed rows: a 1280x720 copy of
  // 4-byte pixels reads 3686400 bytes, so the buffer must hold at least that many.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {extent.width, extent.height, 1};
  vkCmdCopyBufferToImage(commands, buffer_, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // No later access is named, so whatever uses the image next has to wait on the submission's
  // semaphore or fence.
  barrier.dstAccessMask = 0;
  barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.newLayout = final_layout;
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                       0, nullptr, 1, &barrier);
  if (VkResult r = vkEndCommandBuffer(commands); r != VK_SUCCESS) return result_error(r);
  return {};
}

}  // namespace qv::gfx
