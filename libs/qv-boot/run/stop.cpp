/*
 * Turns a Stop into its kind name, a line of text or a JSON object, and reads such an object back.
 * Each alternative has a KindRow, which holds its JSON name and field code, and a reason overload
 * for the text. Writing picks the row through std::visit, from the alternative held. Reading has
 * only a name to go by, so read_kind walks the alternatives until a row's name matches.
 */
#include "qv-boot/run/stop.h"

#include <fmt/format.h>

#include "qv-core/json_reader.h"
#include "qv-core/json_records.h"

namespace qv::boot {

using namespace stops;

namespace {

// Left undefined on purpose of the lookup: an alternative of Stop without its own specialization
// fails to compile in write and read_kind.
template <typename S>
struct KindRow;  // the JSON name and field table of each kind

// For kinds that carry no data, the name says it all: nothing follows "kind" when written, and
// other members of the object are ignored when read.
#define QV_UNIT_KIND(Type, name)                                       \
  template <>                                                          \
  struct KindRow<Type> {                                               \
    static constexpr std::string_view kName = name;                    \
    static void write_fields(json::Writer&, const Type&) {}            \
    static Result<void> read_fields(const json::Value&, Type&) { return {}; } \
  };
QV_UNIT_KIND(EntryReturned, "entry_returned")
QV_UNIT_KIND(StepBudget, "step_budget")
QV_UNIT_KIND(DispatchBudget, "dispatch_budget")
QV_UNIT_KIND(AllThreadsExited, "all_threads_exited")
QV_UNIT_KIND(Cancelled, "cancelled")
#undef QV_UNIT_KIND

#define QV_RECORD_KIND(Type, name, ...)                                                          \
  template <>                                                                                    \
  struct KindRow<Type> {                                                                         \
    static constexpr std::string_view kName = name;                                              \
    static constexpr json::Field<Type> kFields[] = {__VA_ARGS__};                                \
    static constexpr json::Record<Type> kRecord{name, kFields};                                  \
    static void write_fields(json::Writer& w, const Type& s) {                                   \
      for (const auto& f : kRecord.fields) {                                                     \
        w.key(f.key);                                                                            \
        f.write(w, s);                                                                           \
      }                                                                                          \
    }                                                                                            \
    static Result<void> read_fields(const json::Value& v, Type& s) { return json::read_record(v, kRecord, s); } \
  };
QV_RECORD_KIND(LeftText, "left_text", json::field<&LeftText::pc>("pc"), json::field<&LeftText::from>("from"),
               json::field<&LeftText::segment>("segment"), json::field<&LeftText::word>("word"))
QV_RECORD_KIND(Unsupported, "unsupported", json::field<&Unsupported::pc>("pc"),
               json::field<&Unsupported::word>("word"))
QV_RECORD_KIND(Fault, "fault", json::field<&Fault::pc>("pc"), json::field<&Fault::message>("message"))
QV_RECORD_KIND(Halted, "halted", json::field<&Halted::pc>("pc"), json::field<&Halted::reason>("reason"))
QV_RECORD_KIND(Deadlock, "deadlock", json::field<&Deadlock::waits>("waits"))
QV_RECORD_KIND(SpinLimit, "spin_limit", json::field<&SpinLimit::pc>("pc"))
QV_RECORD_KIND(HostFault, "host_fault", json::field<&HostFault::import>("import"),
               json::field<&HostFault::from>("from"), json::field<&HostFault::message>("message"))
#undef QV_RECORD_KIND

// Blocked carries its eight argument words as an array: written and read here.
template <>
struct KindRow<Blocked> {
  static constexpr std::string_view kName = "blocked";
  // The keys written here must stay the same as those looked up in read_fields, or a written stop
  // would lose values when read back.
  static void write_fields(json::Writer& w, const Blocked& s) {
    w.key("import");
    w.string(s.import);
    w.key("pc");
    w.uint(s.pc);
    w.key("from");
    w.uint(s.from);
    w.key("args");
    w.begin_array();
    for (uint64_t a : s.args) w.uint(a);
    w.end_array();
  }
  // A missing key is no error: the field keeps the value it had, which is zero or empty for the
  // fresh object that read_kind passes in.
  static Result<void> read_fields(const json::Value& v, Blocked& s) {
    if (auto* f = v.find("import")) QV_TRY(json::read(*f, s.import));
    if (auto* f = v.find("pc")) QV_TRY(json::read(*f, s.pc));
    if (auto* f = v.find("from")) QV_TRY(json::read(*f, s.from));
    // Read into a vector first because the array has a fixed size: the length is checked before
    // the copy, so a list of 7 or 9 words gives an error at the position of "args" and never a
    // partial or overrunning copy.
    if (auto* f = v.find("args")) {
      std::vector<uint64_t> args;
      QV_TRY(json::read(*f, args));
      if (args.size() != s.args.size())
        return json::fail_at(f->pos(), "invalid length {}, expected 8 argument registers", args.size());
      std::copy(args.begin(), args.end(), s.args.begin());
    }
    return {};
  }
};

// Gives lower-case digits without prefix or padding, so 4096 becomes "1000"; the callers put the
// 0x in their format strings.
std::string hex(uint64_t v) { return fmt::format("{:x}", v); }

std::string reason(const EntryReturned&) { return "the entry function returned"; }
// With pc 0x2000, from 0x1000, segment "data" and word 1 this gives "left the text segment at
// 0x2000 (from 0x1000), inside data, holding 0x0000000000000001". Without a segment the text says
// the address is outside the module image, and without a word the last part is dropped.
std::string reason(const LeftText& s) {
  std::string t = fmt::format("left the text segment at 0x{} (from 0x{})", hex(s.pc), hex(s.from));
  t += s.segment ? fmt::format(", inside {}", *s.segment) : ", outside the module image";
  if (s.word) t += fmt::format(", holding 0x{:016x}", *s.word);
  return t;
}
// The instruction word is padded to 8 digits, the full width of its 32 bits, while the address is
// not padded.
std::string reason(const Unsupported& s) { return fmt::format("unsupported instruction 0x{:08x} at 0x{}", s.word, hex(s.pc)); }
std::string reason(const Fault& s) { return fmt::format("{} at 0x{}", s.message, hex(s.pc)); }
std::string reason(const Halted& s) { return fmt::format("guest halted at 0x{}: {}", hex(s.pc), s.reason); }
std::string reason(const StepBudget&) { return "instruction budget exhausted"; }
std::string reason(const DispatchBudget&) { return "dispatch budget exhausted"; }
std::string reason(const Deadlock& s) { return fmt::format("deadlock: every guest thread is waiting ({})", s.waits); }
std::string reason(const AllThreadsExited&) { return "every guest thread exited"; }
std::string reason(const Cancelled&) { return "cancelled by the user"; }
std::string reason(const SpinLimit& s) {
  return fmt::format("no control-flow exit from the block set at 0x{} within the per-entry budget", hex(s.pc));
}
// The address shown is `from`, not `pc`; the JSON form carries both.
std::string reason(const Blocked& s) {
  return fmt::format("called {} at 0x{}, which the runtime does not implement", s.import, hex(s.from));
}
std::string reason(const HostFault& s) { return fmt::format("host {} failed at 0x{}: {}", s.import, hex(s.from), s.message); }

template <size_t I = 0>
Result<void> read_kind(std::string_view kind, const json::Value& v, Stop& out) {
  // Past the last alternative there is no type to name, so this branch must be chosen at compile
  // time; it also ends the recursion.
  if constexpr (I == std::variant_size_v<Stop>) {
    return json::fail_at(v.pos(), "unknown stop kind `{}`", kind);
  } else {
    using S = std::variant_alternative_t<I, Stop>;
    if (KindRow<S>::kName != kind) return read_kind<I + 1>(kind, v, out);
    // Fields go into a local value that is moved to `out` only after they have all been read, so a
    // failure leaves `out` as it was.
    S s{};
    QV_TRY(KindRow<S>::read_fields(v, s));
    out = std::move(s);
    return {};
  }
}

}  // namespace

// The view refers to a string literal, so it stays valid after the stop is gone.
std::string_view stop_kind_name(const Stop& stop) {
  return std::visit([](const auto& s) { return KindRow<std::decay_t<decltype(s)>>::kName; }, stop);
}

std::string stop_reason_text(const Stop& stop) {
  return std::visit([](const auto& s) { return reason(s); }, stop);
}

// The kind's fields sit beside "kind" in the same object, not in a nested one, so no kind may have
// a field of that name.
void write(json::Writer& w, const Stop& stop) {
  w.begin_object();
  w.key("kind");
  w.string(stop_kind_name(stop));
  std::visit([&](const auto& s) { KindRow<std::decay_t<decltype(s)>>::write_fields(w, s); }, stop);
  w.end_object();
}

// "kind" is looked up by key, so it need not come first in the input. A value that is not an
// object, a missing "kind" and an unknown name each give an error, the last one from read_kind.
Result<void> read(const json::Value& v, Stop& out) {
  if (v.kind() != json::Kind::Object) return json::invalid_type(v, "a stop object");
  const json::Value* kind = v.find("kind");
  if (!kind) return json::fail_at(v.pos(), "missing field `kind`");
  std::string name;
  QV_TRY(json::read(*kind, name));
  return read_kind(name, v, out);
}

Result<std::string> stop_to_json(const Stop& stop) {
  json::Writer w;
  write(w, stop);
  return std::move(w).finish();
}

Result<Stop> stop_from_json(std::string_view text) {
  json::Value v = QV_TRY(json::parse(text));
  // Starts as EntryReturned, the first alternative, and is returned only once read has replaced
  // it.
  Stop s;
  QV_TRY(read(v, s));
  return s;
}

}  // namespace qv::boot
