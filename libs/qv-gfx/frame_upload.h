#pragma once
// The GPU half of showing a frame: the host-visible, mapped buffer a frame is
// fitted into (frame_copy.h), and the commands that copy it into an image.

#include <cstdint>

#include "qv-core/error.h"
#include "qv-gfx/surface.h"
#include "qv-gfx/vulkan_base.h"

namespace qv::gfx {

#define QV_FRAME_UPLOAD_FUNCTIONS(X) \
  X(vkCreateBuffer)                  \
  X(vkDestroyBuffer)                 \
  X(vkGetBufferMemoryRequirements)   \
  X(vkAllocateMemory)                \
  X(vkFreeMemory)                    \
  X(vkBindBufferMemory)              \
  X(vkMapMemory)                     \
  X(vkUnmapMemory)                   \
  X(vkResetCommandBuffer)            \
  X(vkBeginCommandBuffer)            \
  X(vkEndCommandBuffer)              \
  X(vkCmdPipelineBarrier)            \
  X(vkCmdCopyBufferToImage)

class FrameUpload {
 public:
  FrameUpload() = default;
  FrameUpload(const FrameUpload&) = delete;
  FrameUpload& operator=(const FrameUpload&) = delete;
  // The device must be idle by then.
  ~FrameUpload() { release(); }

  // Takes the entry points of the base's device; false when one is missing.
  bool load(const VulkanBase& base);

  // A buffer of exactly `size` bytes, kept while the size stays.
  Result<void> ensure(uint64_t size);
  void release();

  // Records into `commands` (reset first) the copy of the whole buffer into
  // `image` at `extent`, its contents discarded before and `final_layout` after.
  Result<void> record_copy(VkCommandBuffer commands, VkImage image, Extent extent, VkImageLayout final_layout) const;

  uint8_t* mapping() const { return mapping_; }

 private:
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
#define QV_DECLARE_UPLOAD_FUNCTION(name) PFN_##name name = nullptr;
  QV_FRAME_UPLOAD_FUNCTIONS(QV_DECLARE_UPLOAD_FUNCTION)
#undef QV_DECLARE_UPLOAD_FUNCTION

  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  uint64_t size_ = 0;
  uint8_t* mapping_ = nullptr;
};

}  // namespace qv::gfx
