// build_registry: the family registrars in a fixed order. Later registrations
// win (an exact row replaces an earlier row of the same name, a prefix row an
// earlier equal prefix), which is how the scheduled nn::os rows of
// register_os_threads take over the single-thread ones.

#include "qv-boot/hle/registry.h"

namespace qv::boot {
namespace {

#define QV_STEP(registrar) {#registrar, registrar}
constexpr RegistryBuildStep kSteps[] = {
    QV_STEP(register_c_strings),  QV_STEP(register_ro),         QV_STEP(register_exit),
    QV_STEP(register_os_single),  QV_STEP(register_libm),       QV_STEP(register_cxx),
    QV_STEP(register_mem),        QV_STEP(register_pmr),        QV_STEP(register_fs),
    QV_STEP(register_lmem),       QV_STEP(register_os_threads), QV_STEP(register_system),
    QV_STEP(register_numbers),    QV_STEP(register_printf),     QV_STEP(register_stdio),
    QV_STEP(register_pthread),    QV_STEP(register_vi),         QV_STEP(register_nvn_device),
    QV_STEP(register_nvn_mem),    QV_STEP(register_nvn_tex),    QV_STEP(register_nvn_win),
    QV_STEP(register_nvn_cmd),    QV_STEP(register_nvn_state),  QV_STEP(register_nvn_prog),
    QV_STEP(register_hid),        QV_STEP(register_svc),        QV_STEP(register_audio),
    QV_STEP(register_opus),       QV_STEP(register_prepo),      QV_STEP(register_movie),
};
#undef QV_STEP

}  // namespace

std::span<const RegistryBuildStep> registry_build_steps() { return kSteps; }

HleRegistry build_registry() {
  HleRegistry registry;
  for (const auto& step : kSteps) step.add(registry);
  return registry;
}

}  // namespace qv::boot
