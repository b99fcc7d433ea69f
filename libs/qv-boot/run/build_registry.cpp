// build_registry and the builder's own tables. The order of the steps is
// fixed: later registrations win (an exact row replaces an earlier row of the
// same name, a prefix row an earlier equal prefix), which is how the scheduled
// nn::os rows of register_os_threads take over the single-thread ones.
//
// Rows whose handlers belong to a family not built yet carry no handler and
// are left out (see HleTableRow); their names and texts are final.

#include <array>

#include "qv-boot/crt/libc.h"
#include "qv-boot/crt/libm.h"
#include "qv-boot/crt/numbers.h"
#include "qv-boot/crt/printf.h"
#include "qv-boot/crt/stdio_streams.h"
#include "qv-boot/env/codec.h"
#include "qv-boot/env/system.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/os/lmem.h"
#include "qv-boot/os/pthread.h"
#include "qv-boot/os/single_thread.h"
#include "qv-boot/os/sync.h"

namespace qv::boot {
namespace {

using Rows = std::span<const HleTableRow>;

void add_rows(HleRegistry& registry, Rows rows) {
  for (const auto& row : rows) {
    if (!row.handler) continue;
    if (row.prefix) registry_add_prefix(registry, row.name, row.handler, row.description);
    else registry_add(registry, row.name, row.handler, row.description);
  }
}

// ---- Step 1: C strings --------------------------------------------------------

constexpr HleTableRow kCStringRows[] = {
    {"memcpy", libc::memcpy, "standard C memcpy semantics"},
    {"memmove", libc::memcpy, "standard C memmove semantics"},
    {"memset", libc::memset, "standard C memset semantics"},
    {"memcmp", libc::memcmp, "standard C memcmp semantics"},
    {"bcmp", libc::memcmp, "memcmp semantics, boolean result unused"},
    {"memchr", libc::memchr, "standard C memchr semantics"},
    {"strlen", libc::strlen, "standard C strlen semantics"},
    {"strnlen", libc::strnlen, "standard C strnlen semantics"},
    {"strcmp", libc::strcmp, "standard C strcmp semantics"},
    {"strncmp", libc::strncmp, "standard C strncmp semantics"},
    {"strcpy", libc::strcpy, "standard C strcpy semantics"},
    {"strncpy", libc::strncpy, "standard C strncpy semantics"},
    {"strchr", libc::strchr, "standard C strchr semantics"},
    {"strrchr", libc::strrchr, "standard C strrchr semantics"},
    {"strstr", libc::strstr, "standard C strstr semantics"},
    {"__nnmusl_init_dso", hle_return_zero,
     "assumption: registers TLS and atexit for a shared object, which this module is not"},
    {"__nnmusl_fini_dso", hle_return_zero, "assumption: paired teardown of the initialiser above"},
};

// ---- Steps 2 to 4: RELRO protection and exit registration --------------------

constexpr HleTableRow kRelroRows[] = {
    {"_ZN2nn2ro12ProtectRelroE", hle_return_zero,
     "the flat guest address space has no page permissions, so protection succeeds trivially", true},
    {"_ZN2nn2ro14UnprotectRelroE", hle_return_zero, "paired with ProtectRelro in the flat guest address space", true},
};

constexpr std::string_view kExitHandler = "registers an exit handler; the host has no guest exit path to run it from yet";
constexpr HleTableRow kExitRows[] = {
    {"atexit", hle_return_zero, kExitHandler},
    {"at_quick_exit", hle_return_zero, kExitHandler},
    {"__cxa_finalize", hle_return_zero, kExitHandler},
};

constexpr HleTableRow kCxaAtexitRows[] = {
    {"__cxa_atexit", hle_return_zero, "same contract as atexit for C++ static destructors", true},
};

// ---- Step 6: the math library -------------------------------------------------

constexpr std::string_view kMath = "musl math library algorithms; args arrive in s/d registers, result in v0";
#define QV_MATH_ROW(name, handler) {#name, QV_LIBM_HANDLER(handler), kMath},
constexpr HleTableRow kMathRows[] = {QV_LIBM_ROWS(QV_MATH_ROW)};
#undef QV_MATH_ROW

// ---- Step 11: lmem frame heaps ------------------------------------------------

constexpr HleTableRow kLmemRows[] = {
    {"_ZN2nn4lmem15CreateFrameHeapEPvmiPNS0_6detail8HeapHeadE", lmem::create_frame_heap_in_head,
     "frame heap state kept in the caller's HeapHead"},
    {"_ZN2nn4lmem15CreateFrameHeapEPvmi", lmem::create_frame_heap, "head placed at the start of the region, as nnSdk does"},
    {"_ZN2nn4lmem16DestroyFrameHeapEPNS0_6detail8HeapHeadE", lmem::destroy_frame_heap,
     "clears the tag; the memory stays the caller's"},
    {"_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi", lmem::allocate_from_frame_heap,
     "head-up for positive alignment, tail-down for negative; null when full; ZeroClear honoured"},
    {"_ZN2nn4lmem15FreeToFrameHeapEPNS0_6detail8HeapHeadENS0_8FreeModeE", lmem::free_to_frame_heap,
     "releases the head side, the tail side, or both"},
};

// ---- Step 13: util, oe, account, time, aoc and diag ---------------------------

constexpr std::string_view kNoAutoSleep = "recorded; the PC has no auto-sleep to extend";
constexpr std::string_view kExitAsMessages = "exit requests are delivered as messages";
constexpr std::string_view kNoAddOnContent = "no add-on content is installed";
constexpr HleTableRow kSystemRows[] = {
    {"_ZN2nn4util11ReferSymbolEPKv", hle_return_zero, "only keeps a symbol linked; it has no run-time effect"},
    {"_ZN2nn2oe10InitializeEv", hle_return_zero, "the applet environment needs no setup on the host"},
    {"_ZN2nn2oe23GetCurrentGraphicsScaleEv", hle_return_zero,
     "0, the default scale: the game takes its normal path at 0x1818434"},
    {"_ZN2nn2oe16GetOperationModeEv", hle_return_one, "the PC presents as a docked console"},
    {"_ZN2nn2oe18GetPerformanceModeEv", hle_return_one, "docked boost mode, the full-resolution configuration"},
    {"_ZN2nn2oe20GetCurrentFocusStateEv", hle_return_one, "the game window is in focus"},
    {"_ZN2nn2oe18GetDesiredLanguageEv", sys::get_desired_language, "the launcher's language setting, default en-US"},
    {"_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE", sys::get_display_version,
     "the version string from the title's control.nacp"},
    {"_ZN2nn2oe22PopNotificationMessageEv", sys::pop_notification_message,
     "waits for an applet message; the launcher sends one only to request exit"},
    {"_ZN2nn2oe25GetProgramTotalActiveTimeEv", sys::get_program_total_active_time,
     "time since launch on the host clock"},
    {"_ZN2nn2oe24GetExpectedVolumeBalanceEPfS1_", sys::get_expected_volume_balance,
     "launcher volume balance, default 1.0 and 1.0"},
    {"_ZN2nn2oe24SetExpectedVolumeBalanceEff", sys::set_expected_volume_balance, "recorded for later reads"},
    {"_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb", sys::set_inactivity_detection_extended, kNoAutoSleep},
    {"_ZN2nn2oe44SetUserInactivityDetectionTimeExtendedUnsafeEb", sys::set_inactivity_detection_extended, kNoAutoSleep},
    {"_ZN2nn2oe37IsUserInactivityDetectionTimeExtendedEv", sys::is_inactivity_detection_extended,
     "reports the recorded flag"},
    {"_ZN2nn2oe20SetFocusHandlingModeENS0_17FocusHandlingModeE", hle_return_zero,
     "the host never suspends the game on focus loss"},
    {"_ZN2nn2oe28SetResumeNotificationEnabledEb", hle_return_zero,
     "the host never suspends the game, so no resume message is produced"},
    {"_ZN2nn2oe42SetOperationModeChangedNotificationEnabledEb", hle_return_zero,
     "the operation mode never changes on the PC"},
    {"_ZN2nn2oe44SetPerformanceModeChangedNotificationEnabledEb", hle_return_zero,
     "the performance mode never changes on the PC"},
    {"_ZN2nn2oe42SetGraphicsScaleChangedNotificationEnabledEb", hle_return_zero,
     "the graphics scale never changes on the PC"},
    {"_ZN2nn2oe31EnterExitRequestHandlingSectionEv", hle_return_zero, kExitAsMessages},
    {"_ZN2nn2oe31LeaveExitRequestHandlingSectionEv", hle_return_zero, kExitAsMessages},
    {"_ZN2nn2oe15SetCpuBoostModeENS0_12CpuBoostModeE", hle_return_zero,
     "the host CPU does not change clocks for the guest"},
    {"_ZN2nn7account10InitializeEv", hle_return_zero, "one local profile"},
    {"_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE", sys::try_open_preselected_user,
     "the PC's single local profile is always preselected"},
    {"_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE", sys::get_user_id, "the Uid carried in the handle"},
    {"_ZN2nn7account9CloseUserERKNS0_10UserHandleE", hle_return_zero, "handles hold no host resources"},
    {"_ZN2nn7account17GetLastOpenedUserEPNS0_3UidE", sys::get_last_opened_user, "the local profile's Uid"},
    {"_ZN2nn4time10InitializeEv", hle_return_zero, "the host clock needs no setup"},
    {"_ZN2nn4time8FinalizeEv", hle_return_zero, "the host clock needs no teardown"},
    {"_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", sys::get_current_time,
     "host wall clock, POSIX seconds"},
    {"_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE",
     sys::to_calendar_time, "civil time in UTC; no console time-zone database"},
    {"_ZN2nn3aoc17CountAddOnContentEv", hle_return_zero, kNoAddOnContent},
    {"_ZN2nn3aoc16ListAddOnContentEPiii", hle_return_zero, kNoAddOnContent},
    {"_ZN2nn4diag6detail9AbortImplEPKNS_6ResultE", sys::abort_with_result,
     "a game abort stops the run with its result code"},
    {"_ZN2nn4diag6detail9AbortImplEv", sys::abort, "a game abort stops the run"},
    {"_ZN2nn4diag6detail11NotNullImplEm", sys::not_null,
     "true when the value is not null; the caller tests the result (0x1567e0)"},
};

// ---- Step 14: errno, libc, pthread, stdio, printf and trace hooks ------------

constexpr std::string_view kStandardC = "standard C";
constexpr std::string_view kCLocale = "C locale";
constexpr std::string_view kUnsignedParse = "C semantics: negation wraps, saturation with ERANGE";
constexpr std::string_view kPrintf = "musl printf semantics, AAPCS64 varargs";
constexpr std::string_view kBlockingMutex = "the scheduler's blocking mutex";
constexpr std::string_view kThreadSlotValue = "the calling thread's slot value";
constexpr std::string_view kNoTracer = "no tracer installed";
constexpr HleTableRow kLibcRows[] = {
    {"__errno_location", libc::errno_location, "a per-thread errno word"},
    {"strcat", libc::strcat, kStandardC},
    {"strncat", libc::strncat, kStandardC},
    {"toupper", libc::toupper, kCLocale},
    {"tolower", libc::tolower, kCLocale},
    {"islower", libc::islower, kCLocale},
    {"isspace", libc::isspace, kCLocale},
    {"abs", libc::abs, "standard C, abs(INT_MIN) wraps as musl does"},
    {"strcasecmp", libc::strcasecmp, kCLocale},
    {"wmemchr", libc::wmemchr, "32-bit wchar_t"},
    {"strtol", libc::strtol, "C semantics: base prefixes, saturation with ERANGE"},
    {"strtoul", libc::strtoul, kUnsignedParse},
    {"strtoull", libc::strtoul, kUnsignedParse},
    {"atoi", libc::atoi, "strtol without error reporting"},
    {"strtod", libc::strtod, "decimal, inf and nan; correctly rounded"},
    {"strtof", libc::strtof, "decimal, inf and nan; ERANGE on overflow"},
    {"atof", libc::atof, "strtod without an end pointer"},
    {"sprintf", libc::sprintf, kPrintf},
    {"snprintf", libc::snprintf, kPrintf},
    {"vsnprintf", libc::vsnprintf, "musl printf semantics, AAPCS64 va_list"},
    {"sscanf", libc::sscanf, "integers, floats, strings, sets and %n"},
    {"fopen", libc::fopen, "read-only stdio over the nn::fs mounts"},
    {"fread", libc::fread, "reads from the host file at the stream position"},
    {"fseek", libc::fseek, "SEEK_SET, SEEK_CUR, SEEK_END"},
    {"ftell", libc::ftell, "the stream position"},
    {"fclose", libc::fclose, "releases the stream"},
    {"pthread_mutex_lock", os_sync::lock_mutex, kBlockingMutex},
    {"pthread_mutex_unlock", os_sync::unlock_mutex, kBlockingMutex},
    {"pthread_cond_broadcast", os_sync::broadcast_condition_variable, "the scheduler's condition variable"},
    {"pthread_cond_clockwait", pthread::cond_clockwait, "timed wait on the monotonic or realtime clock"},
    {"pthread_key_create", os_single::allocate_tls_slot, "a thread-local slot"},
    {"pthread_getspecific", pthread::getspecific, kThreadSlotValue},
    {"pthread_setspecific", pthread::setspecific, kThreadSlotValue},
    {"pthread_create", pthread::create, "a guest thread with a 1 MiB stack from the host arena"},
    {"_ZNSt3__16thread6detachEv", std_thread::detach, "host threads need no joining; the handle is cleared"},
    {"_ZNSt3__16threadD1Ev", std_thread::destroy, "a joinable thread terminates, as std::thread does"},
    {"rand", libc::rand, "musl's 64-bit LCG"},
    {"__assert_fail", libc::assert_fail, "a failed assertion stops the run with its text"},
    {"setlocale", libc::setlocale, "only the C locale exists"},
    {"fegetenv", hle_zero_u64_at_x0, "default environment: round to nearest, no traps"},
    {"fesetenv", libc::fesetenv, "accepted for round-to-nearest"},
    {"fesetround", libc::fesetround, "accepted for round-to-nearest"},
    {"ZSTD_trace_compress_begin", hle_return_zero, kNoTracer},
    {"ZSTD_trace_compress_end", hle_return_zero, kNoTracer},
    {"ZSTD_trace_decompress_begin", hle_return_zero, kNoTracer},
    {"ZSTD_trace_decompress_end", hle_return_zero, kNoTracer},
};

// ---- Step 26: Opus decoders ------------------------------------------------------

constexpr std::string_view kOpus = "Opus on the host: correct sample counts, decoded as silence until mixing lands";
constexpr HleTableRow kOpusRows[] = {
    {"_ZN2nn5codec28GetOpusDecoderWorkBufferSizeEii", hle_return_page_size, kOpus},
    {"_ZN2nn5codec36GetHardwareOpusDecoderWorkBufferSizeEiii", hle_return_page_size, kOpus},
    {"_ZN2nn5codec39GetOpusMultiStreamDecoderWorkBufferSizeEiiii", hle_return_page_size, kOpus},
    {"_ZN2nn5codec47GetHardwareOpusMultiStreamDecoderWorkBufferSizeEiiiii", hle_return_page_size, kOpus},
    {"_ZN2nn5codec21InitializeOpusDecoderEPNS0_15OpusDecoderTypeEiiPvm", codec::initialize_opus_decoder, kOpus},
    {"_ZN2nn5codec29InitializeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeEiiPvmi", codec::initialize_opus_decoder, kOpus},
    {"_ZN2nn5codec32InitializeOpusMultiStreamDecoderEPNS0_26OpusMultiStreamDecoderTypeEiiiiPKhPvm", codec::initialize_opus_multi_stream_decoder, kOpus},
    {"_ZN2nn5codec40InitializeHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeEiiiiPKhPvmi", codec::initialize_opus_multi_stream_decoder, kOpus},
    {"_ZN2nn5codec19FinalizeOpusDecoderEPNS0_15OpusDecoderTypeE", codec::finalize_opus_decoder, kOpus},
    {"_ZN2nn5codec27FinalizeHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE", codec::finalize_opus_decoder, kOpus},
    {"_ZN2nn5codec30FinalizeOpusMultiStreamDecoderEPNS0_26OpusMultiStreamDecoderTypeE", codec::finalize_opus_decoder, kOpus},
    {"_ZN2nn5codec38FinalizeHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeE", codec::finalize_opus_decoder, kOpus},
    {"_ZN2nn5codec16ResetOpusDecoderEPNS0_15OpusDecoderTypeE", hle_return_zero, kOpus},
    {"_ZN2nn5codec24ResetHardwareOpusDecoderEPNS0_23HardwareOpusDecoderTypeE", hle_return_zero, kOpus},
    {"_ZN2nn5codec27ResetOpusMultiStreamDecoderEPNS0_26OpusMultiStreamDecoderTypeE", hle_return_zero, kOpus},
    {"_ZN2nn5codec35ResetHardwareOpusMultiStreamDecoderEPNS0_34HardwareOpusMultiStreamDecoderTypeE", hle_return_zero, kOpus},
    {"_ZN2nn5codec24GetOpusDecoderSampleRateEPKNS0_15OpusDecoderTypeE", codec::get_opus_decoder_sample_rate, kOpus},
    {"_ZN2nn5codec32GetHardwareOpusDecoderSampleRateEPKNS0_23HardwareOpusDecoderTypeE", codec::get_opus_decoder_sample_rate, kOpus},
    {"_ZN2nn5codec35GetOpusMultiStreamDecoderSampleRateEPKNS0_26OpusMultiStreamDecoderTypeE", codec::get_opus_decoder_sample_rate, kOpus},
    {"_ZN2nn5codec43GetHardwareOpusMultiStreamDecoderSampleRateEPKNS0_34HardwareOpusMultiStreamDecoderTypeE", codec::get_opus_decoder_sample_rate, kOpus},
    {"_ZN2nn5codec26GetOpusDecoderChannelCountEPKNS0_15OpusDecoderTypeE", codec::get_opus_decoder_channel_count, kOpus},
    {"_ZN2nn5codec34GetHardwareOpusDecoderChannelCountEPKNS0_23HardwareOpusDecoderTypeE", codec::get_opus_decoder_channel_count, kOpus},
    {"_ZN2nn5codec37GetOpusMultiStreamDecoderChannelCountEPKNS0_26OpusMultiStreamDecoderTypeE", codec::get_opus_decoder_channel_count, kOpus},
    {"_ZN2nn5codec45GetHardwareOpusMultiStreamDecoderChannelCountEPKNS0_34HardwareOpusMultiStreamDecoderTypeE", codec::get_opus_decoder_channel_count, kOpus},
    {"_ZN2nn5codec41GetOpusMultiStreamDecoderTotalStreamCountEPKNS0_26OpusMultiStreamDecoderTypeE", codec::get_opus_multi_stream_decoder_total_stream_count, kOpus},
    {"_ZN2nn5codec49GetHardwareOpusMultiStreamDecoderTotalStreamCountEPKNS0_34HardwareOpusMultiStreamDecoderTypeE", codec::get_opus_multi_stream_decoder_total_stream_count, kOpus},
    {"_ZN2nn5codec42GetOpusMultiStreamDecoderStereoStreamCountEPKNS0_26OpusMultiStreamDecoderTypeE", codec::get_opus_multi_stream_decoder_stereo_stream_count, kOpus},
    {"_ZN2nn5codec50GetHardwareOpusMultiStreamDecoderStereoStreamCountEPKNS0_34HardwareOpusMultiStreamDecoderTypeE", codec::get_opus_multi_stream_decoder_stereo_stream_count, kOpus},
    {"_ZN2nn5codec21DecodeOpusInterleavedEPNS0_15OpusDecoderTypeEPmPiPsmPKvm", codec::decode_opus_interleaved, kOpus},
    {"_ZN2nn5codec33DecodeOpusInterleavedWithHardwareEPNS0_23HardwareOpusDecoderTypeEPmPiPsmPKvm", codec::decode_opus_interleaved, kOpus},
    {"_ZN2nn5codec32DecodeOpusMultiStreamInterleavedEPNS0_26OpusMultiStreamDecoderTypeEPmPiPsmPKvm", codec::decode_opus_interleaved, kOpus},
    {"_ZN2nn5codec44DecodeOpusMultiStreamInterleavedWithHardwareEPNS0_34HardwareOpusMultiStreamDecoderTypeEPmPiPsmPKvm", codec::decode_opus_interleaved, kOpus},
};

void add_c_strings(HleRegistry& r) { add_rows(r, kCStringRows); }
void add_relro(HleRegistry& r) { add_rows(r, kRelroRows); }
void add_exit(HleRegistry& r) { add_rows(r, kExitRows); }
void add_cxa_atexit(HleRegistry& r) { add_rows(r, kCxaAtexitRows); }
void add_math(HleRegistry& r) { add_rows(r, kMathRows); }
void add_lmem(HleRegistry& r) { add_rows(r, kLmemRows); }
void add_system(HleRegistry& r) { add_rows(r, kSystemRows); }
void add_libc(HleRegistry& r) { add_rows(r, kLibcRows); }
void add_opus(HleRegistry& r) { add_rows(r, kOpusRows); }

constexpr RegistryBuildStep kSteps[] = {
    {"C string table", add_c_strings},
    {"nn::ro RELRO pair", add_relro},
    {"exit registration", add_exit},
    {"__cxa_atexit", add_cxa_atexit},
    {"register_os_single", register_os_single},
    {"math-library table", add_math},
    {"register_cxx", register_cxx},
    {"register_mem", register_mem},
    {"register_pmr", register_pmr},
    {"register_fs", register_fs},
    {"lmem table", add_lmem},
    {"register_os_threads", register_os_threads},
    {"system table", add_system},
    {"libc table", add_libc},
    {"register_vi", register_vi},
    {"register_nvn_device", register_nvn_device},
    {"register_nvn_mem", register_nvn_mem},
    {"register_nvn_tex", register_nvn_tex},
    {"register_nvn_win", register_nvn_win},
    {"register_nvn_cmd", register_nvn_cmd},
    {"register_nvn_state", register_nvn_state},
    {"register_nvn_prog", register_nvn_prog},
    {"register_hid", register_hid},
    {"register_svc", register_svc},
    {"register_audio", register_audio},
    {"Opus table", add_opus},
    {"register_prepo", register_prepo},
    {"register_movie", register_movie},
};

}  // namespace

std::span<const HleTableRow> registry_own_table(std::string_view source) {
  static constexpr std::pair<std::string_view, Rows> kTables[] = {
      {"C string table", kCStringRows}, {"nn::ro RELRO pair", kRelroRows}, {"exit registration", kExitRows},
      {"__cxa_atexit", kCxaAtexitRows}, {"math-library table", kMathRows}, {"lmem table", kLmemRows},
      {"system table", kSystemRows},    {"libc table", kLibcRows},         {"Opus table", kOpusRows},
  };
  for (const auto& [name, rows] : kTables)
    if (name == source) return rows;
  return {};
}

std::span<const RegistryBuildStep> registry_build_steps() { return kSteps; }

HleRegistry build_registry() {
  HleRegistry registry;
  for (const auto& step : kSteps) step.add(registry);
  return registry;
}

}  // namespace qv::boot
