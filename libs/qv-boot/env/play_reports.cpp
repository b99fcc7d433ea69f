// Play reports and movie playback, which mean nothing on the PC. Reports are
// accepted and never sent; the host counts each report object's fields so
// that GetCount answers truthfully. No video is decoded: every movie object
// constructs and finalises, and a media URI is reported unsupported, so the
// game takes its path for unplayable video.

#include <map>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/os/kernel.h"

namespace qv::boot {
namespace {

using lift::Interpreter;

// Fields added to each report object (PlayReport, Struct or Array) since it was
// constructed, given a buffer or cleared, by its guest address.
struct PlayReportCounts {
  std::map<uint64_t, uint64_t> fields;
};

void prepo_add_field(HleResult& result, Interpreter& interp) {
  with_family_state<PlayReportCounts>(interp, [&](PlayReportCounts& s) { ++s.fields[arg_u64(interp, 0)]; });
  result = HleResult::Ok{0};
}

void prepo_reset_report(HleResult& result, Interpreter& interp) {
  with_family_state<PlayReportCounts>(interp, [&](PlayReportCounts& s) { s.fields.erase(arg_u64(interp, 0)); });
  result = HleResult::Ok{0};
}

void prepo_get_count(HleResult& result, Interpreter& interp) {
  result = HleResult::Ok{with_family_state<PlayReportCounts>(interp, [&](PlayReportCounts& s) -> uint64_t {
    const auto found = s.fields.find(arg_u64(interp, 0));
    return found != s.fields.end() ? found->second : 0;
  })};
}

constexpr std::string_view kReports = "play reports are accepted and never sent";

constexpr HleTableRow kPrepoRows[] = {
    {"_ZN2nn5prepo10PlayReportC1Ev", prepo_reset_report, kReports},
    {"_ZN2nn5prepo10PlayReportD1Ev", prepo_reset_report, kReports},
    {"_ZN2nn5prepo10PlayReport9SetBufferEPvm", prepo_reset_report, kReports},
    {"_ZN2nn5prepo10PlayReport10SetEventIdEPKc", hle_return_zero, kReports},
    {"_ZN2nn5prepo10PlayReport5ClearEv", prepo_reset_report, kReports},
    {"_ZN2nn5prepo10PlayReport3AddEPKcb", prepo_add_field, kReports},
    {"_ZN2nn5prepo10PlayReport3AddEPKcS3_", prepo_add_field, kReports},
    {"_ZN2nn5prepo10PlayReport3AddEPKcl", prepo_add_field, kReports},
    {"_ZN2nn5prepo10PlayReport3AddEPKcRKNS0_10Any64BitIdE", prepo_add_field, kReports},
    {"_ZN2nn5prepo10PlayReport3AddEPKcRKNS0_5ArrayE", prepo_add_field, kReports},
    {"_ZNK2nn5prepo10PlayReport8GetCountEv", prepo_get_count, kReports},
    {"_ZN2nn5prepo10PlayReport4SaveERKNS_7account3UidE", hle_return_zero, kReports},
    {"_ZN2nn5prepo10PlayReport4SaveEv", hle_return_zero, kReports},
    {"_ZN2nn5prepo6StructC1Ev", prepo_reset_report, kReports},
    {"_ZN2nn5prepo6Struct9SetBufferEPvm", prepo_reset_report, kReports},
    {"_ZN2nn5prepo6Struct5ClearEv", prepo_reset_report, kReports},
    {"_ZN2nn5prepo6Struct3AddEPKcb", prepo_add_field, kReports},
    {"_ZN2nn5prepo6Struct3AddEPKcS3_", prepo_add_field, kReports},
    {"_ZN2nn5prepo6Struct3AddEPKcl", prepo_add_field, kReports},
    {"_ZN2nn5prepo6Struct3AddEPKcRKNS0_5ArrayE", prepo_add_field, kReports},
    {"_ZN2nn5prepo6Struct3AddEPKcRKS1_", prepo_add_field, kReports},
    {"_ZN2nn5prepo5ArrayC1Ev", prepo_reset_report, kReports},
    {"_ZN2nn5prepo5Array9SetBufferEPvm", prepo_reset_report, kReports},
    {"_ZN2nn5prepo5Array5ClearEv", prepo_reset_report, kReports},
    {"_ZN2nn5prepo5Array3AddEPKc", prepo_add_field, kReports},
    {"_ZN2nn5prepo5Array3AddEl", prepo_add_field, kReports},
    {"_ZN2nn5prepo5Array3AddERKNS0_6StructE", prepo_add_field, kReports},
};

// nn::Result 0x24A: module 74, description 1.
constexpr uint64_t kUnsupportedMedia = 586;
constexpr uint64_t kUriBound = 1024;  // bytes, terminator included

void movie_set_uri_media(HleResult& result, Interpreter& interp) {
  // An unreadable URI is logged as empty text; the read failure is not the game's concern here.
  const auto uri = lift::guest_cstr_view(interp.machine.memory, arg_u64(interp, 1), kUriBound);
  // Escaped, so a URI cannot break the host log's one line per event.
  host(interp).host_log.push_back(fmt::format("movie: {} cannot be played yet; reported as unsupported media",
                                             uri ? kernel::log_line_text(*uri) : std::string()));
  result = HleResult::Ok{kUnsupportedMedia};
}

constexpr std::string_view kNothingToRelease = "nothing to release";

constexpr HleTableRow kMovieRows[] = {
    {"_ZN2nn5movie10InitializeEv", hle_return_zero, "nothing to set up"},
    {"_ZN2nn5movie8FinalizeEv", hle_return_zero, "nothing to tear down"},
    {"_ZN2nn5movie13MediaPropertyC1Ev", hle_return_zero, "an empty property set"},
    {"_ZN2nn5movie6BufferC1Ev", hle_return_zero, "an empty buffer"},
    {"_ZN2nn5movie14MediaExtractorC1Ev", hle_return_zero, "an extractor with no media"},
    {"_ZN2nn5movie14MediaExtractorD1Ev", hle_return_zero, kNothingToRelease},
    {"_ZN2nn5movie14MediaExtractor10InitializeEPvmm", hle_return_zero, "accepts its work memory"},
    {"_ZN2nn5movie14MediaExtractor8FinalizeEv", hle_return_zero, kNothingToRelease},
    {"_ZN2nn5movie14MediaExtractor11SetUriMediaEPKci", movie_set_uri_media,
     "video is not decoded yet: the media is reported unsupported"},
    {"_ZN5movie12VideoDecoderC1Ev", hle_return_zero, "a decoder that is never started"},
    {"_ZN5movie12VideoDecoderD1Ev", hle_return_zero, kNothingToRelease},
    {"_ZN5movie12VideoDecoder8FinalizeEv", hle_return_zero, kNothingToRelease},
    {"_ZN5movie10VideoFrameC1Ev", hle_return_zero, "an empty frame"},
};

}  // namespace

void register_prepo(HleRegistry& registry) { registry_add_rows(registry, kPrepoRows); }
void register_movie(HleRegistry& registry) { registry_add_rows(registry, kMovieRows); }

}  // namespace qv::boot
