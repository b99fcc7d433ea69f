// nvnDeviceInitialize and nvnQueueInitialize over the process-wide Vulkan
// device (lavapipe here), checked against what Vulkan itself reports.

#include <gtest/gtest.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdlib>
#include <cstring>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/nvn/nvn.h"
#include "qv-gfx/device.h"
#include "qv-gfx/vulkan_base.h"
#include "qv-platform/environment.h"
#include "qv-platform/shared_library.h"

namespace qv::boot {
namespace {

// Compares the NVN handlers with a second, independent reading of the Vulkan loader.
// read_from_vulkan() opens the loader itself and keeps the name, driver and version of the
// best-ranked 1.3 device. The fixture then enters the handlers without guest code: call() loads
// x0, x1 and pc, looks the handler up in the registry and returns its Ok value. What a handler did
// is read back from the interpreter's host log and from the state recorded per object address, so
// the order of calls within a test matters.
struct Expected {
  std::string name, driver;
  uint32_t version = 0;
};

// The device a Vulkan 1.3 caller would pick by rank, read straight from the loader.
Expected read_from_vulkan() {
  auto loader = platform::SharedLibrary::open_system(gfx::vulkan_loader_name());
  EXPECT_TRUE(loader);
  // With VK_NO_PROTOTYPES no Vulkan function is declared, so each one is fetched through this
  // pointer. A null instance is valid for vkCreateInstance; the later lookups need the created
  // instance.
  auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(loader->symbol("vkGetInstanceProcAddr"));
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "test", 0, "test", 0, VK_API_VERSION_1_3};
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance{};
  EXPECT_EQ(reinterpret_cast<PFN_vkCreateInstance>(gipa(nullptr, "vkCreateInstance"))(&info, nullptr, &instance),
            VK_SUCCESS);
  auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(instance, "vkEnumeratePhysicalDevices"));
  auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(gipa(instance, "vkGetPhysicalDeviceProperties2"));
  uint32_t count = 0;
  // The first call, with a null array, writes only the count; the second fills the vector sized
  // from it.
  enumerate(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  enumerate(instance, &count, devices.data());
  Expected best;
  int best_rank = -1;
  for (auto device : devices) {
    VkPhysicalDeviceDriverProperties driver{};
    driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    VkPhysicalDeviceProperties2 p{};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // Chaining the driver struct through pNext makes one query fill both; driverName is not part
    // of the core properties.
    p.pNext = &driver;
    properties2(device, &p);
    if (p.properties.apiVersion < VK_API_VERSION_1_3) continue;
    // The strict comparison keeps the first of several devices with equal rank. If no device
    // reaches 1.3, the name stays empty, which the caller asserts on.
    if (gfx::device_type_rank(p.properties.deviceType) > best_rank) {
      best_rank = gfx::device_type_rank(p.properties.deviceType);
      best = {p.properties.deviceName, driver.driverName, p.properties.apiVersion};
    }
  }
  reinterpret_cast<PFN_vkDestroyInstance>(gipa(instance, "vkDestroyInstance"))(instance, nullptr);
  return best;
}

class NvnVulkan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = lift::Interpreter::create(0x100000);
    ASSERT_TRUE(made);
    interp_.emplace(std::move(*made));
    own_host(*interp_);
    interp_->hooks.host_functions.base = 0xF0000;
    interp_->hooks.host_functions.capacity = 16;
  }

  // Runs one handler as if the guest had just branched to it: pc holds the host function's
  // address, but no guest instruction is executed. The result is read as Ok, so this suits only
  // calls expected to succeed.
  uint64_t call(std::string_view key, uint64_t x0, uint64_t x1) {
    interp_->cpu.x[0] = x0;
    interp_->cpu.x[1] = x1;
    interp_->cpu.pc = interp_->hooks.host_functions.host_function_for(key).value();
    HleResult result;
    registry_lookup(registry_, key)->handler(result, *interp_);
    return result.as<HleResult::Ok>().value;
  }

  HleRegistry registry_ = build_registry();
  std::optional<lift::Interpreter> interp_;
};

TEST_F(NvnVulkan, DeviceInitializeNamesTheDeviceVulkanReports) {
  const Expected expected = read_from_vulkan();
  ASSERT_FALSE(expected.name.empty()) << "no Vulkan 1.3 device";
  // The addresses are only keys for recorded state here. The flags go onto builder 0x2000 and are
  // later read back from device 0x3000, so initialization has to link the two.
  call("nvn:nvnDeviceBuilderSetFlags", 0x2000, 0x30);
  EXPECT_EQ(call("nvn:nvnDeviceInitialize", 0x3000, 0x2000), 1u);
  ASSERT_EQ(host(*interp_).host_log.size(), 1u);
  EXPECT_EQ(host(*interp_).host_log[0],
            fmt::format("gfx: NVN device 0x3000 on {} (Vulkan {}.{}.{}, {}), flags 0x30", expected.name,
                        VK_API_VERSION_MAJOR(expected.version), VK_API_VERSION_MINOR(expected.version),
                        VK_API_VERSION_PATCH(expected.version), expected.driver));
  EXPECT_EQ(nvn_property(*interp_, 0x3000, "live"), 1u);
  EXPECT_EQ(call("nvn:nvnDeviceGetFlags", 0x3000, 0), 0x30u);
  // A builder that never set flags gives a device with none.
  EXPECT_EQ(call("nvn:nvnDeviceInitialize", 0x3100, 0x2100), 1u);
  EXPECT_TRUE(host(*interp_).host_log.back().ends_with(", flags 0x0")) << host(*interp_).host_log.back();
  EXPECT_EQ(call("nvn:nvnDeviceGetFlags", 0x3100, 0), 0u);

  call("nvn:nvnQueueBuilderSetCommandMemorySize", 0x4000, 0x8000);
  EXPECT_EQ(call("nvn:nvnQueueInitialize", 0x5000, 0x4000), 1u);
  EXPECT_EQ(host(*interp_).host_log.back(), "gfx: NVN queue 0x5000 created");
  // The value was recorded on builder 0x4000, yet it is looked up on queue 0x5000.
  EXPECT_EQ(nvn_recorded_value(*interp_, 0x5000, "nvnQueueBuilderSetCommandMemorySize"), 0x8000u);
  EXPECT_EQ(nvn_property(*interp_, 0x5000, "kind"), 1u);

  // One device for the process.
  EXPECT_EQ(gfx::vulkan_device()->get(), gfx::vulkan_device()->get());
}

TEST_F(NvnVulkan, WithoutADriverTheDeviceIsFalseAndTheRunGoesOn) {
  // Its own process: the device slot of this one may already hold a device.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with 0 and print the expected line to stderr. Both variables are set
  // before the first NVN call because the loader reads its driver list from either name. The exit
  // code folds the checks together: the device call returns 0, the log line gives a reason after
  // its prefix, the queue call returns 0 without logging, and the device is not recorded as live.
  EXPECT_EXIT(
      {
        platform::set_env_text("VK_ICD_FILENAMES", std::string("/nonexistent/icd.json"));
        platform::set_env_text("VK_DRIVER_FILES", std::string("/nonexistent/icd.json"));
        const uint64_t created = call("nvn:nvnDeviceInitialize", 0x3000, 0x2000);
        const std::string& line = host(*interp_).host_log.at(0);
        const bool logged = line.starts_with("gfx: NVN device could not be created: ") &&
                            line.size() > std::strlen("gfx: NVN device could not be created: ");
        const bool no_queue = call("nvn:nvnQueueInitialize", 0x5000, 0x4000) == 0 && host(*interp_).host_log.size() == 1;
        std::fprintf(stderr, "%s\n", line.c_str());
        std::exit(created == 0 && logged && no_queue && !nvn_property(*interp_, 0x3000, "live") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "gfx: NVN device could not be created: ");
}

}  // namespace
}  // namespace qv::boot
