#pragma once
// Records: one table of fields gives a struct's reader, writer and dump.
// `field<&Hud::fps>("fps")` makes a row read, written and dumped by the
// field type's overloads (json_reader.h, json_writer.h, json_dump.h).

#include <bitset>
#include <span>
#include <string_view>

#include "qv-core/error.h"
#include "qv-core/json_dump.h"
#include "qv-core/json_reader.h"
#include "qv-core/json_value.h"
#include "qv-core/json_writer.h"

namespace qv::json {

template <typename R>
struct Field {
  std::string_view key;
  Result<void> (*read)(const Value&, R&);
  void (*write)(Writer&, const R&);
  void (*dump)(Dumper&, const R&);
  bool optional = false;  // may be missing from a record whose other keys are all required
};

namespace detail {
template <typename M>
struct member_traits;
template <typename C, typename T>
struct member_traits<T C::*> {
  using owner = C;
  using type = T;
};
}  // namespace detail

template <auto M>
constexpr Field<typename detail::member_traits<decltype(M)>::owner> field(std::string_view key) {
  using R = typename detail::member_traits<decltype(M)>::owner;
  return Field<R>{
      key,
      [](const Value& v, R& r) -> Result<void> { return read(v, r.*M); },
      [](Writer& w, const R& r) { write(w, r.*M); },
      [](Dumper& d, const R& r) { dump(d, r.*M); },
  };
}

// A row that an all-required record lets go missing (it keeps its default).
template <auto M>
constexpr Field<typename detail::member_traits<decltype(M)>::owner> optional_field(std::string_view key) {
  auto f = field<M>(key);
  f.optional = true;
  return f;
}

template <typename R>
struct Record {
  // The reader marks the keys it has seen in 64 bits: a longer table does not build.
  template <size_t N>
  constexpr Record(std::string_view name, const Field<R> (&fields)[N], bool all_required = false)
      : name(name), fields(fields), all_required(all_required) {
    static_assert(N <= 64, "a record has at most 64 fields");
  }

  std::string_view name;              // "Graphics": the dump's type name; errors say "struct Graphics"
  std::span<const Field<R>> fields;   // declared order
  bool all_required = false;          // every key must be present (no default)
};

// Reads a record in object or array form into `out`, which the caller has
// set to the record's default. Object form: exact keys, a repeated known key
// fails with "duplicate field `k`", unknown members are skipped, missing keys
// keep the default (or fail with "missing field `k`" when all are required).
// Array form: elements in declared order; a short array keeps the defaults
// (or fails with "invalid length"), an extra element is "trailing characters".
template <typename R>
Result<void> read_record(const Value& v, const Record<R>& rec, R& out) {
  const auto& fields = rec.fields;
  if (v.kind() == Kind::Object) {
    std::bitset<64> seen;
    for (const Member& m : v.members()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != m.key) continue;
        if (seen[i]) return fail_at(m.key_pos, "duplicate field `{}`", m.key);
        seen[i] = true;
        QV_TRY(fields[i].read(m.value, out));
        break;
      }
    }
    if (rec.all_required) {
      for (size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && !fields[i].optional) return fail_at(v.end(), "missing field `{}`", fields[i].key);
    }
    return {};
  }
  if (v.kind() == Kind::Array) {
    auto items = v.items();
    if (rec.all_required && items.size() < fields.size())
      return fail_at(v.end(), "invalid length {}, expected struct {} with {} elements", items.size(), rec.name,
                     fields.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (i >= fields.size()) return fail_at(items[i].pos(), "trailing characters");
      QV_TRY(fields[i].read(items[i], out));
    }
    return {};
  }
  return invalid_type(v, fmt::format("struct {}", rec.name));
}

template <typename R>
void write_record(Writer& w, const Record<R>& rec, const R& r) {
  w.begin_object();
  for (const Field<R>& f : rec.fields) {
    w.key(f.key);
    f.write(w, r);
  }
  w.end_object();
}

template <typename R>
void dump_record(Dumper& d, const Record<R>& rec, const R& r) {
  d.begin_record(rec.name);
  for (const Field<R>& f : rec.fields) {
    d.field(f.key);
    f.dump(d, r);
    d.end_field();
  }
  d.end_record();
}

}  // namespace qv::json
