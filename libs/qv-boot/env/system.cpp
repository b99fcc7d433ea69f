// nn::util, nn::oe, nn::account, nn::time, nn::aoc, nn::diag and nn::ro on
// the host, and control.nacp.
//
// Sections: settings and control.nacp; calendar, active time, user id and
// volume texts; the handlers; rows.

#include "qv-boot/env/system.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-core/bytes.h"
#include "qv-core/utf8.h"
#include "qv-platform/wall_clock.h"

namespace qv::boot {

using lift::Interpreter;

// ---- Settings and control.nacp -------------------------------------------------------

std::string setting_or_default(const LauncherSettings& settings, std::string_view key,
                               std::string_view fallback) {
  // Returns a copy, so the result stays valid when the settings change later. The fallback covers
  // a missing key alone: a key stored with empty text yields the empty text.
  const auto found = settings.find(key);
  return found != settings.end() ? found->second : std::string(fallback);
}

namespace {

// The least size read_control_nacp accepts. It keeps both fields inside the file, as the version
// ends at 0x3060 + 16 = 0x3070, so the substr calls there cannot start past the end.
constexpr uint64_t kNacpBytes = 0x4000;
constexpr uint64_t kNacpTitleBytes = 512;
constexpr uint64_t kNacpVersionAt = 0x3060;
constexpr uint64_t kNacpVersionBytes = 16;

// The bytes of `field` before its first zero byte (all of them when none is zero).
std::string_view up_to_zero(std::string_view field) { return field.substr(0, field.find('\0')); }

}  // namespace

// Gives nothing when the file cannot be read, is shorter than 0x4000 bytes or has an empty
// version. An empty title is accepted. Both texts go through utf8_lossy after being cut at their
// first zero byte.
std::optional<ControlData> read_control_nacp(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes || bytes->size() < kNacpBytes) return std::nullopt;
  const std::string_view file(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const std::string version = utf8_lossy(up_to_zero(file.substr(kNacpVersionAt, kNacpVersionBytes)));
  if (version.empty()) return std::nullopt;
  return ControlData{utf8_lossy(up_to_zero(file.substr(0, kNacpTitleBytes))), version};
}

// ---- Calendar ---------------------------------------------------------------------------

namespace {

constexpr int64_t kSecondsPerDay = 86'400;

// 2000 is a leap year and 1900 is not. civil_time adds the result as 0 or 1 to the day of the
// year.
bool leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

}  // namespace

// Splits seconds since 1970 into a UTC date and time, for negative values too. Days are counted
// from 1 March of year 0, which puts the leap day at the end of a year. Example: 951,782,400 is
// day 11,016, so z is 730,484, era 4, day_of_era 146,096, year_of_era 399 and day_from_march 365,
// which comes out as 29 February 2000. day_of_year counts from 0, giving 59 here.
CivilTime civil_time(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t second_of_day = seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 the
  // day goes from 0 to -1 and the second of the day becomes 86,399: 31 December 1969, 23:59:59.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  // Civil from days over 400-year eras of 146,097 days, years starting in March.
  const int64_t z = days + 719'468;
  // Subtracting 146,096 first makes the division round down for negative z, so day_of_era stays
  // within 0 to 146,096. With z = -1 the era is -1 and the day 146,096.
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t day_of_era = z - era * 146'097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year, 0 to 399. The
  // last term keeps the final day of the era in year 399: 146,096 - 100 + 4 - 1 = 145,999, which
  // divided by 365 is 399.
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  // The day within the March-based year, 0 to 365. The subtracted part is the number of days in
  // the full years before it, leap days included.
  const int64_t day_from_march = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March on have 31 + 30 + 31 + 30 + 31 = 153 days, and the pattern repeats from
  // August. This yields 0 for March up to 11 for February: day 365 gives 1827 / 153 = 11.
  const int64_t month_from_march = (5 * day_from_march + 2) / 153;
  CivilTime t;
  t.month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  // (153 * m + 2) / 5 is the number of days before month m. For m = 11 it is 337, so day 365
  // becomes 365 - 337 + 1 = 29.
  t.day = static_cast<int>(day_from_march - (153 * month_from_march + 2) / 5 + 1);
  // January and February close the March-based year but belong to the next calendar year, hence
  // the added 1. The month must be set before this line, and the year before day_of_year, which
  // asks leap_year about it.
  t.year = year_of_era + era * 400 + (t.month <= 2);
  // 1 January is day 306 from 1 March of the year before.
  t.day_of_year = static_cast<int>(t.month <= 2 ? day_from_march - 306 : day_from_march + 59 + leap_year(t.year));
  // 0 is Sunday. Day 0, 1 January 1970, was a Thursday, hence the 4. The second + 7 and % 7 bring
  // negative days back into 0 to 6: day -1 gives 3, Wednesday.
  t.day_of_week = static_cast<int>(((days + 4) % 7 + 7) % 7);
  t.hour = static_cast<int>(second_of_day / 3600);
  t.minute = static_cast<int>(second_of_day % 3600 / 60);
  t.second = static_cast<int>(second_of_day % 60);
  return t;
}

// ---- Active time, user id and volume texts -------------------------------------------------

uint64_t program_active_ns(uint64_t tick) {
  // system_tick counts from one second's worth at its base instant.
  return ticks_to_ns(tick > kTicksPerSecond ? tick - kTicksPerSecond : 0);
}

// Derives the profile's id from the user name, so the same name yields the same id on every run
// without storing one. The constants, the fixed text, the order of the parts and the byte taken
// from the hash all shape the result: changing any of them gives existing users a different id.
std::array<uint8_t, 16> local_user_id(std::string_view user_name) {
  constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325;
  constexpr uint64_t kFnvPrime = 0x100000001b3;
  constexpr std::string_view kProduct = "Tarnwick";
  std::array<uint8_t, 16> id{};
  uint64_t state = kFnvOffsetBasis;
  size_t i = 0;
  // The hash state and the index run on from the name into the fixed text. Its eight bytes are
  // mixed in even for an empty name. With the six-byte name "Player", 14 of the 16 bytes are
  // filled and the last two stay zero.
  for (std::string_view part : {user_name, kProduct}) {
    for (char c : part) {
      // One FNV-1a step: XOR first, then multiply, wrapping at 64 bits. The cast keeps bytes from
      // 0x80 up from being sign-extended into the upper bits where char is signed.
      state = (state ^ static_cast<uint8_t>(c)) * kFnvPrime;
      // Takes bits 24 to 31 of the state after each byte. Input beyond 16 bytes wraps around and
      // is folded in with XOR, so long names still count in full.
      id[i++ % 16] ^= static_cast<uint8_t>(state >> 24);
    }
  }
  id[0] |= 1;  // never all zero
  return id;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of digits starting at `at`. An `at` equal to the text's size gives 0,
// which parse_decimal_f32 relies on when a point or an "e" ends the text.
size_t count_digits(std::string_view text, size_t at) {
  size_t n = 0;
  while (at + n < text.size() && is_digit(text[at + n])) ++n;
  return n;
}

// `lower` must be written in lowercase letters. Setting bit 0x20 folds ASCII capitals onto them:
// 'I' is 0x49 and becomes 0x69, 'i'.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if ((text[i] | 0x20) != lower[i]) return false;
  return true;
}

// Whether `number` (unsigned, digits with an optional fraction and exponent) is
// at least 1 in magnitude: out of f32 range it is then infinite, else zero.
bool at_least_one(std::string_view number) {
  // Needed because from_chars reports the same range error for numbers too large and too small. It
  // compares decimal exponents without computing a value: "1e50" gives 50 and is large, "1e-50"
  // gives -50 and is small. The text must already have passed the checks in parse_decimal_f32,
  // since nothing here verifies the digits.
  const size_t exponent_at = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, exponent_at);
  int64_t magnitude = 0;  // decimal exponent of the leading nonzero digit
  // find returns npos without a point, and the minimum then puts the point after the last digit.
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // Digits before the point count up and digits after it count down. In "250" the leading digit
  // has exponent 3 - 0 - 1 = 2, and in "0.004" it has -(4 - 1) = -3.
  magnitude = first < point ? static_cast<int64_t>(point - first) - 1 : -static_cast<int64_t>(first - point);
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = number.substr(exponent_at + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    int64_t exponent = 0;
    // Capped at a thousand million on every step, so an exponent of any length cannot overflow the
    // integer.
    for (char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude >= 0;
}

// A decimal floating-point number as a whole text: an optional sign, then digits
// with an optional fraction and exponent, or inf, infinity or nan in any case.
std::optional<float> parse_decimal_f32(std::string_view text) {
  // The sign is removed here and applied at the end, because from_chars does not accept a leading
  // "+" and at_least_one expects an unsigned number.
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view body = text;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  const float sign = negative ? -1.0f : 1.0f;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) return sign * INFINITY;
  if (equals_ignoring_case(body, "nan")) return std::copysign(NAN, sign);
  // The grammar is checked by hand before converting, as from_chars would stop quietly at the
  // first character it cannot use. `digits` counts both sides of the point, so "1." and ".5" pass
  // while "." alone does not.
  size_t at = count_digits(body, 0);
  size_t digits = at;
  if (at < body.size() && body[at] == '.') {
    const size_t fraction = count_digits(body, at + 1);
    digits += fraction;
    at += 1 + fraction;
  }
  if (digits == 0) return std::nullopt;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    size_t exponent_at = at + 1;
    if (exponent_at < body.size() && (body[exponent_at] == '+' || body[exponent_at] == '-')) ++exponent_at;
    const size_t exponent = count_digits(body, exponent_at);
    // An exponent mark needs digits after it: "1e" and "1e+" are refused instead of being read as
    // 1.
    if (exponent == 0) return std::nullopt;
    at = exponent_at + exponent;
  }
  // Anything left over, even a trailing space, makes the whole text invalid.
  if (at != body.size()) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars leaves `value` alone on a range error, so the result is chosen here: infinity for
  // large numbers, zero for tiny ones.
  if (ec == std::errc::result_out_of_range) value = at_least_one(body) ? INFINITY : 0.0f;
  else if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
  return sign * value;
}

}  // namespace

// Text that is no number gives full volume, 1.0. The spellings volume_text produces, including
// "NaN", "inf" and "-inf", are all understood here, so a recorded volume reads back as it was.
float volume_from_text(std::string_view text) { return parse_decimal_f32(text).value_or(1.0f); }

// The inverse of volume_from_text. NaN and the infinities are spelled out first, so to_chars sees
// finite values alone. 1.0 becomes "1" and 0.5 becomes "0.5".
std::string volume_text(float volume) {
  if (std::isnan(volume)) return "NaN";
  if (std::isinf(volume)) return volume < 0 ? "-inf" : "inf";
  // The shortest digits that read back to the same f32, without an exponent.
  std::array<char, 64> text{};
  // Without an exponent the longest f32 texts are those of very small values, about fifty
  // characters, so the 64-byte buffer is large enough.
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), volume, std::chars_format::fixed);
  return std::string(text.data(), ec == std::errc{} ? end : text.data());
}

// ---- The handlers -----------------------------------------------------------------------------

namespace {

// Keys into the settings map on the host record. Handlers that record a value and those that
// report it must use the same key, as the map is all that connects them.
constexpr std::string_view kLanguage = "language";
constexpr std::string_view kDisplayVersion = "display_version";
constexpr std::string_view kPendingMessage = "pending_message";
constexpr std::string_view kVolumeMain = "volume_main";
constexpr std::string_view kVolumeApplet = "volume_applet";
constexpr std::string_view kInactivityExtended = "inactivity_extended";
constexpr std::string_view kUserName = "user_name";

// Both account handlers that produce an id go through this, so they agree on the user even when no
// name is set.
std::string user_name(const Interpreter& interp) {
  return setting_or_default(host(interp).settings, kUserName, "Player");
}

// Adds the key or replaces its value, so the latest call wins and later reads in the run see it.
void put_setting(Interpreter& interp, std::string_view key, std::string value) {
  host(interp).settings.insert_or_assign(std::string(key), std::move(value));
}

// Up to `N` bytes of `text`, zero-padded to N.
template <size_t N>
std::array<uint8_t, N> padded(std::string_view text) {
  // Text of N bytes or more leaves no closing zero. Callers whose field must end in one cut the
  // text to N - 1 first.
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < std::min(text.size(), N); ++i) out[i] = static_cast<uint8_t>(text[i]);
  return out;
}

// The language code travels in the return register itself, with its first letter in the lowest
// byte. "en-US" is 65 6E 2D 55 53 and three zeros, so the value is 0x53552D6E65. Cutting the
// setting to 7 characters leaves at least one zero at the end.
Result<uint64_t> desired_language(Interpreter& interp) {
  const auto code = padded<8>(setting_or_default(host(interp).settings, kLanguage, "en-US").substr(0, 7));
  return load_le<uint64_t>(code.data());
}

// A missing version is an error and not a default, so the game is never told a made-up one. The
// text is cut to 15 characters to keep a closing zero in the 16-byte field.
Result<uint64_t> display_version(Interpreter& interp) {
  const auto found = host(interp).settings.find(kDisplayVersion);
  if (found == host(interp).settings.end())
    return fail("GetDisplayVersion: the launcher did not supply control.nacp, so the version is unknown");
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), padded<16>(found->second.substr(0, 15))));
  return 0;
}

// An unsigned decimal with an optional leading "+"; 0 for anything else or on overflow.
uint64_t message_number(std::string_view text) {
  // "+15" and "15" both give 15, while "-1", "15 " and a lone "+" give 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return 0;
    // Both steps are checked: 18446744073709551615 is the largest number accepted, and one more
    // overflows in the addition and gives 0.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) return 0;
  }
  return value;
}

// Writes the two volumes as raw f32 bits to the addresses in arguments 0 and 1. Both texts are
// parsed before the first write, and a missing setting counts as "1".
Result<uint64_t> expected_volume_balance(Interpreter& interp) {
  const auto& settings = host(interp).settings;
  const float main = volume_from_text(setting_or_default(settings, kVolumeMain, "1"));
  const float applet = volume_from_text(setting_or_default(settings, kVolumeApplet, "1"));
  QV_TRY(write_guest_u32(interp.machine.memory, arg_u64(interp, 0), std::bit_cast<uint32_t>(main)));
  QV_TRY(write_guest_u32(interp.machine.memory, arg_u64(interp, 1), std::bit_cast<uint32_t>(applet)));
  return 0;
}

// Stored as text because settings are strings. volume_text picks digits that read back to the same
// f32, so expected_volume_balance returns what the game set.
Result<uint64_t> record_volume_balance(Interpreter& interp) {
  put_setting(interp, kVolumeMain, volume_text(arg_float(interp, 0)));
  put_setting(interp, kVolumeApplet, volume_text(arg_float(interp, 1)));
  return 0;
}

// The argument is a bool, so its lowest bit decides and the rest of the register is ignored.
Result<uint64_t> record_inactivity_extended(Interpreter& interp) {
  put_setting(interp, kInactivityExtended, arg_u32(interp, 0) & 1 ? "true" : "false");
  return 0;
}

// The comparison is exact: "true" gives 1, and other texts such as "True" or "1" give 0.
Result<uint64_t> inactivity_extended(Interpreter& interp) {
  return setting_or_default(host(interp).settings, kInactivityExtended, "false") == "true";
}

// Fills a 24-byte handle whose first 16 bytes are the user id, where user_id_of_handle later finds
// it. Here 1 is returned because the call answers whether a user was opened; it is not an error
// code.
Result<uint64_t> open_preselected_user(Interpreter& interp) {
  std::array<uint8_t, 24> handle{};
  const auto id = local_user_id(user_name(interp));
  std::copy(id.begin(), id.end(), handle.begin());
  store_le<uint32_t>(handle.data() + 16, 1);
  store_le<uint32_t>(handle.data() + 20, 0xE3);
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), handle));
  return 1;
}

// Argument 0 is the output and argument 1 the handle. The id is taken from the handle's bytes and
// not derived again, so a handle keeps its id whatever happens to the user name setting.
Result<uint64_t> user_id_of_handle(Interpreter& interp) {
  const auto id = QV_TRY(guest_read_view(interp.machine.memory, arg_u64(interp, 1), 16));
  // The id is copied into host memory before the write, so the result holds even if the output
  // overlaps the handle.
  const std::array<uint8_t, 16> copy = [&] {
    std::array<uint8_t, 16> out{};
    std::copy(id.begin(), id.end(), out.begin());
    return out;
  }();
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), copy));
  return 0;
}

Result<uint64_t> last_opened_user(Interpreter& interp) {
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), local_user_id(user_name(interp))));
  return 0;
}

// The host clock counts 100 ns intervals, ten million a second, and the division drops the
// fraction. The comparison keeps a clock set before 1970 from wrapping the unsigned subtraction
// into a huge time; it yields 0 instead.
Result<uint64_t> current_time(Interpreter& interp) {
  const uint64_t file_time = platform::utc_file_time();
  constexpr uint64_t kIntervalsPerSecond = 10'000'000;
  const uint64_t seconds =
      file_time > platform::kUnixEpochFileTime ? (file_time - platform::kUnixEpochFileTime) / kIntervalsPerSecond : 0;
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), seconds));
  return 0;
}

// Argument 0 is the calendar output, argument 1 the optional additional info and argument 2 the
// address of the time. The time is reinterpreted as signed, so dates before 1970 work.
Result<uint64_t> calendar_time(Interpreter& interp) {
  const auto seconds = static_cast<int64_t>(QV_TRY(read_guest_u64(interp.machine.memory, arg_u64(interp, 2))));
  const CivilTime t = civil_time(seconds);
  // CalendarTime keeps the year in 16 bits; a cut year would be a wrong date.
  if (t.year < INT16_MIN || t.year > INT16_MAX)
    return fail("ToCalendarTime: {} seconds since 1970 fall in the year {}, which CalendarTime cannot hold", seconds,
                t.year);
  // The year fills bytes 0 and 1, then month, day, hour, minute and second take one byte each.
  // Byte 7 stays zero.
  std::array<uint8_t, 8> calendar{};
  store_le<int16_t>(calendar.data(), static_cast<int16_t>(t.year));
  calendar[2] = static_cast<uint8_t>(t.month);
  calendar[3] = static_cast<uint8_t>(t.day);
  calendar[4] = static_cast<uint8_t>(t.hour);
  calendar[5] = static_cast<uint8_t>(t.minute);
  calendar[6] = static_cast<uint8_t>(t.second);
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), calendar));
  // A null address means the caller does not want the extra information. Otherwise 24 bytes are
  // written: the weekday at 0, the zero-based day of the year at 4 and the zone name from 8 to 15.
  if (const uint64_t info_at = arg_u64(interp, 1); info_at != 0) {
    std::array<uint8_t, 24> info{};
    store_le<int32_t>(info.data(), t.day_of_week);
    store_le<int32_t>(info.data() + 4, t.day_of_year);
    const auto zone = padded<8>("UTC");
    std::copy(zone.begin(), zone.end(), info.begin() + 8);
    // +16 daylight saving time and +20 the UTC offset stay 0.
    QV_TRY(write_guest_bytes(interp.machine.memory, info_at, info));
  }
  return 0;
}

// Every abort handler ends here. The failure carries the message instead of returning to the game.
// `detail` is either empty or starts with its own space.
std::unexpected<Error> abort_error(std::string_view detail) {
  return fail("the game aborted{}; its last host calls are in the report", detail);
}

// A null address or an unreadable code still reports the abort, just without the code, so a failed
// read cannot hide the real cause.
Result<uint64_t> abort_with_result_code(Interpreter& interp) {
  std::string detail;
  if (const uint64_t at = arg_u64(interp, 0); at != 0) {
    // The low 9 bits are the module and the next 13 the description. For 0x24A the module is 0x4A
    // = 74 and the description 0x24A >> 9 = 1.
    if (auto code = read_guest_word(interp.machine.memory, at))
      detail = fmt::format(" with nn::Result {:#x} (module {}, description {})", *code, *code & 0x1FF,
                           *code >> 9 & 0x1FFF);
  }
  return abort_error(detail);
}

Result<uint64_t> abort_plain(Interpreter&) { return abort_error(""); }

// Delivers a pending message once and takes it out of the settings. It works on HleResult directly
// because it may have to block, naming itself as the function to call again.
void pop_notification_message(HleResult& result, Interpreter& interp) {
  auto& settings = host(interp).settings;
  const auto found = settings.find(kPendingMessage);
  if (found == settings.end()) {
    // Polled again by the scheduler until the launcher has put a message.
    result = HleResult::Block{pop_notification_message, false};
    return;
  }
  // The number must be read before the erase, which invalidates `found`. Text that is not a number
  // is still consumed and delivered as 0.
  const uint64_t number = message_number(found->second);
  settings.erase(found);
  result = HleResult::Ok{number};
}

// The tick count includes a starting second that program_active_ns takes off, so a count of one
// second or less gives 0.
void get_program_total_active_time(HleResult& result, Interpreter&) {
  result = HleResult::Ok{program_active_ns(system_tick())};
}

void not_null(HleResult& result, Interpreter& interp) { result = HleResult::Ok{arg_u64(interp, 0) != 0}; }

// ---- Rows ----------------------------------------------------------------------------------

constexpr std::string_view kNoAutoSleep = "recorded; the PC has no auto-sleep to extend";
constexpr std::string_view kExitAsMessages = "exit requests are delivered as messages";
constexpr std::string_view kNoAddOnContent = "no add-on content is installed";
// Rows of mangled guest symbol, handler and note. Handlers returning Result go through
// hle_handler, while those that fill an HleResult themselves, such as pop_notification_message,
// are listed directly. The fixed answers must agree with one another: no change notification is
// ever produced because the modes reported here are constants.
constexpr HleTableRow kSystemRows[] = {
    {"_ZN2nn4util11ReferSymbolEPKv", hle_return_zero, "only keeps a symbol linked; it has no run-time effect"},
    {"_ZN2nn2oe10InitializeEv", hle_return_zero, "the applet environment needs no setup on the host"},
    {"_ZN2nn2oe23GetCurrentGraphicsScaleEv", hle_return_zero,
     "0, the default scale: the game takes its normal path at 0x1818434"},
    {"_ZN2nn2oe16GetOperationModeEv", hle_return_one, "the PC presents as a docked console"},
    {"_ZN2nn2oe18GetPerformanceModeEv", hle_return_one, "docked boost mode, the full-resolution configuration"},
    {"_ZN2nn2oe20GetCurrentFocusStateEv", hle_return_one, "the game window is in focus"},
    {"_ZN2nn2oe18GetDesiredLanguageEv", hle_handler<desired_language>, "the launcher's language setting, default en-US"},
    {"_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE", hle_handler<display_version>,
     "the version string from the title's control.nacp"},
    {"_ZN2nn2oe22PopNotificationMessageEv", pop_notification_message,
     "waits for an applet message; the launcher sends one only to request exit"},
    {"_ZN2nn2oe25GetProgramTotalActiveTimeEv", get_program_total_active_time, "time since launch on the host clock"},
    {"_ZN2nn2oe24GetExpectedVolumeBalanceEPfS1_", hle_handler<expected_volume_balance>,
     "launcher volume balance, default 1.0 and 1.0"},
    {"_ZN2nn2oe24SetExpectedVolumeBalanceEff", hle_handler<record_volume_balance>, "recorded for later reads"},
    {"_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb", hle_handler<record_inactivity_extended>, kNoAutoSleep},
    {"_ZN2nn2oe44SetUserInactivityDetectionTimeExtendedUnsafeEb", hle_handler<record_inactivity_extended>,
     kNoAutoSleep},
    {"_ZN2nn2oe37IsUserInactivityDetectionTimeExtendedEv", hle_handler<inactivity_extended>,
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
    {"_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE", hle_handler<open_preselected_user>,
     "the PC's single local profile is always preselected"},
    {"_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE", hle_handler<user_id_of_handle>,
     "the Uid carried in the handle"},
    {"_ZN2nn7account9CloseUserERKNS0_10UserHandleE", hle_return_zero, "handles hold no host resources"},
    {"_ZN2nn7account17GetLastOpenedUserEPNS0_3UidE", hle_handler<last_opened_user>, "the local profile's Uid"},
    {"_ZN2nn4time10InitializeEv", hle_return_zero, "the host clock needs no setup"},
    {"_ZN2nn4time8FinalizeEv", hle_return_zero, "the host clock needs no teardown"},
    {"_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", hle_handler<current_time>,
     "host wall clock, POSIX seconds"},
    {"_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE",
     hle_handler<calendar_time>, "civil time in UTC; no console time-zone database"},
    {"_ZN2nn3aoc17CountAddOnContentEv", hle_return_zero, kNoAddOnContent},
    {"_ZN2nn3aoc16ListAddOnContentEPiii", hle_return_zero, kNoAddOnContent},
    // The two AbortImpl overloads: with the address of an nn::Result in x0, and without.
    {"_ZN2nn4diag6detail9AbortImplEPKNS_6ResultE", hle_handler<abort_with_result_code>,
     "a game abort stops the run with its result code"},
    {"_ZN2nn4diag6detail9AbortImplEv", hle_handler<abort_plain>, "a game abort stops the run"},
    {"_ZN2nn4diag6detail11NotNullImplEm", not_null,
     "true when the value is not null; the caller tests the result (0x1567e0)"},
};

// nn::ro: the RELRO protection of loaded modules.
constexpr HleTableRow kRoRows[] = {
    {"_ZN2nn2ro12ProtectRelroE", hle_return_zero,
     "the flat guest address space has no page permissions, so protection succeeds trivially", true},
    {"_ZN2nn2ro14UnprotectRelroE", hle_return_zero, "paired with ProtectRelro in the flat guest address space", true},
};

}  // namespace

void register_system(HleRegistry& registry) { registry_add_rows(registry, kSystemRows); }
void register_ro(HleRegistry& registry) { registry_add_rows(registry, kRoRows); }

}  // namespace qv::boot
